// The Ports window: every serial device of the machine, as
// tallyport --list-ports shows them, and this station's port mapped to the
// one chosen. Devices plugged in or pulled out, and links made or removed
// in the ports folder, appear and go while it is open.
#pragma once

#include <QDialog>

#include "platform/device_watch.h"

class QFileSystemWatcher;
class QLabel;
class QPushButton;
class QSocketNotifier;
class QTimer;
class QTreeWidget;

namespace tallyport {

class CPortsDlg : public QDialog {
    Q_OBJECT

public:
    // For the port `port` of the station in `slot` (0 to 8).
    CPortsDlg(int port, int slot, QWidget* parent = nullptr);
    ~CPortsDlg() override;

    // Reads the devices and the mapping afresh.
    void Refresh();
    // Maps the port to the device of the selected row.
    void MapSelected();

    QTreeWidget* list() const { return list_; }
    QLabel* mapping() const { return mapping_; }

private:
    void WatchChanges();
    void ChangeSeen();

    const int port_;
    const int slot_;
    QLabel* mapping_ = nullptr;
    QTreeWidget* list_ = nullptr;
    QPushButton* map_ = nullptr;
    QLabel* said_ = nullptr;
    platform::DeviceWatch watch_;
    QFileSystemWatcher* folders_ = nullptr;
    QTimer* poll_ = nullptr;
};

}  // namespace tallyport
