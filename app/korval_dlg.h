// The station window: the station of the core plus the controls an operator
// uses.
//
// The window owns everything the station does. Two drop-down lists choose
// the port and the instrument model; every choice reopens the port at once.
// Two timers drive the receive pump: timer 1 every millisecond, timer 2
// every 10 ms for the idle count. Each filed record is appended to the text
// pane. The window keeps its place and mode (normal, minimised, maximised)
// per instance slot in the settings file, written when a choice changes and
// when the window is closed. Enter and Esc end the window without those
// close-time writes.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QTimer>

#include "core/station.h"

class QComboBox;
class QPushButton;
class LogPane;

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

    QComboBox* m_cbModel = nullptr;
    LogPane* m_editLog = nullptr;
    QComboBox* m_cbPort = nullptr;
    QIcon m_hIcon;

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void CreateControls();
    void PlaceNormal();
    void FitOuterSize();
    void ShowFileError(const QString& path, const QString& reason);

    QPushButton* m_sendTest = nullptr;
    QTimer m_timer1;
    QTimer m_timer2;
    bool m_endingByKey = false;
    bool m_fileErrorShown = false;
    bool m_initialised = false;
};
