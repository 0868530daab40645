#include "window/korval_app.h"

#include <QFileInfo>
#include <QFontDatabase>

#include "window/korval_dlg.h"
#include "window/station_driver.h"

namespace tallyport {

CKorvalApp::CKorvalApp(int& argc, char** argv) : QApplication(argc, argv) {
    // Message boxes are captioned with the name the program was started as.
    setApplicationName(QFileInfo(QString::fromLocal8Bit(argv[0])).completeBaseName());
    setApplicationDisplayName(QString());
    setDesktopFileName(QStringLiteral("tallyport"));
}

// The windows' texts are Japanese; a Gothic that has the glyphs keeps them
// from showing as boxes.
void CKorvalApp::UseJapaneseGothic() {
    const QStringList installed = QFontDatabase::families();
    for (const char* family : {"IPAPGothic", "IPAGothic", "Noto Sans CJK JP"}) {
        if (installed.contains(QString::fromLatin1(family))) {
            setFont(QFont(QString::fromLatin1(family), 9));
            return;
        }
    }
}

// SIGTERM, SIGINT and SIGHUP (a logout) end the station as its close command
// does, from any state: every event loop ends, the innermost first, so an
// open box is dismissed and the handler that opened it finishes before the
// window closes; no box can open after it.
void CKorvalApp::CloseOnSignals() {
    tallyport::OnCloseSignals(this, [this] {
        closeSignalled_ = true;
        exit(0);
    });
}

bool CKorvalApp::InitInstance() {
    UseJapaneseGothic();
    CKorvalDlg dlg;
    CloseOnSignals();
    if (dlg.OnInitDialog()) {
        if (!closeSignalled_) dlg.exec();
        // The close command's writes, as the close box would make them.
        if (closeSignalled_) dlg.close();
    }
    exitStatus_ = dlg.ExitStatus();
    return false;
}

}  // namespace tallyport
