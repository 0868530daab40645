/*
 * Builds a small box from labels and an OK button, each owned by the dialog and placed by hand in
 * font-based units, with no layout to move them.
 */
#include "window/about_dlg.h"

#include <QIcon>
#include <QLabel>
#include <QPushButton>

#include "tallyport/version.h"
#include "window/dialog_units.h"
#include "window/resources.h"
#include "window/strings.h"
#include "window/window_frame.h"

namespace tallyport {

// A close button, but neither minimise nor maximise: the box keeps its size.
CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
    LoadTallyportResources();
    setWindowTitle(AboutCaption());
    // CustomizeWindowHint turns off the default title-bar hints, so a button not named here stays
    // away.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    // Only the size counts here: at 7 by 13 pixels, 235 by 55 units give 411 by 89.
    setFixedSize(Du(0, 0, 235, 55).size());
    TellNoResize(this, false);

    auto* icon = new QLabel(this);
    icon->setPixmap(QIcon(QStringLiteral(":/tallyport/icon-32.png")).pixmap(32, 32));
    // At that font size this is 35 by 32 pixels, just enough for the 32-pixel icon.
    icon->setGeometry(Du(11, 17, 20, 20));

    auto* version =
        new QLabel(QStringLiteral("Tallyport Version ") + QLatin1String(tallyport::kVersion), this);
    version->setObjectName(QStringLiteral("version"));
    version->setTextFormat(Qt::PlainText);
    version->setGeometry(Du(40, 10, 119, 8));

    auto* note = new QLabel(QStringLiteral("Serial data logger"), this);
    note->setObjectName(QStringLiteral("note"));
    note->setTextFormat(Qt::PlainText);
    note->setGeometry(Du(40, 25, 119, 8));

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setDefault(true);
    ok->setGeometry(Du(178, 7, 50, 14));
    // Ends the dialog with the Accepted result.
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace tallyport
