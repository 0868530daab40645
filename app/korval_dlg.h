// The station window: the station of the core plus the controls an operator
// uses.
//
// The window owns everything the station does. Two drop-down lists choose
// the port and the instrument model; every choice reopens the port at once.
// Each filed record is appended to the text pane.
//
// The receive pump runs in timer-1 ticks, the idle count in timer-2 ticks,
// but the station wakes only for work. With nothing waiting and no capture
// running it sleeps on the port's descriptor; bytes arriving start a tick,
// and while bytes wait after a tick the next comes at once, one screened
// line each as always. While a capture runs, timer 2 ticks every 10 ms and a
// timer-1 tick follows each, so the idle check sees every count it would see
// with a tick every millisecond. Records reach the pane in batches on the
// pane's own schedule; what it shows is the same. The window keeps its place and mode (normal,
// minimised, maximised) per instance slot in the settings file, written when a choice changes and
// when the window is closed. Enter and Esc end the window without those
// close-time writes.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QStringList>
#include <QTimer>

#include "core/station.h"

class QComboBox;
class QPushButton;
class QSocketNotifier;
class LogPane;
class WindowFrame;

class CKorvalDlg : public QDialog, private tallyport::StationHost, public tallyport::Station {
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

    // StationHost
    void AppendToLog(const char* text) override;
    void ShowMessage(const std::string& text) override;
    void ReportFileError(const std::string& path, const std::string& reason) override;

    // The operator's commands.
    void OnSelchangePort();
    void OnSelchangeModel();
    void OnSendTest();
    void OnSysCommand(unsigned id);
    void OnClose();
    void OnSize(unsigned type);

    // No timer runs: the station sleeps until its port has bytes (when it
    // watches one) or until the operator acts.
    bool IsSleeping() const { return !m_timer1.isActive() && !m_timer2.isActive(); }
    bool IsWatchingPort() const;
    // A size or place the window manager gave the normal window waits to be
    // undone.
    bool IsSettling() const { return m_settle.isActive(); }

    // The window with the frame the window manager draws around it.
    QRect OuterRect() const;

    // The text pane in a client area of `client` inside an outer window of
    // `outer`, in mode 0 (normal) or 2 (maximised): the place and size of the
    // mode, shortened by whatever the client area lacks.
    static QRect PaneRect(unsigned type, const QSize& outer, const QSize& client);

    QComboBox* m_cbModel = nullptr;
    LogPane* m_editLog = nullptr;
    QComboBox* m_cbPort = nullptr;
    QIcon m_hIcon;

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void CreateControls();
    QRect NormalOuterRect() const;
    void PlaceNormal();
    void LayOutPane();
    void FrameChanged();
    void ArmSettle();
    void Settle();
    void ShowFileError(const QString& path, const QString& reason);
    std::int16_t ReopenPort();
    void WatchPort();
    void UnwatchPort();
    void Timer1Tick();
    void Timer2Tick();
    void AfterTick();
    void FlushLog();

    QPushButton* m_sendTest = nullptr;
    QTimer m_timer1;  // the next tick at once, while bytes wait
    QTimer m_timer2;  // the idle count, while a capture runs
    QTimer m_logFlush;
    QSocketNotifier* m_portNotifier = nullptr;
    WindowFrame* m_frame = nullptr;
    QTimer m_settle;  // the normal size and place, once the window manager is done
    int m_settleTries = 0;
    bool m_placePending = false;  // restored: to the stored place once the manager is done
    QStringList m_pendingLog;
    bool m_endingByKey = false;
    bool m_fileErrorShown = false;
    bool m_initialised = false;
};
