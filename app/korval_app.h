// The application: starts one station window and ends when it closes.
#pragma once

#include <QApplication>

class CKorvalApp : public QApplication {
    Q_OBJECT

public:
    CKorvalApp(int& argc, char** argv);

    // Under Wayland, window positions are the compositor's alone; the X11
    // platform keeps stored positions working. Call before construction.
    static void PreferX11();

    // Runs the station window. Returns false, as the program ends with it.
    bool InitInstance();

    // 0, or 1 when the station could not start.
    int ExitStatus() const { return exitStatus_; }

private:
    void UseJapaneseGothic();
    void CloseOnSignals();

    bool closeSignalled_ = false;
    int exitStatus_ = 0;
};
