#include "app/korval_dlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <algorithm>
#include <cstdlib>

#include "app/about_dlg.h"
#include "app/dialog_units.h"
#include "app/log_pane.h"
#include "app/port_tips.h"
#include "app/resource.h"
#include "app/resources.h"
#include "app/strings.h"
#include "app/window_frame.h"

using namespace tallyport;

namespace {

const QRect kNormalPane(10, 50, 611, 280);
// Entries a dropped-down list shows at once, as tall as its template.
constexpr int kListRows = 7;
// A window manager that maximises may resize first and say so after: a
// resize in normal mode is undone only once it has had this long to say.
constexpr int kSettleDelayMs = 50;
// How often it is undone in a row, each wait twice the one before: enough to
// outlast an interactive drag, few enough to give up on a manager that
// insists (a tiling one).
constexpr int kSettleTries = 8;

// The size type the window is in: 0 normal, 1 minimised, 2 maximised.
unsigned SizeType(const QWidget* w) {
    if (w->isMinimized()) return 1;
    if (w->isMaximized()) return 2;
    return 0;
}

// A stored value outside the list leaves it without a selection. Wide, so
// the ends of the stored range can be shifted without overflow.
int ListPosition(std::int64_t value, int count) {
    return value >= 0 && value < count ? static_cast<int>(value) : -1;
}

// Qt keeps a window's edges in int, so a stored place at the ends of the
// 32-bit range would overflow them; no screen reaches past Qt's own size
// limit anyway.
int PlaceCoordinate(std::int32_t stored) {
    return std::clamp<std::int32_t>(stored, -QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
}

// A stored place past the toolkit's limit was cut to it. A window still out
// there, where no screen reaches, keeps the stored value rather than the
// cut one; anywhere else its real place counts.
std::int32_t SavedCoordinate(std::int32_t stored, int real) {
    const bool cut = stored != PlaceCoordinate(stored);
    const bool stillFar = std::abs(real) > QWIDGETSIZE_MAX / 2 && (real > 0) == (stored > 0);
    return cut && stillFar ? stored : real;
}

// A drop-down list that drops a few rows with a scroll bar: some styles
// (Fusion's among them) would otherwise drop every entry, screen-tall.
void DropFewRows(QComboBox* list) {
    list->setMaxVisibleItems(kListRows);
    list->setStyleSheet(QStringLiteral("QComboBox { combobox-popup: 0; }"));
}

}  // namespace

CKorvalDlg::CKorvalDlg(QWidget* parent) : CKorvalDlg(UserStationPaths(), parent) {}

CKorvalDlg::CKorvalDlg(const StationPaths& paths, QWidget* parent)
    : QDialog(parent), Station(*this, WallClock(), paths) {
    LoadTallyportResources();
    m_hIcon.addFile(QStringLiteral(":/tallyport/icon-32.png"), QSize(32, 32));
    m_hIcon.addFile(QStringLiteral(":/tallyport/icon-16.png"), QSize(16, 16));
    setWindowTitle(WindowCaption());
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    CreateControls();
    m_frame = new WindowFrame(this);
    connect(m_frame, &WindowFrame::extentsChanged, this, &CKorvalDlg::FrameChanged);
    m_settle.setSingleShot(true);
    connect(&m_settle, &QTimer::timeout, this, &CKorvalDlg::Settle);
    connect(&m_driver, &StationDriver::portWatched, this, &CKorvalDlg::ShowPortState);
}

// However the station ends, records still waiting for room are named on
// stderr rather than vanishing with the process.
CKorvalDlg::~CKorvalDlg() {
    CloseHeldRecords();
}

void CKorvalDlg::CreateControls() {
    m_cbPort = new QComboBox(this);
    m_cbPort->setObjectName(QStringLiteral("port"));
    m_cbPort->setGeometry(Du(7, 7, 48, 13));
    DropFewRows(m_cbPort);

    m_editLog = new LogPane(this);
    m_editLog->setObjectName(QStringLiteral("log"));
    m_editLog->setGeometry(kNormalPane);

    m_sendTest = new QPushButton(QStringLiteral("Button1"), this);
    m_sendTest->setObjectName(QStringLiteral("sendTest"));
    m_sendTest->setGeometry(Du(190, 7, 50, 14));
    m_sendTest->setAutoDefault(false);
    m_sendTest->hide();

    m_cbModel = new QComboBox(this);
    m_cbModel->setObjectName(QStringLiteral("model"));
    m_cbModel->setGeometry(Du(70, 7, 64, 13));
    DropFewRows(m_cbModel);

    setTabOrder(m_cbPort, m_editLog);
    setTabOrder(m_editLog, m_cbModel);
    connect(m_cbPort, QOverload<int>::of(&QComboBox::activated), this,
            &CKorvalDlg::OnSelchangePort);
    connect(m_cbModel, QOverload<int>::of(&QComboBox::activated), this,
            &CKorvalDlg::OnSelchangeModel);
    connect(m_sendTest, &QPushButton::clicked, this, &CKorvalDlg::OnSendTest);
    connect(m_editLog, &LogPane::aboutRequested, this, [this] { OnSysCommand(IDM_ABOUTBOX); });
}

bool CKorvalDlg::OnInitDialog() {
    setWindowIcon(m_hIcon);
    LoadSettings();
    if (!ClaimInstanceSlot()) return false;

    for (int n = 1; n <= kPortCount; ++n) m_cbPort->addItem(QString::asprintf("COM%02d", n));
    m_cbPort->setCurrentIndex(ListPosition(std::int64_t{m_portNo[m_slot]} - 1, kPortCount));
    new PortTips(m_cbPort);
    for (const ModelInfo& model : kModels) m_cbModel->addItem(QString::fromUtf8(model.listText));
    m_cbModel->setCurrentIndex(ListPosition(m_modelNo[m_slot], kModelCount));

    // Before the open: the port may open, and a capture begin, while the
    // start-up box is still up.
    m_captureState = kCaptureNone;
    OpenPortForModel();

    // The placement reaches OnSize, which keeps the mode actually reached.
    m_initialised = true;
    if (m_dispMode[m_slot] == 2) {
        setWindowState(Qt::WindowMaximized);
    } else {
        OnSize(0);
    }
    m_driver.WatchPort();
    m_cbPort->setFocus();
    return true;
}

QRect CKorvalDlg::NormalOuterRect() const {
    return QRect(PlaceCoordinate(m_dispX[m_slot]), PlaceCoordinate(m_dispY[m_slot]), kNormalWidth,
                 kNormalHeight);
}

QRect CKorvalDlg::OuterRect() const {
    return m_frame->InnerRect().marginsAdded(m_frame->Extents());
}

// The normal window: 635 x 370 pixels with its frame, at the stored place.
// The frame is the window manager's and may differ from one mode to the
// next, so it is asked each time.
void CKorvalDlg::PlaceNormal() {
    const QRect inner = NormalOuterRect().marginsRemoved(m_frame->Extents());
    m_frame->HoldSize(inner.size());
    m_frame->Place(inner);
    LayOutPane();
}

// The layout leaves the frame 40 pixels of the normal window's height
// (370 - 50 - 280); a taller title bar shortens the pane.
QRect CKorvalDlg::PaneRect(unsigned type, const QSize& outer, const QSize& client) {
    const QRect pane =
        type == 2 ? QRect(10, 50, outer.width() - 24, outer.height() - 90) : kNormalPane;
    return pane.intersected(QRect(QPoint(0, 0), client));
}

void CKorvalDlg::LayOutPane() {
    const unsigned type = SizeType(this);
    if (type == 1) return;
    m_editLog->setGeometry(PaneRect(type, OuterRect().size(), size()));
}

void CKorvalDlg::OnSize(unsigned type) {
    if (!m_initialised) return;
    switch (type) {
        case 2:
            m_dispMode[m_slot] = 2;
            m_placePending = false;
            m_settle.stop();
            m_frame->ReleaseSize();
            LayOutPane();
            break;
        case 1:
            m_dispMode[m_slot] = 1;
            m_placePending = false;
            m_settle.stop();
            break;
        case 0:
            m_dispMode[m_slot] = 0;
            m_placePending = false;
            PlaceNormal();
            ArmSettle();
            break;
        default:
            break;
    }
}

// The mode is the window manager's word: it takes effect at once. Only the
// placement of a restored window waits a moment, as a resize does: a window
// manager may say "normal" on its way to maximising a window it is mapping
// (Mutter does), and it takes a resize asked of a maximised window for a
// restore.
void CKorvalDlg::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange || !m_initialised) return;
    m_settleTries = 0;
    const unsigned type = SizeType(this);
    if (type != 0) {
        OnSize(type);
        return;
    }
    m_dispMode[m_slot] = 0;
    m_placePending = true;
    ArmSettle();
}

void CKorvalDlg::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    FrameChanged();
}

// A new size or frame. In normal mode it is undone, but not at once: the
// window manager may be maximising.
void CKorvalDlg::FrameChanged() {
    if (!m_initialised) return;
    const unsigned type = SizeType(this);
    if (type != 0) {
        OnSize(type);
        return;
    }
    LayOutPane();
    if (OuterRect().size() == NormalOuterRect().size()) return;
    if (!m_settle.isActive()) m_settleTries = 0;  // a new size, not the answer to a request
    ArmSettle();
}

void CKorvalDlg::ArmSettle() {
    m_settle.start(kSettleDelayMs << qMin(m_settleTries, 5));
}

// A restored window goes to the stored place. Otherwise, until the window
// has its normal size (and then, as every size message in normal mode does,
// the stored place): a window manager that was busy (an interactive drag)
// may have let a request go. A place alone is left as it is: the operator
// may have moved the window since.
void CKorvalDlg::Settle() {
    if (SizeType(this) != 0) return;
    if (m_placePending) {
        OnSize(0);
        return;
    }
    if (OuterRect().size() == NormalOuterRect().size()) {
        m_settleTries = 0;
        return;
    }
    if (m_settleTries >= kSettleTries) return;
    ++m_settleTries;
    OnSize(0);
}

void CKorvalDlg::OnSelchangePort() {
    m_portNo[m_slot] = m_cbPort->currentIndex() + 1;
    if (m_driver.ReopenPort() != 2) return;  // written at close instead
    WriteOwnSetting("COM No", m_portNo[m_slot]);
}

void CKorvalDlg::OnSelchangeModel() {
    m_modelNo[m_slot] = static_cast<std::int16_t>(m_cbModel->currentIndex());
    m_driver.ReopenPort();
    WriteOwnSetting("MODEL No", m_modelNo[m_slot]);
}

// The operator sees a lost port without opening anything; no box, as an
// unattended station must not collect them.
void CKorvalDlg::ShowPortState() {
    setWindowTitle(PortLost() ? LostPortCaption(m_portNo[m_slot]) : WindowCaption());
    if (m_portBox != nullptr && !PortLost()) m_portBox->done(QMessageBox::Ok);
}

void CKorvalDlg::OnSendTest() {
    SendTestCommand();
}

void CKorvalDlg::OnSysCommand(unsigned id) {
    if ((id & 0xFFF0) != IDM_ABOUTBOX) return;
    CAboutDlg about(this);
    about.setWindowIcon(m_hIcon);
    about.exec();
}

void CKorvalDlg::OnClose() {
    WriteOwnSetting("COM No", m_portNo[m_slot]);
    WriteOwnSetting("MODEL No", m_modelNo[m_slot]);
    if (m_dispMode[m_slot] == 0) {
        const QPoint topLeft = OuterRect().topLeft();
        m_dispX[m_slot] = SavedCoordinate(m_dispX[m_slot], topLeft.x());
        m_dispY[m_slot] = SavedCoordinate(m_dispY[m_slot], topLeft.y());
        WriteOwnSetting("DISP X", m_dispX[m_slot]);
        WriteOwnSetting("DISP Y", m_dispY[m_slot]);
    }
    WriteOwnSetting("DISP MODE", m_dispMode[m_slot]);
    ReleaseInstanceSlot();
}

void CKorvalDlg::closeEvent(QCloseEvent* event) {
    if (m_initialised && !m_endingByKey) OnClose();
    QDialog::closeEvent(event);
}

// Enter and Esc end the window as OK and Cancel do, without the close-time
// writes.
void CKorvalDlg::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            m_endingByKey = true;
            accept();
            return;
        case Qt::Key_Escape:
            m_endingByKey = true;
            reject();
            return;
        default:
            QDialog::keyPressEvent(event);
    }
}

// The window manager owns the system menu; its entries and the About entry
// stand in the window's context menu.
void CKorvalDlg::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    menu.addAction(QStringLiteral("Restore"), this, &QWidget::showNormal)
        ->setEnabled(SizeType(this) != 0);
    menu.addAction(QStringLiteral("Minimize"), this, &QWidget::showMinimized);
    menu.addAction(QStringLiteral("Maximize"), this, &QWidget::showMaximized)
        ->setEnabled(SizeType(this) != 2);
    menu.addAction(QStringLiteral("Close"), this, &QWidget::close);
    menu.addSeparator();
    menu.addAction(AboutMenuText(), this, [this] { OnSysCommand(IDM_ABOUTBOX); });
    menu.exec(event->globalPos());
}

void CKorvalDlg::AppendToLog(const char* text) {
    m_editLog->AppendText(QString::fromLocal8Bit(text));
}

void CKorvalDlg::ShowMessage(const std::string& text, const std::string& detail) {
    QMessageBox box(QMessageBox::Warning, QApplication::applicationName(),
                    QString::fromStdString(text), QMessageBox::Ok, isVisible() ? this : nullptr);
    box.setInformativeText(QString::fromLocal8Bit(detail.c_str()));
    box.setWindowIcon(m_hIcon);
    // A port that would not open is waited for while its box is up: an
    // unattended station whose adapter is plugged in later starts logging
    // without a click, and the box goes once the port is open
    // (ShowPortState).
    if (PortLost()) {
        m_portBox = &box;
        m_driver.WatchPort();
    }
    box.exec();
    m_portBox = nullptr;
}

// Shown after the tick that failed has ended, one box at a time: the station
// tells a repeating fault only once, but faults of other files (a record's
// and a capture's) may alternate while bytes wait, and must not pile boxes
// up.
void CKorvalDlg::ReportFileError(const std::string& path, const std::string& reason) {
    if (m_fileErrorShown) return;
    m_fileErrorShown = true;
    const QString file = QString::fromLocal8Bit(path.c_str());
    const QString why = QString::fromLocal8Bit(reason.c_str());
    QMetaObject::invokeMethod(
        this, [this, file, why] { ShowFileError(file, why); }, Qt::QueuedConnection);
}

void CKorvalDlg::RecordsHeld() {
    m_driver.RetryHeldRecords();
}

void CKorvalDlg::ShowFileError(const QString& path, const QString& reason) {
    QMessageBox box(QMessageBox::Critical, QApplication::applicationName(),
                    FileErrorText(path, reason), QMessageBox::Ok, this);
    box.exec();
    m_fileErrorShown = false;
}
