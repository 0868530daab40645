// The station window, offscreen: real widgets, real ptys, real files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QEventLoop>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "app/about_dlg.h"
#include "app/dialog_units.h"
#include "app/korval_dlg.h"
#include "app/log_pane.h"
#include "platform/profile.h"
#include "platform/slots.h"
#include "serial/serial.h"
#include "tests/support/pty.h"
#include "tests/support/test_support.h"

namespace tallyport {
namespace {

using testing::PtyPort;
using testing::ReadFileBytes;
using testing::ScopedEnv;
using testing::TempDir;

// Answers every message box that opens, remembering its text.
class BoxAnswerer {
public:
    BoxAnswerer() {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                texts.push_back(box->text().toStdString());
                box->done(QMessageBox::Ok);
            }
        });
        timer_.start();
    }
    std::vector<std::string> texts;

private:
    QTimer timer_;
};

// Runs a real event loop, as the program's own, until `done` holds. Unlike
// QTest::qWaitFor, which sleeps between passes, it lets timers that fire at
// once run back to back.
bool RunUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    QEventLoop loop;
    QTimer check;
    check.setInterval(5);
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done()) loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    check.start();
    loop.exec();
    return done();
}

// A user's home in a temporary folder: data root, settings and slot markers.
class WindowTest : public ::testing::Test {
protected:
    TempDir home;
    ScopedEnv homeEnv{"HOME", home.path()};
    ScopedEnv configEnv{"XDG_CONFIG_HOME", home / "config"};
    ScopedEnv runtimeEnv{"XDG_RUNTIME_DIR", home.path()};
    BoxAnswerer boxes;

    void TearDown() override { ComClose(); }

    std::string Settings() const { return ReadFileBytes(home / "config/tallyport/KORVAL.ini"); }
    std::optional<std::string> Setting(const char* section, const char* key = "DISP1") const {
        return platform::FindProfileValue(Settings(), section, key);
    }
    void WriteSettings(const std::string& text) {
        std::filesystem::create_directories(home / "config/tallyport");
        std::ofstream(home / "config/tallyport/KORVAL.ini") << text;
    }
    // A station that lets go of its slot when the test is done with it, as
    // the end of its process would.
    struct Closer {
        void operator()(CKorvalDlg* dlg) const {
            if (dlg->m_hSlotMutex >= 0) ::close(dlg->m_hSlotMutex);
            ComClose();
            delete dlg;
        }
    };
    using Window = std::unique_ptr<CKorvalDlg, Closer>;

    Window Start() {
        Window dlg(new CKorvalDlg());
        if (!dlg->OnInitDialog()) return nullptr;
        dlg->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dlg.get()));
        EXPECT_TRUE(QTest::qWaitFor([&] { return !dlg->IsSettling(); }));
        return dlg;
    }
};

TEST_F(WindowTest, FirstStartUsesTheDefaults) {
    PtyPort pty(home / "config", 1);
    auto dlg = Start();
    ASSERT_TRUE(dlg);
    EXPECT_EQ(dlg->m_slot, 0);
    EXPECT_EQ(dlg->m_cbPort->currentText(), "COM01");
    EXPECT_EQ(dlg->m_cbPort->count(), 99);
    EXPECT_EQ(dlg->m_cbPort->itemText(98), "COM99");
    EXPECT_EQ(dlg->m_cbModel->currentText(), " 1:TRV-410");
    EXPECT_EQ(dlg->m_cbModel->itemText(9), "10:VK-6840");
    EXPECT_EQ(dlg->frameGeometry(), QRect(0, 0, 635, 370));
    EXPECT_EQ(dlg->m_editLog->geometry(), QRect(10, 50, 611, 280));
    EXPECT_EQ(dlg->windowTitle(), "Tallyport");
    EXPECT_FALSE(dlg->windowIcon().pixmap(32, 32).isNull());
    EXPECT_FALSE(dlg->windowIcon().pixmap(16, 16).isNull());
    EXPECT_TRUE(boxes.texts.empty());
}

TEST_F(WindowTest, ALineOnThePortShowsAndIsFiled) {
    WriteSettings("[MODEL No]\nDISP1=2\n");
    PtyPort pty(home / "config", 1);
    auto dlg = Start();
    ASSERT_TRUE(dlg);
    pty.Send("12.345,0.012,OK\r\n");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return dlg->m_editLog->toPlainText().contains("12.345,0.012,OK"); }, 5000));
    const std::string file = dlg->m_filePath;
    EXPECT_EQ(file.rfind(home / "Velmora/TRL-260/", 0), 0u) << file;
    const std::string record = ReadFileBytes(file);
    EXPECT_EQ(record.substr(17), ",12.345,0.012,OK\r\n");
    EXPECT_EQ(dlg->m_editLog->toPlainText().toStdString(),
              record.substr(0, record.size() - 2) + "\n");
}

TEST_F(WindowTest, AFailingPortChoiceIsWrittenOnlyAtClose) {
    PtyPort pty(home / "config", 1);
    ::symlink("/dev/no-such-adapter", (home / "config/tallyport/ports/COM5").c_str());
    auto dlg = Start();
    ASSERT_TRUE(dlg);
    dlg->m_cbPort->setCurrentIndex(4);
    dlg->OnSelchangePort();
    EXPECT_EQ(boxes.texts, std::vector<std::string>{"ポートが開けません"});
    EXPECT_EQ(Setting("COM No"), std::nullopt);
    EXPECT_EQ(dlg->m_cbPort->currentText(), "COM05");

    dlg->close();
    EXPECT_EQ(Setting("COM No"), "5");
}

TEST_F(WindowTest, AModelChoiceIsWrittenAtOnceEvenWhenThePortFails) {
    std::filesystem::create_directories(home / "config/tallyport/ports");
    ::symlink("/dev/no-such-adapter", (home / "config/tallyport/ports/COM1").c_str());
    auto dlg = Start();  // the port message at start
    ASSERT_TRUE(dlg);
    EXPECT_EQ(boxes.texts, std::vector<std::string>{"ポートが開けません"});
    dlg->m_cbModel->setCurrentIndex(3);
    dlg->OnSelchangeModel();
    EXPECT_EQ(Setting("MODEL No"), "3");
    EXPECT_EQ(boxes.texts.size(), 2u);
}

TEST_F(WindowTest, ClosingWritesWhatTheModeAllows) {
    PtyPort pty(home / "config", 1);
    {
        auto dlg = Start();
        dlg->move(300, 120);
        QTest::qWait(20);
        dlg->close();
    }
    EXPECT_EQ(Settings(),
              "[COM No]\nDISP1=1\n[MODEL No]\nDISP1=0\n[DISP X]\nDISP1=300\n[DISP Y]\nDISP1=120\n"
              "[DISP MODE]\nDISP1=0\n");
    {
        auto dlg = Start();
        EXPECT_EQ(dlg->frameGeometry().topLeft(), QPoint(300, 120));
        dlg->showMaximized();
        ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->m_dispMode[0] == 2; }));
        dlg->move(5, 5);
        dlg->close();
    }
    EXPECT_EQ(Setting("DISP MODE"), "2");
    EXPECT_EQ(Setting("DISP X"), "300");
    {
        auto dlg = Start();
        EXPECT_TRUE(dlg->isMaximized());
        dlg->showMinimized();
        ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->m_dispMode[0] == 1; }));
        dlg->close();
    }
    EXPECT_EQ(Setting("DISP MODE"), "1");
    EXPECT_EQ(Setting("DISP Y"), "120");
    {
        auto dlg = Start();  // minimised comes back as a normal window
        EXPECT_FALSE(dlg->isMinimized());
        EXPECT_EQ(dlg->frameGeometry(), QRect(300, 120, 635, 370));
        dlg->close();
    }
    EXPECT_EQ(Setting("DISP MODE"), "0");
}

TEST_F(WindowTest, EnterAndEscOnTheListsEndWithoutWritingThePaneKeepsEnter) {
    PtyPort pty(home / "config", 1);
    struct Case {
        const char* control;
        Qt::Key key;
        bool ends;
    };
    for (const Case& c : {Case{"port", Qt::Key_Escape, true}, Case{"port", Qt::Key_Return, true},
                          Case{"model", Qt::Key_Enter, true}, Case{"log", Qt::Key_Return, false},
                          Case{"log", Qt::Key_Enter, false}}) {
        auto dlg = Start();
        QWidget* control = dlg->findChild<QWidget*>(c.control);
        control->setFocus();
        QTest::keyClick(control, c.key);
        EXPECT_EQ(dlg->isVisible(), !c.ends) << c.control << " " << c.key;
        EXPECT_EQ(Settings(), "");
    }
}

TEST_F(WindowTest, TheListsDropSevenRowsWithAScrollBar) {
    PtyPort pty(home / "config", 1);
    auto dlg = Start();
    for (QComboBox* list : {dlg->m_cbPort, dlg->m_cbModel}) {
        list->showPopup();
        QAbstractItemView* rows = list->view();
        ASSERT_TRUE(QTest::qWaitFor([&] { return rows->isVisible(); }));
        EXPECT_EQ(rows->viewport()->height() / rows->sizeHintForRow(0), 7)
            << list->objectName().toStdString();
        EXPECT_TRUE(rows->verticalScrollBar()->isVisible()) << list->objectName().toStdString();
        list->hidePopup();
    }
}

TEST_F(WindowTest, MaximiseAndRestoreLayouts) {
    WriteSettings("[DISP X]\nDISP1=40\n[DISP Y]\nDISP1=30\n");
    PtyPort pty(home / "config", 1);
    auto dlg = Start();
    dlg->move(200, 200);  // moved by hand: a restore still goes to the stored place
    dlg->showMaximized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->frameGeometry().width() > 635; }));
    const QRect outer = dlg->frameGeometry();
    EXPECT_EQ(dlg->m_editLog->geometry(), QRect(10, 50, outer.width() - 24, outer.height() - 90));
    dlg->showNormal();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg->isMaximized() && !dlg->IsSettling(); }));
    EXPECT_EQ(dlg->frameGeometry(), QRect(40, 30, 635, 370));
    EXPECT_EQ(dlg->m_editLog->geometry(), QRect(10, 50, 611, 280));
}

// A window manager may resize a window it is maximising before it says so;
// only a size that stays in normal mode is undone.
TEST_F(WindowTest, ANormalSizeIsKeptButAMaximiseTakesEffect) {
    WriteSettings("[DISP X]\nDISP1=40\n[DISP Y]\nDISP1=30\n");
    PtyPort pty(home / "config", 1);
    auto dlg = Start();
    dlg->resize(760, 460);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->frameGeometry() == QRect(40, 30, 635, 370); }));
    EXPECT_EQ(dlg->m_editLog->geometry(), QRect(10, 50, 611, 280));
    EXPECT_EQ(dlg->m_dispMode[0], 0);

    dlg->resize(1000, 700);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->size() == QSize(1000, 700); }));
    EXPECT_TRUE(dlg->IsSettling());
    dlg->setWindowState(Qt::WindowMaximized);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg->IsSettling() && dlg->isMaximized(); }));
    EXPECT_EQ(dlg->m_dispMode[0], 2);
    EXPECT_GT(dlg->frameGeometry().width(), 1000);
}

// Client areas that window managers leave: the pane keeps its place and is
// shortened where the frame takes more than the layout assumes.
TEST(WindowLayout, ThePaneFitsTheClientArea) {
    struct Case {
        unsigned type;
        QSize outer, client;
        QRect pane;
    } cases[] = {
        {0, {635, 370}, {635, 370}, {10, 50, 611, 280}},  // no frame
        {0, {635, 370}, {633, 345}, {10, 50, 611, 280}},  // a 20-pixel title bar, thin borders
        {0, {635, 370}, {625, 323}, {10, 50, 611, 273}},  // a 42-pixel title bar, 5-pixel borders
        {0, {635, 370}, {635, 329}, {10, 50, 611, 279}},  // a 41-pixel title bar, no borders
        {2, {1280, 1024}, {1280, 1005}, {10, 50, 1256, 934}},  // borders dropped when maximised
        {2, {1280, 1024}, {1270, 977}, {10, 50, 1256, 927}},   // borders kept when maximised
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CKorvalDlg::PaneRect(c.type, c.outer, c.client), c.pane) << c.client.height();
    }
}

TEST(AboutBox, ClosesButNeitherMinimisesNorMaximisesAndItsTextsFit) {
    CAboutDlg about;
    const Qt::WindowFlags flags = about.windowFlags();
    EXPECT_TRUE(flags & Qt::CustomizeWindowHint);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(about.minimumSize(), about.maximumSize());
    EXPECT_EQ(about.size(), Du(0, 0, 235, 55).size());
    const struct {
        const char* name;
        QRect place;
    } texts[] = {{"version", Du(40, 10, 119, 8)}, {"note", Du(40, 25, 119, 8)}};
    for (const auto& text : texts) {
        const auto* label = about.findChild<QLabel*>(text.name);
        ASSERT_NE(label, nullptr) << text.name;
        EXPECT_EQ(label->geometry(), text.place) << text.name;
        const QFontMetrics metrics = label->fontMetrics();
        EXPECT_LE(metrics.horizontalAdvance(label->text()), text.place.width()) << text.name;
        EXPECT_LE(metrics.height(), text.place.height()) << text.name;
    }
}

TEST_F(WindowTest, OutOfRangeValuesLeaveTheListsEmpty) {
    WriteSettings("[COM No]\nDISP1=120\n[MODEL No]\nDISP1=12\n");
    auto dlg = Start();
    EXPECT_EQ(dlg->m_cbPort->currentIndex(), -1);
    EXPECT_EQ(dlg->m_cbModel->currentIndex(), -1);
    EXPECT_EQ(dlg->m_modelNo[0], 12);
}

TEST_F(WindowTest, ATenthCopyIsRefused) {
    // Nine stations already run, each in its own process.
    std::vector<pid_t> holders;
    for (int i = 0; i < 9; ++i) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            const auto claim = platform::ClaimLowestSlot(home / "tallyport", "korvalmx", 9);
            const char slot = static_cast<char>(claim.slot);
            if (write(ready[1], &slot, 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        char slot;
        ASSERT_EQ(read(ready[0], &slot, 1), 1);
        EXPECT_EQ(slot, i);
        close(ready[0]);
        close(ready[1]);
        holders.push_back(pid);
    }
    PtyPort pty(home / "config", 1);
    CKorvalDlg dlg;
    EXPECT_FALSE(dlg.OnInitDialog());
    EXPECT_EQ(boxes.texts, std::vector<std::string>{"これ以上プログラムは開けません"});
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(g_hComm, -1);
    EXPECT_EQ(Settings(), "");
    for (pid_t pid : holders) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

TEST_F(WindowTest, FileErrorsShowOneBoxAtATime) {
    PtyPort pty(home / "config", 1);
    auto dlg = Start();
    dlg->ReportFileError("/x/a", "open: Permission denied");
    dlg->ReportFileError("/x/a", "open: Permission denied");
    QTest::qWait(100);
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_NE(boxes.texts[0].find("/x/a"), std::string::npos);
    dlg->ReportFileError("/x/b", "open: Permission denied");
    QTest::qWait(100);
    EXPECT_EQ(boxes.texts.size(), 2u);
}

TEST_F(WindowTest, TheHiddenTestCommandShowsTheReply) {
    PtyPort pty(home / "config", 1);
    auto dlg = Start();
    EXPECT_FALSE(dlg->findChild<QWidget*>("sendTest")->isVisible());
    pty.Send("OK");
    QTest::qWait(20);
    dlg->OnSendTest();
    EXPECT_EQ(pty.Receive(4, std::chrono::seconds(2)), "1234");
}

TEST_F(WindowTest, SleepsUntilBytesArriveAndKeepsUpWithABurst) {
    WriteSettings("[MODEL No]\nDISP1=2\n");
    PtyPort pty(home / "config", 1);
    auto dlg = Start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->IsSleeping() && dlg->IsWatchingPort(); }));

    std::string burst;
    for (int i = 0; i < 3000; ++i) burst += std::to_string(i) + ",0.012,OK\r\n";
    std::thread writer([&] { pty.Send(burst); });
    const bool shown =
        RunUntil([&] { return dlg->m_editLog->toPlainText().endsWith("2999,0.012,OK\n"); });
    writer.join();
    ASSERT_TRUE(shown) << ReadFileBytes(dlg->m_filePath).size() << " bytes filed";
    // Every record, in order, byte for byte: its timestamp and the line.
    const std::string filed = ReadFileBytes(dlg->m_filePath);
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        expected += filed.substr(expected.size(), 18) + std::to_string(i) + ",0.012,OK\r\n";
    }
    EXPECT_TRUE(filed == expected) << "filed " << filed.size() << " bytes";
    EXPECT_EQ(dlg->m_editLog->document()->blockCount(), 3001);
    EXPECT_TRUE(QTest::qWaitFor([&] { return dlg->IsSleeping() && dlg->IsWatchingPort(); }));
}

TEST_F(WindowTest, ACaptureStillEndsAfterItsIdleSecond) {
    WriteSettings("[MODEL No]\nDISP1=9\n");
    PtyPort pty(home / "config", 1);
    auto dlg = Start();
    pty.Send("wdata\r\n1\r\n2\r\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->m_captureState == 4; }));
    EXPECT_FALSE(dlg->IsSleeping());  // timer 2 counts while the capture runs
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->m_captureState == 0; }, 5000));
    EXPECT_EQ(ReadFileBytes(dlg->m_filePath), "1\r\n2\r\n");
    EXPECT_TRUE(QTest::qWaitFor([&] { return dlg->IsSleeping() && dlg->IsWatchingPort(); }));
}

TEST_F(WindowTest, AHungUpPortLeavesTheStationQuiet) {
    PtyPort pty(home / "config", 1);
    auto dlg = Start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->IsWatchingPort(); }));
    pty.Hangup();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->IsSleeping() && !dlg->IsWatchingPort(); }));
    QTest::qWait(50);
    EXPECT_TRUE(dlg->IsSleeping());
    EXPECT_FALSE(dlg->IsWatchingPort());
}

TEST(LogPane, AppendsAndScrollsTheLastLineToTheTop) {
    LogPane pane;
    pane.resize(300, 120);
    pane.show();
    pane.AppendText("first\r\n");
    EXPECT_EQ(pane.verticalScrollBar()->value(), 0);
    for (int i = 0; i < 30; ++i) pane.AppendText(QString("line %1\r\n").arg(i));
    // With no more text below, the view stops at the end.
    EXPECT_EQ(pane.verticalScrollBar()->value(), pane.verticalScrollBar()->maximum());
    // Otherwise the empty line where the text began (line 31) comes to the top.
    QString block;
    for (int i = 0; i < 20; ++i) block += QString("more %1\r\n").arg(i);
    pane.AppendText(block);
    EXPECT_EQ(pane.verticalScrollBar()->value(), 31);
    pane.AppendText("no end");
    pane.AppendText(" runs on\r\n");
    EXPECT_TRUE(pane.toPlainText().endsWith("more 19\nno end runs on\n"));
    // A long record wraps and counts as several lines.
    pane.AppendText(QString(400, 'x') + "\r\n");
    const int before = pane.verticalScrollBar()->value();
    pane.AppendText("next\r\n");
    EXPECT_GT(pane.verticalScrollBar()->value(), before + 2);
}

TEST(LogPane, KeepsTheNewestTenThousandLines) {
    LogPane pane;
    for (int i = 0; i < LogPane::kMaxLines + 50; ++i) pane.AppendText(QString("%1\r\n").arg(i));
    EXPECT_LE(pane.document()->blockCount(), LogPane::kMaxLines);
    EXPECT_TRUE(pane.toPlainText().startsWith(QString("%1\n").arg(51)));
}

TEST(Program, ASignalClosesTheWindowAndKeepsTheSettings) {
    TempDir home;
    PtyPort pty(home / "config", 1);
    QProcess station;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(home.path()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString(home / "config"));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(home.path()));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    station.setProcessEnvironment(env);
    station.start(TALLYPORT_BINARY, {});
    ASSERT_TRUE(station.waitForStarted());
    // Lines sent before the station has opened its port are dropped.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            pty.Send("1\r\n");
            return !testing::ListFiles(home / "Velmora").empty();
        },
        10000));
    kill(static_cast<pid_t>(station.processId()), SIGTERM);
    ASSERT_TRUE(station.waitForFinished(10000));
    EXPECT_EQ(station.exitCode(), 0);
    const std::string ini = ReadFileBytes(home / "config/tallyport/KORVAL.ini");
    EXPECT_EQ(platform::FindProfileValue(ini, "COM No", "DISP1"), "1");
    EXPECT_EQ(platform::FindProfileValue(ini, "DISP MODE", "DISP1"), "0");
}

}  // namespace
}  // namespace tallyport

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
