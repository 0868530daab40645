#include "app/korval_app.h"

#include <QFileInfo>
#include <QFontDatabase>
#include <QSocketNotifier>

#include "app/korval_dlg.h"
#include "platform/close_signals.h"

CKorvalApp::CKorvalApp(int& argc, char** argv) : QApplication(argc, argv) {
    // Message boxes are captioned with the name the program was started as.
    setApplicationName(QFileInfo(QString::fromLocal8Bit(argv[0])).completeBaseName());
    setApplicationDisplayName(QString());
    setDesktopFileName(QStringLiteral("tallyport"));
}

void CKorvalApp::PreferX11() {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM") &&
        !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        !qEnvironmentVariableIsEmpty("DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "xcb;wayland");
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
    const int fd = tallyport::platform::CloseSignalDescriptor();
    if (fd < 0) return;
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, window);
    QObject::connect(notifier, &QSocketNotifier::activated, window, [window] {
        tallyport::platform::DrainCloseSignals();
        window->close();
    });
}

bool CKorvalApp::InitInstance() {
    UseJapaneseGothic();
    CKorvalDlg dlg;
    CloseOnSignals(&dlg);
    if (dlg.OnInitDialog()) dlg.exec();
    return false;
}
