// The application: starts one station window and ends when it closes.
#pragma once

#include <QApplication>

namespace tallyport {

class CKorvalApp : public QApplication {
    Q_OBJECT

public:
    CKorvalApp(int& argc, char** argv);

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

}  // namespace tallyport
