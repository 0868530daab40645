#include "app/korval_app.h"

int main(int argc, char** argv) {
    CKorvalApp::PreferX11();
    CKorvalApp app(argc, argv);
    app.InitInstance();
    return app.ExitStatus();
}
