#include "app/korval_app.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QFileInfo>
#include <QFontDatabase>
#include <QSocketNotifier>
#include <cstdlib>

#include "app/korval_dlg.h"

namespace {

int g_signalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char byte = 1;
    // Nothing to do if the pipe is full: a close is already on its way.
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

}  // namespace

CKorvalApp::CKorvalApp(int& argc, char** argv) : QApplication(argc, argv) {
    // Message boxes are captioned with the name the program was started as.
    setApplicationName(QFileInfo(QString::fromLocal8Bit(argv[0])).completeBaseName());
    setApplicationDisplayName(QString());
    setDesktopFileName(QStringLiteral("tallyport"));
}

void CKorvalApp::PreferX11() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* x11 = std::getenv("DISPLAY");
    if (std::getenv("QT_QPA_PLATFORM") == nullptr && wayland && *wayland && x11 && *x11) {
        ::setenv("QT_QPA_PLATFORM", "xcb;wayland", 0);
    }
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

// SIGTERM, SIGINT and SIGHUP (a logout) close the window as its close box
// does, so the slot's settings are kept.
void CKorvalApp::CloseOnSignals(QWidget* window) {
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, window);
    QObject::connect(notifier, &QSocketNotifier::activated, window, [window] {
        char buf[16];
        while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
        }
        window->close();
    });
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

bool CKorvalApp::InitInstance() {
    UseJapaneseGothic();
    CKorvalDlg dlg;
    CloseOnSignals(&dlg);
    if (dlg.OnInitDialog()) dlg.exec();
    return false;
}
