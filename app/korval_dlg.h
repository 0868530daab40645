// The station window: the station of the core plus the controls an operator
// uses.
//
// The window owns everything the station does. Two drop-down lists choose
// the port and the instrument model; every choice reopens the port at once.
// Each filed record is appended to the text pane. When the station works is
// StationDriver's: the same schedule as a station without a window. Records
// reach the pane in batches on the pane's own schedule; what it shows is the
// same. The window keeps its place and mode (normal, minimised, maximised)
// per instance slot in the settings file, written when a choice changes and
// when the window is closed. Enter and Esc end the window without those
// close-time writes.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QTimer>

#include "app/station_driver.h"
#include "core/station.h"

class QComboBox;
class QMessageBox;
class QPushButton;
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
    void ShowMessage(const std::string& text, const std::string& detail) override;
    void ReportFileError(const std::string& path, const std::string& reason) override;
    void RecordsHeld() override;

    // The operator's commands.
    void OnSelchangePort();
    void OnSelchangeModel();
    void OnSendTest();
    void OnSysCommand(unsigned id);
    void OnClose();
    void OnSize(unsigned type);

    // No timer runs: the station sleeps until its port has bytes (when it
    // watches one) or until the operator acts.
    bool IsSleeping() const { return m_driver.IsSleeping(); }
    bool IsWatchingPort() const { return m_driver.IsWatchingPort(); }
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
    void ShowPortState();

    QPushButton* m_sendTest = nullptr;
    tallyport::StationDriver m_driver{*this};
    WindowFrame* m_frame = nullptr;
    QTimer m_settle;  // the normal size and place, once the window manager is done
    int m_settleTries = 0;
    bool m_placePending = false;  // restored: to the stored place once the manager is done
    bool m_endingByKey = false;
    bool m_fileErrorShown = false;
    bool m_initialised = false;
    QMessageBox* m_portBox = nullptr;  // "ポートが開けません", while it is up
};
