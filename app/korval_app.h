// The application: starts one station window and ends when it closes.
#pragma once

#include <QApplication>

class QWidget;

class CKorvalApp : public QApplication {
    Q_OBJECT

public:
    CKorvalApp(int& argc, char** argv);

    // Under Wayland, window positions are the compositor's alone; the X11
    // platform keeps stored positions working. Call before construction.
    static void PreferX11();

    // Runs the station window. Returns false, as the program ends with it.
    bool InitInstance();

private:
    void UseJapaneseGothic();
    void CloseOnSignals(QWidget* window);
};
