/*
 * Shows the serial devices in a table and maps the dialog's port to the row chosen. Device events,
 * folder changes and, where needed, a timer all lead to ChangeSeen, which calls Refresh to build
 * the rows and the mapping text anew. MapSelected takes the device node stored in the current row,
 * maps the port to it, reports the outcome and refreshes too. Rows live only until the next
 * Refresh, so the node text, not the item, carries the selection over.
 */
#include "window/ports_dlg.h"

#include <QFileSystemWatcher>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/port_list.h"
#include "platform/paths.h"
#include "window/strings.h"

namespace tallyport {
namespace {

// How often the folders are looked at where no watch can tell.
constexpr int kPollMs = 1000;

// The order is that of PortsColumnTitles in strings.h, so a column added or moved here must change
// there too. kColumns is the count, not a column.
enum Column { kNode, kById, kByPath, kDriver, kVendor, kModel, kSerial, kPorts, kHolder, kColumns };

// Reads the bytes in the locale's encoding; MapSelected turns a node back the same way.
QString Q(const std::string& text) {
    return QString::fromLocal8Bit(text.c_str());
}

// Keeps what follows the last slash, so "a/b/c" gives "c". Without a slash rfind gives npos, and
// npos + 1 wraps to 0, which keeps the whole text.
QString Joined(const std::vector<std::string>& texts) {
    QStringList list;
    for (const std::string& t : texts) list << Q(t.substr(t.rfind('/') + 1));
    return list.join(QStringLiteral(", "));
}

QString PortList(const std::vector<int>& ports) {
    QStringList list;
    for (const int n : ports) list << QString::asprintf("COM%02d", n);
    return list.join(QStringLiteral(", "));
}

// An entry's slot counts from 1, with 0 for no station, while ownSlot counts from 0: a dialog in
// slot 0 finds itself in entries of slot 1. A holder that is no station is named by its process,
// and with no pid the cell stays empty.
QString HolderText(const PortEntry& e, int ownSlot) {
    if (e.slot == ownSlot + 1) return PortsOwnStationText();
    if (e.slot > 0) return PortsStationText(e.slot, e.pid);
    return e.pid > 0 ? PortsProcessText(e.pid) : QString();
}

QTreeWidgetItem* Row(const PortEntry& e, int ownSlot) {
    auto* item = new QTreeWidgetItem;
    const platform::SerialDevice& d = e.device;
    item->setText(kNode, Q(d.node));
    item->setText(kById, Joined(d.byId));
    item->setText(kByPath, Joined(d.byPath));
    item->setText(kDriver, Q(d.driver));
    item->setText(kVendor, Q(d.vendor));
    item->setText(kModel, Q(d.model));
    item->setText(kSerial, Q(d.serial));
    item->setText(kPorts, PortList(e.ports));
    item->setText(kHolder, HolderText(e, ownSlot));
    // The node is kept apart from the shown text, for Refresh to find the selected device again
    // and for MapSelected to map it.
    item->setData(kNode, Qt::UserRole, Q(d.node));
    return item;
}

}  // namespace

CPortsDlg::CPortsDlg(int port, int slot, QWidget* parent)
    : QDialog(parent), port_(port), slot_(slot) {
    setWindowTitle(PortsCaption());
    mapping_ = new QLabel(this);
    mapping_->setObjectName(QStringLiteral("mapping"));
    // Plain text, so that a device name or path with markup characters is shown as it is.
    mapping_->setTextFormat(Qt::PlainText);
    list_ = new QTreeWidget(this);
    list_->setObjectName(QStringLiteral("devices"));
    list_->setColumnCount(kColumns);
    list_->setHeaderLabels(PortsColumnTitles());
    list_->setRootIsDecorated(false);
    list_->setAllColumnsShowFocus(true);
    said_ = new QLabel(this);
    said_->setObjectName(QStringLiteral("said"));
    said_->setTextFormat(Qt::PlainText);
    map_ = new QPushButton(PortsMapText(port_), this);
    map_->setObjectName(QStringLiteral("map"));
    // A dialog's buttons are auto-default unless told otherwise, and Enter would then press one of
    // them. Here Enter in the list is meant to activate the row, which maps it.
    map_->setAutoDefault(false);
    auto* close = new QPushButton(PortsCloseText(), this);
    close->setAutoDefault(false);
    connect(map_, &QPushButton::clicked, this, &CPortsDlg::MapSelected);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    connect(list_, &QTreeWidget::itemActivated, this, [this] { MapSelected(); });

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(said_, 1);
    buttons->addWidget(map_);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(mapping_);
    layout->addWidget(list_, 1);
    layout->addLayout(buttons);
    resize(760, 320);
    // The watches are set before the first reading, so a change made between the two still brings
    // a refresh. Both come after the widgets, which Refresh fills.
    WatchChanges();
    Refresh();
    list_->setFocus();
}

CPortsDlg::~CPortsDlg() = default;

// udev for devices, the ports folder for its links, and the stable-name
// folders for trees that stand in for them; once a second besides where
// any of them cannot tell.
void CPortsDlg::WatchChanges() {
    watch_.Watch(platform::PortsDir(), "COM" + std::to_string(port_));
    for (const int fd : watch_.Descriptors()) {
        auto* n = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(n, &QSocketNotifier::activated, this, &CPortsDlg::ChangeSeen);
    }
    folders_ = new QFileSystemWatcher(this);
    const QString stable = Q(platform::SerialLinksDir());
    for (const QString& f : {stable, stable + QStringLiteral("/by-id"), stable + "/by-path"}) {
        // A folder that does not exist cannot be added; ChangeSeen tries it again at each change
        // or poll.
        folders_->addPath(f);
    }
    connect(folders_, &QFileSystemWatcher::directoryChanged, this, &CPortsDlg::ChangeSeen);
    poll_ = new QTimer(this);
    connect(poll_, &QTimer::timeout, this, &CPortsDlg::ChangeSeen);
    if (watch_.NeedsPolling()) poll_->start(kPollMs);
}

void CPortsDlg::ChangeSeen() {
    // Pending events are taken before the devices are read, so one that comes during the reading
    // can signal again.
    watch_.TakeEvents();
    // A folder made since is watched from now on.
    const QString stable = Q(platform::SerialLinksDir());
    for (const QString& f : {stable, stable + QStringLiteral("/by-id"), stable + "/by-path"}) {
        if (!folders_->directories().contains(f)) folders_->addPath(f);
    }
    Refresh();
    // The watch may come to need polling only later. A running timer is left alone, since starting
    // it again would put off its next tick.
    if (watch_.NeedsPolling() && !poll_->isActive()) poll_->start(kPollMs);
}

// The selection follows its device across a refresh.
void CPortsDlg::Refresh() {
    const QTreeWidgetItem* current = list_->currentItem();
    // Copied out now, because clear() deletes the item that current points to. If the device has
    // gone, no row matches and nothing is selected again.
    const QString chosen = current != nullptr ? current->data(kNode, Qt::UserRole).toString() : "";
    list_->clear();
    for (const PortEntry& e : ListPorts(platform::SlotDir())) {
        QTreeWidgetItem* item = Row(e, slot_);
        // Such a device stays in view, but MapSelected refuses a disabled row.
        if (e.device.kernelOnly) item->setDisabled(true);
        list_->addTopLevelItem(item);
        if (item->data(kNode, Qt::UserRole).toString() == chosen) list_->setCurrentItem(item);
    }
    for (int c = 0; c < kColumns; ++c) list_->resizeColumnToContents(c);
    const std::string target = PortMapping(port_);
    mapping_->setText(target.empty() ? PortsUnmappedText(port_, Q(platform::PortDevicePath(port_)))
                                     : PortsMappedText(port_, Q(target)));
}

void CPortsDlg::MapSelected() {
    const QTreeWidgetItem* item = list_->currentItem();
    // Reached from both the button and a row's activation, so either may come without a usable
    // row; the last message then stays.
    if (item == nullptr || item->isDisabled()) return;
    const std::string node = item->data(kNode, Qt::UserRole).toString().toLocal8Bit().toStdString();
    const MapOutcome out = MapPort(port_, node, false);
    if (!out.ok()) {
        said_->setText(PortsMapFailedText(Q(out.device), Q(out.Reason())));
    } else if (!out.choice.sharedId.empty()) {
        said_->setText(PortsSharedIdText(Q(out.choice.sharedId)));
    } else {
        said_->clear();
    }
    // After a failure as well, so the label shows the mapping that is in force now.
    Refresh();
}

}  // namespace tallyport
