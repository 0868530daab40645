// The station window: the controls an operator uses around the station it
// holds.
//
// The window owns its station and tells it what the operator chose. Two drop-down lists choose
// the port and the instrument model; every choice reopens the port at once
// (a choice stepped to with the keys once it rests: ChoiceList).
// Each filed record is appended to the text pane. When the station works is
// StationDriver's: the same schedule as a station without a window. Records
// reach the pane in batches on the pane's own schedule; what it shows is the
// same. The window keeps its place and mode (normal, minimised, maximised)
// per instance slot in the settings file, written when a choice changes and
// when the window is closed. Enter and Esc end the window without those
// close-time writes. F5 asks the instrument for a reading now.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QTimer>

#include "core/record_batch.h"
#include "core/station.h"
#include "journal/journal.h"
#include "window/broker_hookup.h"
#include "window/station_driver.h"

class QComboBox;
class QMessageBox;
class QPushButton;

namespace tallyport {

class LogPane;
class PortTips;
class WindowFrame;

// The size type the window is in, as the settings file keeps it.
enum class WindowMode : std::int32_t { kNormal = 0, kMinimised = 1, kMaximised = 2 };

class CKorvalDlg : public QDialog, private tallyport::StationHost, private tallyport::RecordOutlet {
    Q_OBJECT

public:
    static constexpr int kNormalWidth = 635;
    static constexpr int kNormalHeight = 370;

    explicit CKorvalDlg(QWidget* parent = nullptr);
    // The station on other places than the user's, for tests.
    CKorvalDlg(const tallyport::StationPaths& paths, QWidget* parent = nullptr);
    ~CKorvalDlg() override;

    // Sets up the station: settings, slot, lists, port, placement, timers.
    // False when no instance slot was free; the window is then not to be
    // shown.
    bool OnInitDialog();

    // The station the window holds, for whoever looks at it (tests).
    const tallyport::Station& station() const { return station_; }
    tallyport::Station& station() { return station_; }
    // 0, or 1 when the station could not start for a failure.
    int ExitStatus() const { return station_.ExitStatus(); }
    // The mode the window is in, as the close writes it.
    WindowMode Mode() const { return mode_; }
    // A record or capture file could not be written: a box after the tick
    // that failed, one at a time.
    void ReportFileError(const std::string& path, const std::string& reason);

    // The operator's commands.
    void OnSelchangePort();
    void OnSelchangeModel();
    void OnSendTest();
    void OnPorts();
    void OnSysCommand(unsigned id);
    void OnClose();
    void OnSize(WindowMode mode);

    // No timer runs: the station sleeps until its port has bytes (when it
    // watches one) or until the operator acts.
    bool IsSleeping() const { return driver_.IsSleeping(); }
    bool IsWatchingPort() const { return driver_.IsWatchingPort(); }
    // A size or place the window manager gave the normal window waits to be
    // undone.
    bool IsSettling() const { return settle_.isActive(); }

    // The window with the frame the window manager draws around it.
    QRect OuterRect() const;

    // The text pane in a client area of `client` inside an outer window of
    // `outer`, normal or maximised: the place and size of the mode,
    // shortened by whatever the client area lacks.
    static QRect PaneRect(WindowMode mode, const QSize& outer, const QSize& client);

    QComboBox* cbModel_ = nullptr;
    LogPane* editLog_ = nullptr;
    QComboBox* cbPort_ = nullptr;
    tallyport::PortTips* portTips_ = nullptr;
    QIcon hIcon_;

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // StationHost
    void Tell(const tallyport::Report& report) override;
    void RecordsHeld() override;
    // RecordOutlet: the pane shows what each wake-up took.
    void Take(const tallyport::RecordBatch& batch) override;

    void ShowBrokerState(const tallyport::Report& report);
    void ShowMessage(const std::string& text, const std::string& detail);
    void CreateControls();
    void Describe();
    QRect NormalOuterRect() const;
    bool LeftWherePlaced(const QPoint& outer) const;
    void PlaceNormal();
    void LayOutPane();
    void FrameChanged();
    void ArmSettle();
    void Settle();
    void ShowFileError(const QString& path, const QString& reason);
    void NotePlaceHonoured();
    void ConfirmMinimised();
    void ShowPortState();

    QPushButton* sendTest_ = nullptr;
    tallyport::Journal journal_;
    tallyport::Station station_;
    tallyport::StationDriver driver_{station_};
    tallyport::BrokerHookup broker_;
    WindowMode mode_ = WindowMode::kNormal;
    // The normal window's stored outer top left, as the settings keep it:
    // in the screen's pixels.
    std::int32_t storedPlace_[2] = {0, 0};
    WindowFrame* frame_ = nullptr;
    QTimer settle_;  // the normal size and place, once the window manager is done
    int settleTries_ = 0;
    bool placePending_ = false;  // restored: to the stored place once the manager is done
    // The window manager has put the window where it was asked, at least
    // once: it places windows as asked, and a place it has since counts.
    bool placeHonoured_ = false;
    QTimer minimiseCheck_;          // a minimise asked for, until the manager shows it done
    bool minimiseIgnored_ = false;  // the state goes back to normal: no restore
    bool endingByKey_ = false;
    bool fileErrorShown_ = false;
    bool initialised_ = false;
    QMessageBox* portBox_ = nullptr;  // "ポートが開けません", while it is up
};

}  // namespace tallyport
