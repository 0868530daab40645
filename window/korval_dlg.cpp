#include "window/korval_dlg.h"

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

#include "core/reports.h"
#include "window/about_dlg.h"
#include "window/choice_list.h"
#include "window/dialog_units.h"
#include "window/log_pane.h"
#include "window/port_tips.h"
#include "window/ports_dlg.h"
#include "window/resource.h"
#include "window/resources.h"
#include "window/screen_place.h"
#include "window/strings.h"
#include "window/window_frame.h"

namespace tallyport {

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
// A window manager that minimises does so at once; one that has not within
// this long ignores the request (Weston's), and the window is still seen.
constexpr int kMinimiseGraceMs = 1000;

// Under Wayland the compositor places windows and tells no one where: the
// place the window believes it has means nothing, and must not overwrite
// the one stored for the X11 sessions the slot may also run in.
bool CanPlaceWindows() {
    return !QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

WindowMode SizeType(const QWidget* w) {
    if (w->isMinimized()) return WindowMode::kMinimised;
    if (w->isMaximized()) return WindowMode::kMaximised;
    return WindowMode::kNormal;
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

// A drop-down list that drops a few rows with a scroll bar: some styles
// (Fusion's among them) would otherwise drop every entry, screen-tall.
void DropFewRows(QComboBox* list) {
    list->setMaxVisibleItems(kListRows);
    list->setStyleSheet(QStringLiteral("QComboBox { combobox-popup: 0; }"));
}

}  // namespace

CKorvalDlg::CKorvalDlg(QWidget* parent) : CKorvalDlg(UserStationPaths(), parent) {}

CKorvalDlg::CKorvalDlg(const StationPaths& paths, QWidget* parent)
    : QDialog(parent),
      journal_(*this, WallClock(), paths.dataRoot, paths.settingsDir),
      station_(*this, WallClock(), paths, journal_),
      broker_(journal_, *this, paths) {
    station_.AddOutlet(*this);
    LoadTallyportResources();
    hIcon_.addFile(QStringLiteral(":/tallyport/icon-32.png"), QSize(32, 32));
    hIcon_.addFile(QStringLiteral(":/tallyport/icon-16.png"), QSize(16, 16));
    setWindowTitle(WindowCaption());
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    CreateControls();
    frame_ = new WindowFrame(this);
    connect(frame_, &WindowFrame::extentsChanged, this, &CKorvalDlg::FrameChanged);
    settle_.setSingleShot(true);
    connect(&settle_, &QTimer::timeout, this, &CKorvalDlg::Settle);
    minimiseCheck_.setSingleShot(true);
    minimiseCheck_.setInterval(kMinimiseGraceMs);
    connect(&minimiseCheck_, &QTimer::timeout, this, &CKorvalDlg::ConfirmMinimised);
    connect(&driver_, &StationDriver::portWatched, this, &CKorvalDlg::ShowPortState);
}

// However the window ends (Enter and Esc too), the station closes: records
// still waiting for room are named on stderr rather than vanishing with the
// process.
CKorvalDlg::~CKorvalDlg() {
    driver_.Stop();
    station_.Close(false);
    broker_.Close();
}

void CKorvalDlg::CreateControls() {
    auto* ports = new ChoiceList(this);
    cbPort_ = ports;
    cbPort_->setObjectName(QStringLiteral("port"));
    cbPort_->setGeometry(Du(7, 7, 48, 13));
    DropFewRows(cbPort_);

    editLog_ = new LogPane(this);
    editLog_->setObjectName(QStringLiteral("log"));
    editLog_->setGeometry(kNormalPane);
    // A caret shows where the focus is, and lets the keyboard select text
    // to copy.
    editLog_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);

    // The test command's button is never shown. A window of its own, never
    // opened, is no control of this window: a screen reader reading the
    // window out does not name it.
    sendTest_ = new QPushButton(QStringLiteral("Button1"), this);
    sendTest_->setObjectName(QStringLiteral("sendTest"));
    sendTest_->setWindowFlags(Qt::Window);
    sendTest_->setGeometry(Du(190, 7, 50, 14));
    sendTest_->setAutoDefault(false);
    sendTest_->hide();

    auto* models = new ChoiceList(this);
    cbModel_ = models;
    cbModel_->setObjectName(QStringLiteral("model"));
    cbModel_->setGeometry(Du(70, 7, 64, 13));
    DropFewRows(cbModel_);

    Describe();
    setTabOrder(cbPort_, editLog_);
    setTabOrder(editLog_, cbModel_);
    connect(ports, &ChoiceList::chosen, this, &CKorvalDlg::OnSelchangePort);
    connect(models, &ChoiceList::chosen, this, &CKorvalDlg::OnSelchangeModel);
    connect(sendTest_, &QPushButton::clicked, this, &CKorvalDlg::OnSendTest);
    connect(editLog_, &LogPane::aboutRequested, this, [this] { OnSysCommand(IDM_ABOUTBOX); });
}

// What a screen reader says of each control.
void CKorvalDlg::Describe() {
    cbPort_->setAccessibleName(PortListName());
    cbPort_->setAccessibleDescription(PortListDescription());
    cbModel_->setAccessibleName(ModelListName());
    cbModel_->setAccessibleDescription(ModelListDescription());
    editLog_->setAccessibleName(PaneName());
    editLog_->setAccessibleDescription(PaneDescription());
}

bool CKorvalDlg::OnInitDialog() {
    setWindowIcon(hIcon_);
    for (int n = 1; n <= kPortCount; ++n) cbPort_->addItem(QString::asprintf("COM%02d", n));
    portTips_ = new PortTips(cbPort_);
    for (const ModelInfo& model : kModels) cbModel_->addItem(QString::fromUtf8(model.listText));
    // The port may open, and records come, while the start-up box is up.
    broker_.Start();
    if (!station_.Start()) return false;
    cbPort_->setCurrentIndex(ListPosition(std::int64_t{station_.Port()} - 1, kPortCount));
    cbModel_->setCurrentIndex(ListPosition(station_.Model(), kModelCount));

    const SlotSettings& stored = station_.settings().slot[station_.Slot()];
    storedPlace_[0] = stored.x;
    storedPlace_[1] = stored.y;
    // The placement reaches OnSize, which keeps the mode actually reached.
    initialised_ = true;
    if (stored.windowMode == static_cast<std::int32_t>(WindowMode::kMaximised)) {
        mode_ = WindowMode::kMaximised;
        setWindowState(Qt::WindowMaximized);
    } else {
        OnSize(WindowMode::kNormal);
    }
    driver_.WatchPort();
    cbPort_->setFocus();
    return true;
}

// The stored place is in the screen's pixels, the window's in the
// toolkit's; one the screens of now do not show is brought onto them.
QRect CKorvalDlg::NormalOuterRect() const {
    const std::vector<ScreenArea> screens = CurrentScreens();
    const QPoint stored(PlaceCoordinate(storedPlace_[0]), PlaceCoordinate(storedPlace_[1]));
    const QRect frame(DeviceToLogical(stored, screens), QSize(kNormalWidth, kNormalHeight));
    return QRect(OntoScreen(frame, screens), frame.size());
}

// Still where the stored place put it: a scaled screen places a window only
// to the nearest of its scaled pixels.
bool CKorvalDlg::LeftWherePlaced(const QPoint& outer) const {
    const int slack = devicePixelRatio() > 1 ? 1 : 0;
    const QPoint off = outer - NormalOuterRect().topLeft();
    return std::abs(off.x()) <= slack && std::abs(off.y()) <= slack;
}

QRect CKorvalDlg::OuterRect() const {
    return frame_->InnerRect().marginsAdded(frame_->Extents());
}

// The normal window: 635 x 370 pixels with its frame, at the stored place.
// The frame is the window manager's and may differ from one mode to the
// next, so it is asked each time.
void CKorvalDlg::PlaceNormal() {
    const QRect inner = NormalOuterRect().marginsRemoved(frame_->Extents());
    frame_->HoldSize(inner.size());
    frame_->Place(inner);
    LayOutPane();
}

// The layout leaves the frame 40 pixels of the normal window's height
// (370 - 50 - 280); a taller title bar shortens the pane.
QRect CKorvalDlg::PaneRect(WindowMode mode, const QSize& outer, const QSize& client) {
    const QRect pane = mode == WindowMode::kMaximised
                           ? QRect(10, 50, outer.width() - 24, outer.height() - 90)
                           : kNormalPane;
    return pane.intersected(QRect(QPoint(0, 0), client));
}

void CKorvalDlg::LayOutPane() {
    const WindowMode mode = SizeType(this);
    if (mode == WindowMode::kMinimised) return;
    editLog_->setGeometry(PaneRect(mode, OuterRect().size(), size()));
}

void CKorvalDlg::OnSize(WindowMode mode) {
    if (!initialised_) return;
    mode_ = mode;
    placePending_ = false;
    switch (mode) {
        case WindowMode::kMaximised:
            settle_.stop();
            frame_->ReleaseSize();
            LayOutPane();
            break;
        case WindowMode::kMinimised:
            settle_.stop();
            if (!frame_->IsIconic()) minimiseCheck_.start();
            break;
        case WindowMode::kNormal:
            PlaceNormal();
            ArmSettle();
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
    if (event->type() != QEvent::WindowStateChange || !initialised_) return;
    settleTries_ = 0;
    const WindowMode mode = SizeType(this);
    if (mode != WindowMode::kMinimised) minimiseCheck_.stop();
    if (minimiseIgnored_) {
        // Never minimised: the window stays where it is.
        minimiseIgnored_ = false;
        mode_ = mode;
        LayOutPane();
        return;
    }
    if (mode != WindowMode::kNormal) {
        OnSize(mode);
        return;
    }
    mode_ = WindowMode::kNormal;
    placePending_ = true;
    ArmSettle();
}

// The focus is drawn from the start, as after a Tab, not only once the
// keyboard has moved it: the toolkit forgets that on every show.
void CKorvalDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    setAttribute(Qt::WA_KeyboardFocusChange);
}

void CKorvalDlg::moveEvent(QMoveEvent* event) {
    QDialog::moveEvent(event);
    NotePlaceHonoured();
}

void CKorvalDlg::NotePlaceHonoured() {
    if (placeHonoured_ || !initialised_ || SizeType(this) != WindowMode::kNormal) return;
    placeHonoured_ = LeftWherePlaced(OuterRect().topLeft());
}

// A minimise the window manager ignored leaves the window on the screen:
// the station goes on as a normal window, its pane drawn, and a close
// keeps it as one.
void CKorvalDlg::ConfirmMinimised() {
    if (!isMinimized() || frame_->IsIconic()) return;
    minimiseIgnored_ = true;
    setWindowState(windowState() & ~Qt::WindowMinimized);
}

void CKorvalDlg::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    FrameChanged();
}

// A new size or frame. In normal mode it is undone, but not at once: the
// window manager may be maximising.
void CKorvalDlg::FrameChanged() {
    if (!initialised_) return;
    const WindowMode mode = SizeType(this);
    if (mode != WindowMode::kNormal) {
        OnSize(mode);
        return;
    }
    LayOutPane();
    if (OuterRect().size() == NormalOuterRect().size()) return;
    if (!settle_.isActive()) settleTries_ = 0;  // a new size, not the answer to a request
    ArmSettle();
}

void CKorvalDlg::ArmSettle() {
    settle_.start(kSettleDelayMs << qMin(settleTries_, 5));
}

// A restored window goes to the stored place. Otherwise, until the window
// has its normal size (and then, as every size message in normal mode does,
// the stored place): a window manager that was busy (an interactive drag)
// may have let a request go. A place alone is left as it is: the operator
// may have moved the window since.
void CKorvalDlg::Settle() {
    if (SizeType(this) != WindowMode::kNormal) return;
    NotePlaceHonoured();
    if (placePending_) {
        OnSize(WindowMode::kNormal);
        return;
    }
    if (OuterRect().size() == NormalOuterRect().size()) {
        settleTries_ = 0;
        return;
    }
    if (settleTries_ >= kSettleTries) return;
    ++settleTries_;
    OnSize(WindowMode::kNormal);
}

void CKorvalDlg::OnSelchangePort() {
    station_.SetPort(cbPort_->currentIndex() + 1);
    if (driver_.ReopenPort() != ComResult::kOk) return;  // written at close instead
    station_.WriteOwnSetting(SettingKey::kPort, station_.Port());
}

void CKorvalDlg::OnSelchangeModel() {
    station_.SetModel(cbModel_->currentIndex());
    driver_.ReopenPort();
    station_.WriteOwnSetting(SettingKey::kModel, station_.Model());
}

// The operator sees a lost port without opening anything; no box, as an
// unattended station must not collect them.
void CKorvalDlg::ShowPortState() {
    const bool lost = station_.PortLost();
    setWindowTitle(lost ? LostPortCaption(station_.Port()) : WindowCaption());
    if (portBox_ != nullptr && !lost) portBox_->done(QMessageBox::Ok);
}

// The mapping it makes is followed by the station as any re-pointed link.
void CKorvalDlg::OnPorts() {
    CPortsDlg ports(station_.Port(), station_.Slot(), this);
    ports.setWindowIcon(hIcon_);
    ports.exec();
}

void CKorvalDlg::OnSendTest() {
    station_.SendTestCommand();
}

void CKorvalDlg::OnSysCommand(unsigned id) {
    if ((id & 0xFFF0) == IDM_PORTS) {
        OnPorts();
        return;
    }
    if ((id & 0xFFF0) != IDM_ABOUTBOX) return;
    CAboutDlg about(this);
    about.setWindowIcon(hIcon_);
    about.exec();
}

// The close command: the station closes, its choices written, then the
// normal window's place (in the screen's pixels, as it is read) and the
// mode it is in.
void CKorvalDlg::OnClose() {
    driver_.Stop();
    station_.Close(true);
    broker_.Close();
    if (mode_ == WindowMode::kNormal && CanPlaceWindows()) {
        // A window the operator has not moved keeps its place as stored:
        // one brought onto the screen from a monitor since unplugged goes
        // back there once it is plugged in again, and a place in pixels the
        // scaled screen cannot reach stays as it was, however often the
        // station starts.
        // Nor does a place the window manager chose itself, having ignored
        // the one asked for (Weston's): the next start asks for the stored
        // one again.
        const QPoint topLeft = OuterRect().topLeft();
        NotePlaceHonoured();
        if (placeHonoured_ && !LeftWherePlaced(topLeft)) {
            const QPoint device = LogicalToDevice(topLeft, CurrentScreens());
            storedPlace_[0] = device.x();
            storedPlace_[1] = device.y();
        }
        station_.WriteOwnSetting(SettingKey::kPlaceX, storedPlace_[0]);
        station_.WriteOwnSetting(SettingKey::kPlaceY, storedPlace_[1]);
    }
    station_.WriteOwnSetting(SettingKey::kWindowMode, static_cast<std::int32_t>(mode_));
}

void CKorvalDlg::closeEvent(QCloseEvent* event) {
    if (initialised_ && !endingByKey_) OnClose();
    QDialog::closeEvent(event);
}

// Enter and Esc end the window as OK and Cancel do, without the close-time
// writes.
void CKorvalDlg::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            endingByKey_ = true;
            accept();
            return;
        case Qt::Key_Escape:
            endingByKey_ = true;
            reject();
            return;
        case Qt::Key_F5:
            driver_.Poll();
            return;
        default:
            QDialog::keyPressEvent(event);
    }
}

// The window manager owns the system menu; its entries and the About entry
// stand in the window's context menu.
void CKorvalDlg::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    menu.addAction(RestoreMenuText(), this, &QWidget::showNormal)
        ->setEnabled(SizeType(this) != WindowMode::kNormal);
    menu.addAction(MinimizeMenuText(), this, &QWidget::showMinimized);
    menu.addAction(MaximizeMenuText(), this, &QWidget::showMaximized)
        ->setEnabled(SizeType(this) != WindowMode::kMaximised);
    menu.addAction(CloseMenuText(), this, &QWidget::close);
    menu.addSeparator();
    menu.addAction(PortsMenuText(), this, [this] { OnSysCommand(IDM_PORTS); });
    menu.addAction(AboutMenuText(), this, [this] { OnSysCommand(IDM_ABOUTBOX); });
    menu.exec(event->globalPos());
}

// The wake-up's texts reach the pane as two: all before the last, and the
// last, which the view follows. Each is converted once, not once a record.
void CKorvalDlg::Take(const RecordBatch& batch) {
    std::string before;
    std::string_view last;
    bool shown = false;
    for (const BatchEntry& e : batch.entries()) {
        if (!RecordBatch::IsShown(e)) continue;
        before.append(last);
        last = batch.ShownText(e);
        shown = true;
    }
    const auto append = [this](std::string_view text) {
        editLog_->AppendText(
            QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size())));
    };
    if (!before.empty()) append(before);
    if (shown) append(last);
}

// Every report goes to stderr but a file error's, which has its box.
void CKorvalDlg::Tell(const Report& report) {
    ShowBrokerState(report);
    switch (BoxFor(report)) {
        case ReportBox::kFile:
            ReportFileError(FileOf(report), FileReason(report));
            break;
        case ReportBox::kMessage:
            WriteReport(report, stderr);
            ShowMessage(Headline(report), Detail(report));
            break;
        case ReportBox::kNone:
            WriteReport(report, stderr);
            break;
    }
}

// Why the broker does not take the records shows in the port's tooltip,
// where the operator looks to see whether the port is working, without a
// box: filing goes on regardless.
void CKorvalDlg::ShowBrokerState(const Report& report) {
    if (portTips_ == nullptr) return;
    if (report.kind == Report::Kind::kBrokerUp) portTips_->SetNote(QString());
    if (report.kind != Report::Kind::kBrokerDown && report.kind != Report::Kind::kBrokerUnusable) {
        return;
    }
    std::string line;
    char* text = nullptr;
    std::size_t size = 0;
    if (std::FILE* out = ::open_memstream(&text, &size)) {
        WriteReport(report, out);
        std::fclose(out);
        line.assign(text, size);
        std::free(text);
    }
    while (!line.empty() && line.back() == '\n') line.pop_back();
    portTips_->SetNote(QString::fromStdString(line));
}

void CKorvalDlg::ShowMessage(const std::string& text, const std::string& detail) {
    QMessageBox box(QMessageBox::Warning, QApplication::applicationName(),
                    QString::fromStdString(text), QMessageBox::Ok, isVisible() ? this : nullptr);
    box.setInformativeText(QString::fromLocal8Bit(detail.c_str()));
    box.setWindowIcon(hIcon_);
    // A port that would not open is waited for while its box is up: an
    // unattended station whose adapter is plugged in later starts logging
    // without a click, and the box goes once the port is open
    // (ShowPortState).
    if (station_.PortLost()) {
        portBox_ = &box;
        driver_.WatchPort();
    }
    box.exec();
    portBox_ = nullptr;
}

// Shown after the tick that failed has ended, one box at a time: the station
// tells a repeating fault only once, but faults of other files (a record's
// and a capture's) may alternate while bytes wait, and must not pile boxes
// up.
void CKorvalDlg::ReportFileError(const std::string& path, const std::string& reason) {
    if (fileErrorShown_) return;
    fileErrorShown_ = true;
    const QString file = QString::fromLocal8Bit(path.c_str());
    const QString why = QString::fromLocal8Bit(reason.c_str());
    QMetaObject::invokeMethod(
        this, [this, file, why] { ShowFileError(file, why); }, Qt::QueuedConnection);
}

void CKorvalDlg::RecordsHeld() {
    driver_.RetryHeldRecords();
}

void CKorvalDlg::ShowFileError(const QString& path, const QString& reason) {
    QMessageBox box(QMessageBox::Critical, QApplication::applicationName(),
                    FileErrorText(path, reason), QMessageBox::Ok, this);
    box.exec();
    fileErrorShown_ = false;
}

}  // namespace tallyport
