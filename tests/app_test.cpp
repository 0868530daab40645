// The station window, offscreen: real widgets, real ptys, real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHelpEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/about_dlg.h"
#include "app/choice_list.h"
#include "app/dialog_units.h"
#include "app/display_check.h"
#include "app/korval_dlg.h"
#include "app/log_pane.h"
#include "app/ports_dlg.h"
#include "app/screen_place.h"
#include "app/strings.h"
#include "platform/profile.h"
#include "platform/slots.h"
#include "serial/serial.h"
#include "tallyport/version.h"
#include "tests/support/pty.h"
#include "tests/support/test_support.h"
#include "tests/support/tmpfs.h"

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
                details.push_back(box->informativeText().toStdString());
                box->done(QMessageBox::Ok);
            }
        });
        timer_.start();
    }
    // From now on boxes wait for someone else.
    void Stop() { timer_.stop(); }
    std::vector<std::string> texts;
    std::vector<std::string> details;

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

// Nine stations already running, each in its own process holding its slot,
// the lowest first; they end with the holder.
class SlotHolders {
public:
    explicit SlotHolders(const std::string& slotDir) {
        for (int i = 0; i < kSlotCount; ++i) {
            int ready[2];
            if (pipe(ready) != 0) throw std::runtime_error("pipe");
            const pid_t pid = fork();
            if (pid == 0) {
                const auto claim = platform::ClaimLowestSlot(slotDir, "korvalmx", kSlotCount);
                const char slot = static_cast<char>(claim.slot);
                if (write(ready[1], &slot, 1) != 1) _exit(1);
                pause();
                _exit(0);
            }
            char slot = -1;
            if (read(ready[0], &slot, 1) != 1) slot = -1;
            EXPECT_EQ(slot, i);
            close(ready[0]);
            close(ready[1]);
            pids_.push_back(pid);
        }
    }
    ~SlotHolders() {
        for (pid_t pid : pids_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

private:
    std::vector<pid_t> pids_;
};

// A user's home in a temporary folder: data root, settings and slot markers.
class WindowTest : public ::testing::Test {
protected:
    TempDir home;
    ScopedEnv homeEnv{"HOME", home.path()};
    ScopedEnv configEnv{"XDG_CONFIG_HOME", home / "config"};
    ScopedEnv runtimeEnv{"XDG_RUNTIME_DIR", home.path()};
    BoxAnswerer boxes;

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
        void operator()(CKorvalDlg* dlg) const { delete dlg; }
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
    EXPECT_EQ(dlg->station().Slot(), 0);
    EXPECT_EQ(dlg->cbPort_->currentText(), "COM01");
    EXPECT_EQ(dlg->cbPort_->count(), 99);
    EXPECT_EQ(dlg->cbPort_->itemText(98), "COM99");
    EXPECT_EQ(dlg->cbModel_->currentText(), " 1:TRV-410");
    EXPECT_EQ(dlg->cbModel_->itemText(9), "10:VK-6840");
    EXPECT_EQ(dlg->frameGeometry(), QRect(0, 0, 635, 370));
    EXPECT_EQ(dlg->editLog_->geometry(), QRect(10, 50, 611, 280));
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
        [&] { return dlg->editLog_->toPlainText().contains("12.345,0.012,OK"); }, 5000));
    const std::string file = dlg->station().CurrentFile();
    EXPECT_EQ(file.rfind(home / "Velmora/TRL-260/", 0), 0u) << file;
    const std::string record = ReadFileBytes(file);
    EXPECT_EQ(record.substr(17), ",12.345,0.012,OK\r\n");
    EXPECT_EQ(dlg->editLog_->toPlainText().toStdString(),
              record.substr(0, record.size() - 2) + "\n");
}

TEST_F(WindowTest, AFailingPortChoiceIsWrittenOnlyAtClose) {
    PtyPort pty(home / "config", 1);
    ::symlink("/dev/no-such-adapter", (home / "config/tallyport/ports/COM5").c_str());
    auto dlg = Start();
    ASSERT_TRUE(dlg);
    dlg->cbPort_->setCurrentIndex(4);
    dlg->OnSelchangePort();
    EXPECT_EQ(boxes.texts, std::vector<std::string>{"ポートが開けません"});
    EXPECT_EQ(boxes.details,
              std::vector<std::string>{"/dev/no-such-adapter: No such file or directory"});
    EXPECT_EQ(Setting("COM No"), std::nullopt);
    EXPECT_EQ(dlg->cbPort_->currentText(), "COM05");

    dlg->close();
    EXPECT_EQ(Setting("COM No"), "5");
}

TEST_F(WindowTest, AModelChoiceIsWrittenAtOnceEvenWhenThePortFails) {
    std::filesystem::create_directories(home / "config/tallyport/ports");
    ::symlink("/dev/no-such-adapter", (home / "config/tallyport/ports/COM1").c_str());
    auto dlg = Start();  // the port message at start
    ASSERT_TRUE(dlg);
    EXPECT_EQ(boxes.texts, std::vector<std::string>{"ポートが開けません"});
    dlg->cbModel_->setCurrentIndex(3);
    dlg->OnSelchangeModel();
    EXPECT_EQ(Setting("MODEL No"), "3");
    EXPECT_EQ(boxes.texts.size(), 2u);
}

TEST_F(WindowTest, ClosingWritesWhatTheModeAllows) {
    PtyPort pty(home / "config", 1);
    {
        auto dlg = Start();
        dlg->move(300, 120);
        ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->pos() == QPoint(300, 120); }));
        dlg->close();
    }
    EXPECT_EQ(Settings(),
              "[COM No]\nDISP1=1\n[MODEL No]\nDISP1=0\n[DISP X]\nDISP1=300\n[DISP Y]\nDISP1=120\n"
              "[DISP MODE]\nDISP1=0\n");
    {
        auto dlg = Start();
        EXPECT_EQ(dlg->frameGeometry().topLeft(), QPoint(300, 120));
        dlg->showMaximized();
        ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<int>(dlg->Mode()) == 2; }));
        dlg->move(5, 5);
        dlg->close();
    }
    EXPECT_EQ(Setting("DISP MODE"), "2");
    EXPECT_EQ(Setting("DISP X"), "300");
    {
        auto dlg = Start();
        EXPECT_TRUE(dlg->isMaximized());
        dlg->showMinimized();
        ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<int>(dlg->Mode()) == 1; }));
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
    for (QComboBox* list : {dlg->cbPort_, dlg->cbModel_}) {
        list->showPopup();
        QAbstractItemView* rows = list->view();
        ASSERT_TRUE(QTest::qWaitFor([&] { return rows->isVisible(); }));
        EXPECT_EQ(rows->viewport()->height() / rows->sizeHintForRow(0), 7)
            << list->objectName().toStdString();
        EXPECT_TRUE(rows->verticalScrollBar()->isVisible()) << list->objectName().toStdString();
        list->hidePopup();
    }
}

// Stepping through the port list with the keys opens none of the ports on
// the way: only the one the operator rests on, takes with Enter, or picks
// from the dropped-down list. COM02 to COM06 cannot be opened; each would
// bring its own box.
TEST_F(WindowTest, StepsThroughThePortsOpenOnlyTheOneChosen) {
    PtyPort pty(home / "config", 1);
    for (int n = 2; n <= 6; ++n) {
        const std::string link = home / ("config/tallyport/ports/COM" + std::to_string(n));
        ::symlink(("/dev/no-such-adapter-" + std::to_string(n)).c_str(), link.c_str());
    }
    struct Case {
        const char* how;
        std::vector<Qt::Key> keys;  // on the closed list
        bool dropDown;              // then Down and Enter in the dropped-down list
        int port;                   // the port open in the end, or to be
        bool boxAtOnce;             // before any rest
    } cases[] = {
        {"rested on",
         {Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Down},
         false,
         6,
         false},
        {"taken with Enter",
         {Qt::Key_Down, Qt::Key_Down, Qt::Key_Down, Qt::Key_Return},
         false,
         4,
         true},
        {"stepped back", {Qt::Key_Down, Qt::Key_Down, Qt::Key_Up, Qt::Key_Up}, false, 1, false},
        {"picked after steps", {Qt::Key_Down, Qt::Key_Down}, true, 4, true},
    };
    for (const Case& c : cases) {
        boxes.texts.clear();
        auto dlg = Start();
        auto* ports = qobject_cast<ChoiceList*>(dlg->cbPort_);
        ASSERT_NE(ports, nullptr);
        EXPECT_TRUE(ports->hasFocus()) << c.how;
        for (Qt::Key key : c.keys) QTest::keyClick(ports, key);
        if (c.dropDown) {
            ports->showPopup();
            ASSERT_TRUE(QTest::qWaitFor([&] { return ports->view()->isVisible(); })) << c.how;
            QTest::keyClick(ports->view(), Qt::Key_Down);
            QTest::keyClick(ports->view(), Qt::Key_Return);
        }
        EXPECT_EQ(boxes.texts.size(), c.boxAtOnce ? 1u : 0u) << c.how;
        EXPECT_TRUE(dlg->isVisible()) << c.how;
        EXPECT_EQ(dlg->cbPort_->currentIndex() + 1, c.port) << c.how;
        ASSERT_TRUE(RunUntil([&] { return !ports->IsChoicePending(); })) << c.how;
        EXPECT_EQ(boxes.texts.size(), c.port == 1 ? 0u : 1u) << c.how;
        EXPECT_EQ(dlg->station().Port(), c.port) << c.how;
        if (c.port != 1) {
            EXPECT_EQ(boxes.details.back(), "/dev/no-such-adapter-" + std::to_string(c.port) +
                                                ": No such file or directory")
                << c.how;
        }
        EXPECT_EQ(dlg->station().PortLost(), c.port != 1) << c.how;
    }
}

// The model list waits for its choice in the same way: the port is reopened
// once, for the model the steps ended on.
TEST_F(WindowTest, StepsThroughTheModelsTakeTheOneRestedOn) {
    PtyPort pty(home / "config", 1);
    auto dlg = Start();
    auto* models = qobject_cast<ChoiceList*>(dlg->cbModel_);
    ASSERT_NE(models, nullptr);
    models->setFocus();
    for (int i = 0; i < 3; ++i) QTest::keyClick(models, Qt::Key_Down);
    EXPECT_EQ(dlg->station().Model(), 0);
    EXPECT_EQ(Setting("MODEL No"), std::nullopt);
    ASSERT_TRUE(RunUntil([&] { return !models->IsChoicePending(); }));
    EXPECT_EQ(dlg->station().Model(), 3);
    EXPECT_EQ(Setting("MODEL No"), "3");
    EXPECT_TRUE(boxes.texts.empty());
}

// Where the keyboard focus is shows from the start, on the port list, and
// in the pane once it has it: each is drawn differently with the focus
// than without.
TEST_F(WindowTest, TheFocusIsVisibleOnTheListAndInThePane) {
    PtyPort pty(home / "config", 1);
    const int flash = QApplication::cursorFlashTime();
    QApplication::setCursorFlashTime(0);  // a caret that stays drawn
    auto dlg = Start();
    for (QWidget* control :
         {static_cast<QWidget*>(dlg->cbPort_), static_cast<QWidget*>(dlg->editLog_)}) {
        if (control != dlg->cbPort_) control->setFocus();
        ASSERT_TRUE(QTest::qWaitFor([&] { return control->hasFocus(); }));
        const QImage focused = control->grab().toImage();
        dlg->cbModel_->setFocus();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !control->hasFocus(); }));
        EXPECT_NE(control->grab().toImage(), focused) << control->objectName().toStdString();
    }
    QApplication::setCursorFlashTime(flash);
}

// What a screen reader finds in the window: the two lists and the pane,
// named and described in the window's language, and no hidden test button.
TEST_F(WindowTest, AScreenReaderFindsTheListsAndThePaneByNameAndNoHiddenButton) {
    PtyPort pty(home / "config", 1);
    auto dlg = Start();
    std::map<std::string, std::string> described;
    std::vector<std::string> texts;
    std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* node) {
        if (node == nullptr) return;
        const std::string name = node->text(QAccessible::Name).toStdString();
        texts.push_back(name);
        texts.push_back(node->text(QAccessible::Value).toStdString());
        if (!name.empty()) described[name] = node->text(QAccessible::Description).toStdString();
        for (int i = 0; i < node->childCount(); ++i) walk(node->child(i));
    };
    QAccessibleInterface* window = QAccessible::queryAccessibleInterface(dlg.get());
    ASSERT_NE(window, nullptr);
    walk(window);
    for (const char* name : {"ポート", "計測器の機種", "記録"}) {
        ASSERT_TRUE(described.count(name)) << name << " among " << ::testing::PrintToString(texts);
        EXPECT_FALSE(described[name].empty()) << name;
    }
    EXPECT_EQ(QAccessible::queryAccessibleInterface(dlg->cbPort_)->text(QAccessible::Name),
              "ポート");
    EXPECT_EQ(QAccessible::queryAccessibleInterface(dlg->editLog_)->role(),
              QAccessible::EditableText);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Button1"), 0);
}

// The entries of the menu that `open` brings up, without their shortcuts;
// the menu is closed again.
std::vector<std::string> MenuEntries(const std::function<void()>& open) {
    std::vector<std::string> entries;
    QTimer look;
    look.setInterval(5);
    QObject::connect(&look, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu == nullptr) return;
        for (const QAction* a : menu->actions()) {
            if (!a->isSeparator()) entries.push_back(a->text().section('\t', 0, 0).toStdString());
        }
        menu->close();
    });
    look.start();
    open();
    return entries;
}

// Both context menus speak the window's language, the toolkit's own
// entries of the pane's menu too.
TEST_F(WindowTest, TheContextMenusAreInJapanese) {
    PtyPort pty(home / "config", 1);
    auto dlg = Start();
    const std::string about = AboutMenuText().toStdString();
    const QPoint at(300, 20);
    EXPECT_EQ(MenuEntries([&] {
                  QContextMenuEvent event(QContextMenuEvent::Mouse, at, dlg->mapToGlobal(at));
                  QApplication::sendEvent(dlg.get(), &event);
              }),
              (std::vector<std::string>{"元のサイズに戻す(&R)", "最小化(&N)", "最大化(&X)",
                                        "閉じる(&C)", PortsMenuText().toStdString(), about}));
    QWidget* text = dlg->editLog_->viewport();
    EXPECT_EQ(MenuEntries([&] {
                  QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5),
                                          text->mapToGlobal(QPoint(5, 5)));
                  QApplication::sendEvent(text, &event);
              }),
              (std::vector<std::string>{"コピー(&C)", "すべて選択(&A)", about}));
}

TEST_F(WindowTest, MaximiseAndRestoreLayouts) {
    WriteSettings("[DISP X]\nDISP1=40\n[DISP Y]\nDISP1=30\n");
    PtyPort pty(home / "config", 1);
    auto dlg = Start();
    dlg->move(200, 200);  // moved by hand: a restore still goes to the stored place
    dlg->showMaximized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->frameGeometry().width() > 635; }));
    const QRect outer = dlg->frameGeometry();
    EXPECT_EQ(dlg->editLog_->geometry(), QRect(10, 50, outer.width() - 24, outer.height() - 90));
    dlg->showNormal();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg->isMaximized() && !dlg->IsSettling(); }));
    EXPECT_EQ(dlg->frameGeometry(), QRect(40, 30, 635, 370));
    EXPECT_EQ(dlg->editLog_->geometry(), QRect(10, 50, 611, 280));
}

// A window manager may resize a window it is maximising before it says so;
// only a size that stays in normal mode is undone.
TEST_F(WindowTest, ANormalSizeIsKeptButAMaximiseTakesEffect) {
    WriteSettings("[DISP X]\nDISP1=40\n[DISP Y]\nDISP1=30\n");
    PtyPort pty(home / "config", 1);
    auto dlg = Start();
    dlg->resize(760, 460);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->frameGeometry() == QRect(40, 30, 635, 370); }));
    EXPECT_EQ(dlg->editLog_->geometry(), QRect(10, 50, 611, 280));
    EXPECT_EQ(static_cast<int>(dlg->Mode()), 0);

    dlg->resize(1000, 700);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->size() == QSize(1000, 700); }));
    EXPECT_TRUE(dlg->IsSettling());
    dlg->setWindowState(Qt::WindowMaximized);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg->IsSettling() && dlg->isMaximized(); }));
    EXPECT_EQ(static_cast<int>(dlg->Mode()), 2);
    EXPECT_GT(dlg->frameGeometry().width(), 1000);
}

// Client areas that window managers leave: the pane keeps its place and is
// shortened where the frame takes more than the layout assumes.
// Under a real X server with no window manager (tests/e2e/no_manager.sh):
// a minimise that nobody carries out leaves the window on the screen, so
// the station goes on as a normal window: its pane is drawn and a close
// keeps it as one.
class NoManager : public WindowTest {
protected:
    void SetUp() override {
        if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X server";
    }
};

TEST_F(NoManager, AnIgnoredMinimiseLeavesANormalWindowWithItsPaneDrawn) {
    WriteSettings("[DISP X]\nDISP1=40\n[DISP Y]\nDISP1=30\n");
    PtyPort pty(home / "config", 1);
    auto dlg = Start();
    ASSERT_TRUE(dlg);
    dlg->showMinimized();
    EXPECT_TRUE(dlg->isMinimized());
    ASSERT_TRUE(RunUntil([&] { return !dlg->isMinimized(); }));
    EXPECT_EQ(static_cast<int>(dlg->Mode()), 0);
    pty.Send("1.5,OK\r\n");
    EXPECT_TRUE(RunUntil([&] { return dlg->editLog_->toPlainText().contains("1.5,OK"); }));
    dlg->close();
    EXPECT_EQ(Setting("DISP MODE"), "0");
    EXPECT_EQ(Setting("DISP X"), "40");
}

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
        EXPECT_EQ(CKorvalDlg::PaneRect(static_cast<WindowMode>(c.type), c.outer, c.client), c.pane)
            << c.client.height();
    }
}

// Two screens side by side, the right one scaled twice: a stored place in
// the screens' own pixels lands on the screen it names, and one on no
// screen comes back wholly onto the nearest.
TEST(ScreenPlace, StoredPlacesLandOnTheScreenTheyName) {
    const std::vector<ScreenArea> screens = {{QRect(0, 0, 1280, 1024), 1},
                                             {QRect(1280, 0, 960, 540), 2}};
    const struct {
        QPoint device, logical;
    } places[] = {
        {{300, 200}, {300, 200}},    // the unscaled screen
        {{1880, 400}, {1580, 200}},  // 600, 400 into the scaled one
        {{1282, 2}, {1281, 1}},      // a scaled pixel from its corner
    };
    for (const auto& p : places) {
        EXPECT_EQ(DeviceToLogical(p.device, screens), p.logical) << p.device.x();
        EXPECT_EQ(LogicalToDevice(p.logical, screens), p.device) << p.device.x();
    }
    const QSize size(635, 370);
    const struct {
        QPoint at, onScreen;
    } frames[] = {
        {{300, 200}, {300, 200}},     // seen: left alone
        {{-300, 200}, {-300, 200}},   // half off the left edge, its title bar in reach
        {{0, 0}, {0, 0}},             // the corner
        {{5000, 3000}, {1605, 170}},  // far right and below: the scaled screen's corner
        {{-2000, 500}, {0, 500}},     // far left
        {{400, -369}, {400, 0}},      // only the bottom edge showed
        {{1270, 100}, {1270, 100}},   // across both screens
    };
    for (const auto& f : frames) {
        EXPECT_EQ(OntoScreen(QRect(f.at, size), screens), f.onScreen)
            << f.at.x() << "," << f.at.y();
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
    // The same version as --version and the package give.
    EXPECT_EQ(about.findChild<QLabel*>("version")->text(),
              QStringLiteral("Tallyport Version ") + QLatin1String(tallyport::kVersion));
    for (const auto& text : texts) {
        const auto* label = about.findChild<QLabel*>(text.name);
        ASSERT_NE(label, nullptr) << text.name;
        EXPECT_EQ(label->geometry(), text.place) << text.name;
        const QFontMetrics metrics = label->fontMetrics();
        EXPECT_LE(metrics.horizontalAdvance(label->text()), text.place.width()) << text.name;
        EXPECT_LE(metrics.height(), text.place.height()) << text.name;
    }
}

// A port or model no list offers is the default; a place past what the
// toolkit can reach comes back as the file had it, not as the toolkit's
// limit, while the window has not been moved.
TEST_F(WindowTest, OutOfRangeValuesAreTheDefaultsAndFarPlacesComeBackAsTheyWere) {
    WriteSettings(
        "[COM No]\nDISP1=-2147483648\n[MODEL No]\nDISP1=2147483647\n[DISP X]\n"
        "DISP1=2147483647\n[DISP Y]\nDISP1=-2147483648\n");
    auto dlg = Start();
    ASSERT_TRUE(dlg);
    EXPECT_EQ(dlg->cbPort_->currentIndex(), 0);
    EXPECT_EQ(dlg->cbModel_->currentIndex(), 0);
    dlg->close();
    EXPECT_EQ(Setting("COM No"), "1");
    EXPECT_EQ(Setting("MODEL No"), "0");
    EXPECT_EQ(Setting("DISP X"), "2147483647");
    EXPECT_EQ(Setting("DISP Y"), "-2147483648");
}

// A slot folder that cannot be used says why in a box: a station started
// from a desktop menu has nobody reading stderr.
TEST_F(WindowTest, AnUnusableSlotFolderIsShownWithItsReason) {
    TempDir elsewhere;
    ::symlink(elsewhere.path().c_str(), (home / "tallyport").c_str());
    CKorvalDlg dlg;
    EXPECT_FALSE(dlg.OnInitDialog());
    EXPECT_EQ(boxes.texts, std::vector<std::string>{"インスタンススロットが使えません"});
    EXPECT_EQ(boxes.details, std::vector<std::string>{home / "tallyport: is a link"});
    EXPECT_EQ(dlg.ExitStatus(), 1);
    EXPECT_FALSE(dlg.isVisible());
}

TEST_F(WindowTest, ATenthCopyIsRefused) {
    const SlotHolders holders(home / "tallyport");
    PtyPort pty(home / "config", 1);
    CKorvalDlg dlg;
    EXPECT_FALSE(dlg.OnInitDialog());
    EXPECT_EQ(boxes.texts, std::vector<std::string>{"これ以上プログラムは開けません"});
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.station().Serial().ComDescriptor(), -1);
    EXPECT_EQ(Settings(), "");
}

TEST_F(WindowTest, FileErrorsShowOneBoxAtATime) {
    PtyPort pty(home / "config", 1);
    auto dlg = Start();
    const auto answered = [&](std::size_t count) {
        return QTest::qWaitFor([&] {
            return boxes.texts.size() >= count && QApplication::activeModalWidget() == nullptr;
        });
    };
    dlg->ReportFileError("/x/a", "open: Permission denied");
    dlg->ReportFileError("/x/a", "open: Permission denied");
    ASSERT_TRUE(answered(1));
    QCoreApplication::processEvents();  // a second box, had one been asked for
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_NE(boxes.texts[0].find("/x/a"), std::string::npos);
    dlg->ReportFileError("/x/b", "open: Permission denied");
    ASSERT_TRUE(answered(2));
    EXPECT_EQ(boxes.texts.size(), 2u);
}

TEST_F(WindowTest, TheHiddenTestCommandShowsTheReply) {
    PtyPort pty(home / "config", 1);
    auto dlg = Start();
    EXPECT_FALSE(dlg->findChild<QWidget*>("sendTest")->isVisible());
    // The pump runs only from the event loop, so the answer waits for the
    // command to take it.
    pty.Send("OK");
    ASSERT_TRUE(testing::WaitFor([&] { return dlg->station().BytesWaiting() == 2; },
                                 std::chrono::seconds(2)));
    dlg->OnSendTest();
    EXPECT_EQ(pty.Receive(4, std::chrono::seconds(2)), "1234");
    dlg->editLog_->Flush();
    EXPECT_TRUE(dlg->editLog_->toPlainText().endsWith("OK"));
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
        RunUntil([&] { return dlg->editLog_->toPlainText().endsWith("2999,0.012,OK\n"); });
    writer.join();
    ASSERT_TRUE(shown) << ReadFileBytes(dlg->station().CurrentFile()).size() << " bytes filed";
    // Every record, in order, byte for byte: its timestamp and the line.
    const std::string filed = ReadFileBytes(dlg->station().CurrentFile());
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        expected += filed.substr(expected.size(), 18) + std::to_string(i) + ",0.012,OK\r\n";
    }
    EXPECT_TRUE(filed == expected) << "filed " << filed.size() << " bytes";
    EXPECT_EQ(dlg->editLog_->document()->blockCount(), 3001);
    EXPECT_TRUE(QTest::qWaitFor([&] { return dlg->IsSleeping() && dlg->IsWatchingPort(); }));
}

TEST_F(WindowTest, ACaptureStillEndsAfterItsIdleSecond) {
    WriteSettings("[MODEL No]\nDISP1=9\n");
    PtyPort pty(home / "config", 1);
    auto dlg = Start();
    pty.Send("wdata\r\n1\r\n2\r\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return static_cast<int>(dlg->station().Capture()) == 4; }));
    EXPECT_FALSE(dlg->IsSleeping());  // timer 2 counts while the capture runs
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return static_cast<int>(dlg->station().Capture()) == 0; }, 5000));
    EXPECT_EQ(ReadFileBytes(dlg->station().CurrentFile()), "1\r\n2\r\n");
    EXPECT_TRUE(QTest::qWaitFor([&] { return dlg->IsSleeping() && dlg->IsWatchingPort(); }));
}

// The window drives the retries of records that wait for room, so they
// reach their file without any further input, and names at its end what
// still waits.
TEST_F(WindowTest, RecordsWaitingForRoomFollowOnTheirOwn) {
    testing::SmallTmpfs disk(256 << 10);
    if (!disk.mounted()) {
        GTEST_SKIP() << "a full disk needs a tmpfs of the test's own, and none can be mounted "
                        "here ("
                     << disk.error() << "); run as root, or where user namespaces are allowed";
    }
    ScopedEnv dataHome("HOME", disk.path());
    PtyPort pty(home / "config", 1);
    auto dlg = Start();
    ASSERT_TRUE(dlg);
    const std::string first = std::string(4094, '1') + "\r\n";  // fills its page
    pty.Send(first);
    ASSERT_TRUE(RunUntil([&] { return ReadFileBytes(dlg->station().CurrentFile()) == first; }));
    const std::string file = dlg->station().CurrentFile();
    const std::string filler = disk.FillUp();

    pty.Send("2.5\r\n3.5\r\n");
    ASSERT_TRUE(RunUntil([&] { return dlg->editLog_->toPlainText().endsWith("3.5\n"); }));
    ASSERT_TRUE(RunUntil([&] { return !boxes.texts.empty(); }));
    EXPECT_NE(boxes.texts[0].find("2 records wait in memory"), std::string::npos) << boxes.texts[0];
    EXPECT_EQ(ReadFileBytes(file), first);

    ASSERT_EQ(::unlink(filler.c_str()), 0);
    EXPECT_TRUE(RunUntil([&] { return ReadFileBytes(file) == first + "2.5\r\n3.5\r\n"; }));
    EXPECT_EQ(dlg->station().HeldRecordCount(), 0u);
    EXPECT_EQ(boxes.texts.size(), 1u);

    disk.FillUp();
    const std::string last = std::string(5000, '4') + "\r\n";  // more than the page has left
    pty.Send(last);
    ASSERT_TRUE(RunUntil([&] { return dlg->station().HeldRecordCount() == 1; }));
    ::testing::internal::CaptureStderr();
    dlg.reset();
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        "tallyport: 1 record still waits for room and is not in its file:\n" + file + ": " + last);
}

// The adapter pulled out: the title says so, no box appears, the station
// sleeps; plugged back in, the title is plain again and filing goes on.
TEST_F(WindowTest, AnUnpluggedPortShowsInTheTitleUntilItIsBack) {
    WriteSettings("[MODEL No]\nDISP1=2\n");
    auto pty = std::make_unique<PtyPort>(home / "config", 1);
    auto dlg = Start();
    pty->Send("1.5,OK\r\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->editLog_->toPlainText().contains("1.5,OK"); }));
    pty->Unplug();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return dlg->windowTitle() == QString::fromUtf8("Tallyport - COM01 切断"); }));
    EXPECT_TRUE(QTest::qWaitFor([&] { return dlg->IsSleeping(); }));
    EXPECT_FALSE(dlg->IsWatchingPort());

    pty.reset();
    pty = std::make_unique<PtyPort>(home / "config", 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->windowTitle() == "Tallyport"; }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->IsWatchingPort(); }));
    pty->Send("2.5,OK\r\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->editLog_->toPlainText().contains("2.5,OK"); }));
    const std::string filed = ReadFileBytes(dlg->station().CurrentFile());
    ASSERT_EQ(filed.size(), 52u) << filed;
    EXPECT_EQ(filed.substr(18, 8) + filed.substr(44), "1.5,OK\r\n2.5,OK\r\n") << filed;
    EXPECT_TRUE(boxes.texts.empty());
}

// A chosen port that is not there yet: its box once, then the title says
// it is missing until the adapter comes, and logging starts by itself.
TEST_F(WindowTest, AChosenPortThatIsNotThereStartsWhenPluggedIn) {
    WriteSettings("[MODEL No]\nDISP1=2\n");
    PtyPort first(home / "config", 1);
    ::symlink("/dev/no-such-adapter", (home / "config/tallyport/ports/COM5").c_str());
    auto dlg = Start();
    dlg->cbPort_->setCurrentIndex(4);
    dlg->OnSelchangePort();
    EXPECT_EQ(boxes.texts, std::vector<std::string>{"ポートが開けません"});
    EXPECT_EQ(dlg->windowTitle(), QString::fromUtf8("Tallyport - COM05 切断"));

    PtyPort adapter(home / "config", 5);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->windowTitle() == "Tallyport"; }, 5000));
    adapter.Send("3.5,OK\r\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->editLog_->toPlainText().contains("3.5,OK"); }));
    EXPECT_NE(dlg->station().CurrentFile().find("/COM_5/"), std::string::npos);
    EXPECT_EQ(boxes.texts.size(), 1u);
}

// Started before its adapter is plugged in, with nobody at the screen: the
// adapter comes while the start-up box is up, the port opens, the box goes
// by itself and lines are filed.
TEST_F(WindowTest, AnAdapterPluggedInDuringTheStartUpBoxLogsWithoutAClick) {
    boxes.Stop();
    WriteSettings("[MODEL No]\nDISP1=2\n");
    const std::string link = home / "config/tallyport/ports/COM1";
    std::filesystem::create_directories(home / "config/tallyport/ports");
    ::symlink("/dev/no-such-adapter", link.c_str());
    std::unique_ptr<PtyPort> adapter;
    QString boxText;
    QTimer plugIn;  // whoever plugs the adapter in once the box is up
    plugIn.setInterval(5);
    QObject::connect(&plugIn, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || adapter) return;
        boxText = box->text();
        std::filesystem::remove(link);
        adapter = std::make_unique<PtyPort>(home / "config", 1);
    });
    plugIn.start();
    bool clicked = false;
    QTimer giveUp;  // ends a test that would otherwise wait for ever
    giveUp.setSingleShot(true);
    QObject::connect(&giveUp, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            clicked = true;
            box->done(QMessageBox::Ok);
        }
    });
    giveUp.start(10000);

    Window dlg(new CKorvalDlg());
    ASSERT_TRUE(dlg->OnInitDialog());
    EXPECT_FALSE(clicked) << "the box waited for a click";
    EXPECT_EQ(boxText, QString::fromUtf8("ポートが開けません"));
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    ASSERT_TRUE(adapter);
    ASSERT_TRUE(adapter->AwaitOpened(std::chrono::seconds(10)));
    adapter->Send("1.5,OK\r\n");
    dlg->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg->editLog_->toPlainText().contains("1.5,OK"); }));
    EXPECT_EQ(ReadFileBytes(dlg->station().CurrentFile()).substr(17), ",1.5,OK\r\n");
    EXPECT_EQ(dlg->windowTitle(), "Tallyport");
}

// Each entry of the port list says which device it opens and whether it is
// there now, looked up again each time the list drops down.
TEST_F(WindowTest, EachPortEntrySaysWhichDeviceItOpens) {
    auto pty = std::make_unique<PtyPort>(home / "config", 1);
    ::symlink("/dev/no-such-adapter", (home / "config/tallyport/ports/COM2").c_str());
    auto dlg = Start();
    QComboBox* ports = dlg->cbPort_;
    auto tip = [&](int i) { return ports->itemData(i, Qt::ToolTipRole).toString().toStdString(); };
    ports->showPopup();
    EXPECT_EQ(tip(0), "COM01 → " + pty->slavePath() + "\n接続中");
    EXPECT_EQ(tip(1), "COM02 → /dev/no-such-adapter\n未接続");
    EXPECT_EQ(tip(2).rfind("COM03 → /dev/ttyS2\n", 0), 0u) << tip(2);
    EXPECT_EQ(ports->itemText(0), "COM01");
    ports->hidePopup();

    pty.reset();  // another device under the same link
    pty = std::make_unique<PtyPort>(home / "config", 1);
    QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), ports->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(ports, &help);
    EXPECT_EQ(ports->toolTip().toStdString(), "COM01 → " + pty->slavePath() + "\n接続中");
    EXPECT_EQ(tip(0), ports->toolTip().toStdString());
}

// Why the broker does not take the records shows under the port's own
// line in its tooltip, and the port's line stays as it was.
TEST_F(WindowTest, ABrokerThatCannotBeReachedIsNamedInThePortsTooltip) {
    WriteSettings("[BROKER]\nURL=mqtt://127.0.0.1:1\n");
    auto pty = std::make_unique<PtyPort>(home / "config", 1);
    auto dlg = Start();
    QComboBox* ports = dlg->cbPort_;
    const std::string device = "COM01 → " + pty->slavePath() + "\n接続中\n";
    const std::string reason =
        "tallyport: broker mqtt://127.0.0.1:1: the broker at 127.0.0.1:1 cannot be reached: "
        "Connection refused";
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), ports->mapToGlobal(QPoint(5, 5)));
            QApplication::sendEvent(ports, &help);
            return ports->toolTip().toStdString().rfind(device + reason, 0) == 0;
        },
        30000))
        << ports->toolTip().toStdString();
}

// The pane as the plain control behaves with every text laid in on its own,
// at once: what the pane must show, however it batches its work.
class OneTextAtATime : public QPlainTextEdit {
public:
    OneTextAtATime() {
        setReadOnly(true);
        setLineWrapMode(QPlainTextEdit::WidgetWidth);
        setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        setUndoRedoEnabled(false);
        setMaximumBlockCount(LogPane::kMaxLines);
    }
    void Append(QString text) {
        text.replace("\r\n", "\n");
        text.replace('\r', '\n');
        const QTextBlock last = document()->lastBlock();
        const int lastLine = qMax(1, last.lineCount()) - 1;
        QTextCursor cursor(document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(text);
        verticalScrollBar()->setValue(last.isValid() ? last.firstLineNumber() + lastLine : 0);
    }
};

// A pane and its model side by side, in windows of the same size.
class LogPaneTest : public ::testing::Test {
protected:
    QWidget window;
    LogPane* pane = new LogPane(&window);
    QWidget modelWindow;
    OneTextAtATime* model = new OneTextAtATime;

    void SetUp() override {
        for (QWidget* w : {&window, &modelWindow}) w->resize(320, 140);
        pane->setGeometry(10, 10, 300, 120);
        model->setParent(&modelWindow);
        model->setGeometry(10, 10, 300, 120);
        window.show();
        modelWindow.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&modelWindow));
    }
    void Append(const QString& text) {
        pane->AppendText(text);
        model->Append(text);
    }
    static QString Numbered(int i) { return QString("line %1\r\n").arg(i); }

    // Same lines, same view, same scroll bar.
    void ExpectSameAsModel() {
        ASSERT_FALSE(pane->HasPending());
        EXPECT_EQ(pane->document()->blockCount(), model->document()->blockCount());
        EXPECT_TRUE(pane->toPlainText() == model->toPlainText());
        EXPECT_EQ(pane->verticalScrollBar()->value(), model->verticalScrollBar()->value());
        EXPECT_EQ(pane->verticalScrollBar()->maximum(), model->verticalScrollBar()->maximum());
        EXPECT_EQ(pane->cursorForPosition(QPoint(0, 0)).position(),
                  model->cursorForPosition(QPoint(0, 0)).position());
        // And that is what the screen shows, once both have drawn.
        EXPECT_TRUE(RunUntil(
            [&] {
                return OnScreen(pane->viewport()) == OnScreen(model->viewport()) &&
                       OnScreen(pane->verticalScrollBar()) == OnScreen(model->verticalScrollBar());
            },
            5000));
    }
    // A widget as it stands on the screen.
    static QImage OnScreen(QWidget* w) {
        const QPoint at = w->mapTo(w->window(), QPoint(0, 0));
        return w->screen()
            ->grabWindow(w->window()->winId(), at.x(), at.y(), w->width(), w->height())
            .toImage();
    }
    // The pane takes its frames as the event loop gives them.
    void Settle() {
        ASSERT_TRUE(RunUntil([&] { return !pane->HasPending(); }));
    }
};

TEST_F(LogPaneTest, AppendsAndScrollsTheLastLineToTheTop) {
    Append("first\r\n");
    Settle();
    EXPECT_EQ(pane->verticalScrollBar()->value(), 0);
    ExpectSameAsModel();
    for (int i = 0; i < 30; ++i) Append(Numbered(i));
    Settle();
    // With no more text below, the view stops at the end.
    EXPECT_EQ(pane->verticalScrollBar()->value(), pane->verticalScrollBar()->maximum());
    ExpectSameAsModel();
    // Otherwise the empty line where the last text began comes to the top.
    QString block;
    for (int i = 0; i < 20; ++i) block += QString("more %1\r\n").arg(i);
    Append(block);
    pane->Flush();
    EXPECT_EQ(pane->verticalScrollBar()->value(), 31);
    ExpectSameAsModel();
    // A text without a line end runs on into the next.
    Append("no end");
    Append(" runs on\r\n");
    pane->Flush();
    EXPECT_TRUE(pane->toPlainText().endsWith("more 19\nno end runs on\n"));
    ExpectSameAsModel();
    // A long record wraps and counts as several lines, shown or not.
    Append(QString(400, 'x') + "\r\n");
    pane->Flush();
    const int before = pane->verticalScrollBar()->value();
    Append("next\r\n");
    pane->Flush();
    EXPECT_GT(pane->verticalScrollBar()->value(), before + 2);
    ExpectSameAsModel();
    // The last text begins on the last screen line of a wrapped one.
    for (const QString& text :
         {QString("tail\r"), QString(300, 'y'), QString(" runs on"), QString("z\r\n") + block}) {
        Append(text);
    }
    pane->Flush();
    EXPECT_GT(pane->cursorForPosition(QPoint(0, 0)).block().lineCount(), 1);
    ExpectSameAsModel();
}

// Line by line the thumb shrinks a little each frame; the bar, drawn again
// only where the thumb was and is, shows what a bar drawn whole shows.
TEST_F(LogPaneTest, TheScrollBarLeavesNoOutlineBehindAsThePaneFills) {
    for (int i = 0; i < 40; ++i) {
        Append(Numbered(i));
        pane->Flush();
        ExpectSameAsModel();
    }
}

TEST_F(LogPaneTest, KeepsTheNewestTenThousandLinesInLargeCuts) {
    int n = 0;
    // Frames of many lines and frames of one, past the cap and on.
    for (int frame = 0; frame < 40; ++frame) {
        for (int i = 0; i < (frame % 4 == 3 ? 1 : 700); ++i) Append(Numbered(n++));
        Settle();
        ExpectSameAsModel();
    }
    EXPECT_EQ(pane->document()->blockCount(), LogPane::kMaxLines);
    EXPECT_TRUE(pane->toPlainText().startsWith(Numbered(n - LogPane::kMaxLines + 1).chopped(2)));
}

TEST_F(LogPaneTest, LaysNothingOutOutOfSightAndCatchesUpWhenSeen) {
    for (int i = 0; i < 50; ++i) Append(Numbered(i));
    Settle();
    const QString shown = pane->toPlainText();

    window.showMinimized();
    modelWindow.showMinimized();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isMinimized(); }));
    // More than the pane keeps, a text without a line end among them.
    for (int i = 50; i < 3 * LogPane::kMaxLines; ++i) {
        Append(i == 7000 ? QString("half ") : Numbered(i));
    }
    QCoreApplication::processEvents();
    EXPECT_FALSE(pane->FlushScheduled());
    EXPECT_TRUE(pane->toPlainText() == shown);
    EXPECT_TRUE(pane->HasPending());

    window.showNormal();
    modelWindow.showNormal();
    Settle();
    ExpectSameAsModel();

    window.hide();
    for (int i = 0; i < 30; ++i) Append(Numbered(i));
    QCoreApplication::processEvents();
    EXPECT_FALSE(pane->FlushScheduled());
    EXPECT_TRUE(pane->HasPending());
    window.show();
    Settle();
    ExpectSameAsModel();
}

// Lines of every kind stand where the plain control puts them, each drawn
// as it draws it: short and long, empty, with tabs, in Japanese, just
// narrower and just wider than the pane; at the end and scrolled back.
TEST_F(LogPaneTest, LinesOfEveryKindStandAsInThePlainControl) {
    const QString kinds[] = {QString::fromUtf8("計測 12.5 OK"),
                             QString("a\tb\tc"),
                             QString(36, 'm'),
                             QString(44, 'i'),
                             QString(),
                             QString("x y z ") + QString(50, 'w'),
                             QString::fromUtf8("é ü ß")};
    for (int i = 0; i < 60; ++i) Append(kinds[i % std::size(kinds)] + "\r\n");
    Settle();
    ExpectSameAsModel();
    for (const int value : {0, 7, 23}) {
        SCOPED_TRACE(value);
        pane->verticalScrollBar()->setValue(value);
        model->verticalScrollBar()->setValue(value);
        ExpectSameAsModel();
    }
}

// The same gesture on the pane and on its model: the same text copied,
// and, with the focus in each, the same view drawn (selection and caret).
class PaneGestureTest : public LogPaneTest {
protected:
    void SetUp() override {
        LogPaneTest::SetUp();
        flash_ = QApplication::cursorFlashTime();
        QApplication::setCursorFlashTime(0);  // a caret that stays drawn
        const auto flags = Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard;
        pane->setTextInteractionFlags(flags);
        model->setTextInteractionFlags(flags);
        for (int i = 0; i < 12; ++i) Append(QString("word%1 and more %1\r\n").arg(i));
        Append(QString("long ") + QString(60, 'w') + " end\r\n");
        for (int i = 0; i < 12; ++i) Append(Numbered(i));
        pane->Flush();
        // Back to the top, where the gestures begin.
        for (QAbstractScrollArea* w :
             {static_cast<QAbstractScrollArea*>(pane), static_cast<QAbstractScrollArea*>(model)}) {
            w->verticalScrollBar()->setValue(5);
        }
    }
    void TearDown() override { QApplication::setCursorFlashTime(flash_); }

    // Lines that come in the middle of a gesture, to the one it is made on.
    void ArriveAt(QAbstractScrollArea* w) {
        for (int i = 100; i < 103; ++i) {
            if (w == pane) pane->AppendText(Numbered(i));
            if (w == model) model->Append(Numbered(i));
        }
        pane->Flush();
    }

    // What each copies, and how each looks with the focus, after `gesture`.
    void ExpectSameAfter(const char* what,
                         const std::function<void(QAbstractScrollArea*)>& gesture) {
        SCOPED_TRACE(what);
        std::vector<std::pair<QString, QImage>> seen;
        for (QAbstractScrollArea* w :
             {static_cast<QAbstractScrollArea*>(pane), static_cast<QAbstractScrollArea*>(model)}) {
            w->window()->activateWindow();
            w->setFocus();
            ASSERT_TRUE(QTest::qWaitFor([&] { return w->hasFocus(); }));
            gesture(w);
            QApplication::clipboard()->clear();
            QTest::keyClick(w, Qt::Key_C, Qt::ControlModifier);
            seen.emplace_back(QApplication::clipboard()->text(), w->viewport()->grab().toImage());
        }
        EXPECT_FALSE(seen[1].first.isEmpty()) << "the gesture selected nothing";
        EXPECT_EQ(seen[0].first.toStdString(), seen[1].first.toStdString());
        EXPECT_TRUE(seen[0].second == seen[1].second);
        EXPECT_EQ(pane->verticalScrollBar()->value(), model->verticalScrollBar()->value());
    }

private:
    int flash_ = 0;
};

TEST_F(PaneGestureTest, SelectsCopiesAndMovesTheCaretAsThePlainControlDoes) {
    const auto at = [](int x, int y) { return QPoint(x, y); };
    ExpectSameAfter("a drag across lines", [&](QAbstractScrollArea* w) {
        QTest::mousePress(w->viewport(), Qt::LeftButton, {}, at(30, 8));
        QTest::mouseMove(w->viewport(), at(90, 40));
        QTest::mouseRelease(w->viewport(), Qt::LeftButton, {}, at(90, 40));
    });
    ExpectSameAfter("a double click on a word", [&](QAbstractScrollArea* w) {
        QTest::mouseDClick(w->viewport(), Qt::LeftButton, {}, at(20, 25));
    });
    ExpectSameAfter("a triple click on a line", [&](QAbstractScrollArea* w) {
        QTest::mouseDClick(w->viewport(), Qt::LeftButton, {}, at(20, 25));
        QTest::mousePress(w->viewport(), Qt::LeftButton, {}, at(20, 25));
        QTest::mouseRelease(w->viewport(), Qt::LeftButton, {}, at(20, 25));
    });
    ExpectSameAfter("a click, then keys with Shift", [&](QAbstractScrollArea* w) {
        QTest::mouseClick(w->viewport(), Qt::LeftButton, {}, at(40, 8));
        for (const Qt::Key key : {Qt::Key_Down, Qt::Key_Down, Qt::Key_Right, Qt::Key_End}) {
            QTest::keyClick(w, key, Qt::ShiftModifier);
        }
    });
    ExpectSameAfter("the caret moved down a page and along", [&](QAbstractScrollArea* w) {
        QTest::mouseClick(w->viewport(), Qt::LeftButton, {}, at(40, 8));
        for (const Qt::Key key : {Qt::Key_PageDown, Qt::Key_Down, Qt::Key_Down, Qt::Key_Home}) {
            QTest::keyClick(w, key);
        }
        QTest::keyClick(w, Qt::Key_Right, Qt::ControlModifier | Qt::ShiftModifier);
    });
    ExpectSameAfter("the caret down past the bottom edge", [&](QAbstractScrollArea* w) {
        w->verticalScrollBar()->setValue(5);
        QTest::mouseClick(w->viewport(), Qt::LeftButton, {}, at(100, 8));
        for (int i = 0; i < 7; ++i) QTest::keyClick(w, Qt::Key_Down, Qt::ShiftModifier);
    });
    ExpectSameAfter("the caret to the end", [&](QAbstractScrollArea* w) {
        QTest::mouseClick(w->viewport(), Qt::LeftButton, {}, at(30, 8));
        QTest::keyClick(w, Qt::Key_End, Qt::ControlModifier | Qt::ShiftModifier);
    });
    ExpectSameAfter("a drag let go above the view", [&](QAbstractScrollArea* w) {
        QTest::keyClick(w, Qt::Key_Left);  // a press in a selection would drag it
        w->verticalScrollBar()->setValue(5);
        QTest::mousePress(w->viewport(), Qt::LeftButton, {}, at(30, 60));
        QTest::mouseMove(w->viewport(), at(90, -30));
        QTest::mouseRelease(w->viewport(), Qt::LeftButton, {}, at(90, -30));
    });
    ExpectSameAfter("pages turned by Space, then a Shift click", [&](QAbstractScrollArea* w) {
        w->verticalScrollBar()->setValue(5);
        QTest::mouseClick(w->viewport(), Qt::LeftButton, {}, at(30, 8));
        QTest::keyClick(w, Qt::Key_Space);
        QTest::keyClick(w, Qt::Key_Space);
        QTest::keyClick(w, Qt::Key_Space, Qt::ShiftModifier);
        QTest::mouseClick(w->viewport(), Qt::LeftButton, Qt::ShiftModifier, at(60, 60));
    });
    ExpectSameAfter("everything, by its key", [&](QAbstractScrollArea* w) {
        QTest::keyClick(w, Qt::Key_A, Qt::ControlModifier);
    });
    ExpectSameAfter("keys from where the text ends, after lines came", [&](QAbstractScrollArea* w) {
        QTest::keyClick(w, Qt::Key_End, Qt::ControlModifier);
        ArriveAt(w);
        QTest::keyClick(w, Qt::Key_Up, Qt::ShiftModifier);
    });
    ExpectSameAfter("a selection up from the end, as lines come", [&](QAbstractScrollArea* w) {
        QTest::keyClick(w, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClick(w, Qt::Key_Up, Qt::ShiftModifier);
        ArriveAt(w);
    });
}

// What a screen reader asks of the pane's text it hears as from the
// plain control: the whole, a line, a word, the caret, the selection.
TEST_F(PaneGestureTest, AScreenReaderReadsThePaneAsThePlainControl) {
    const auto textOf = [](QWidget* w) {
        return QAccessible::queryAccessibleInterface(w)->textInterface();
    };
    QAccessibleTextInterface* mine = textOf(pane);
    QAccessibleTextInterface* plain = textOf(model);
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(plain, nullptr);
    ASSERT_EQ(mine->characterCount(), plain->characterCount());
    EXPECT_EQ(mine->text(0, mine->characterCount()).toStdString(),
              plain->text(0, plain->characterCount()).toStdString());
    for (const int offset : {0, 3, 25, 200, mine->characterCount() - 1}) {
        for (const auto boundary :
             {QAccessible::CharBoundary, QAccessible::WordBoundary, QAccessible::LineBoundary}) {
            int s1 = 0, e1 = 0, s2 = 0, e2 = 0;
            EXPECT_EQ(mine->textAtOffset(offset, boundary, &s1, &e1).toStdString(),
                      plain->textAtOffset(offset, boundary, &s2, &e2).toStdString())
                << offset << " " << boundary;
            EXPECT_EQ(std::make_pair(s1, e1), std::make_pair(s2, e2)) << offset << " " << boundary;
        }
    }
    // Nothing selected, then a word.
    for (const bool clicked : {false, true}) {
        if (clicked) {
            for (QAbstractScrollArea* w : {static_cast<QAbstractScrollArea*>(pane),
                                           static_cast<QAbstractScrollArea*>(model)}) {
                w->setFocus();
                QTest::mouseDClick(w->viewport(), Qt::LeftButton, {}, QPoint(20, 25));
            }
        }
        EXPECT_EQ(mine->cursorPosition(), plain->cursorPosition()) << clicked;
        int s1 = 0, e1 = 0, s2 = 0, e2 = 0;
        mine->selection(0, &s1, &e1);
        plain->selection(0, &s2, &e2);
        EXPECT_EQ(std::make_pair(s1, e1), std::make_pair(s2, e2)) << clicked;
    }
}

// The real program, offscreen, in a temporary home.
class StationProcess {
public:
    explicit StationProcess(const TempDir& home, bool withRuntimeDir = true) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", QString::fromStdString(home.path()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString(home / "config"));
        env.remove("XDG_STATE_HOME");
        if (withRuntimeDir) {
            env.insert("XDG_RUNTIME_DIR", QString::fromStdString(home.path()));
        } else {
            env.remove("XDG_RUNTIME_DIR");
        }
        env.insert("QT_QPA_PLATFORM", "offscreen");
        process_.setProcessEnvironment(env);
        process_.start(TALLYPORT_BINARY, {});
        process_.waitForStarted();
    }
    ~StationProcess() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished();
        }
    }

    // Waits for the program to say `text` on stderr.
    bool Says(const std::string& text, int timeoutMs = 10000) {
        QElapsedTimer t;
        t.start();
        while (Stderr().find(text) == std::string::npos) {
            if (t.hasExpired(timeoutMs) || process_.state() == QProcess::NotRunning) return false;
            process_.waitForReadyRead(50);
        }
        return true;
    }
    std::string Stderr() {
        err_ += process_.readAllStandardError().toStdString();
        return err_;
    }
    void Signal(int sig) { ::kill(static_cast<pid_t>(process_.processId()), sig); }
    // The exit status once the program has ended, -1 if it did not end.
    int Ended(int timeoutMs = 10000) {
        if (!process_.waitForFinished(timeoutMs)) return -1;
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }

private:
    QProcess process_;
    std::string err_;
};

std::string SettingsIn(const TempDir& home) {
    return ReadFileBytes(home / "config/tallyport/KORVAL.ini");
}

// A window that cannot open says why, and what to do: the package that
// brings the toolkit's Wayland platform, or --headless where nothing names
// a display.
TEST(Program, AWindowThatCannotOpenNamesTheCauseAndTheRemedy) {
    const struct {
        DisplayEnvironment env;
        bool waylandPlugin;
        const char* line;
    } cases[] = {
        {{false, true, "WAYLAND_DISPLAY=wayland-0"},
         false,
         "tallyport: cannot open the display (WAYLAND_DISPLAY=wayland-0): the Qt platform for "
         "Wayland is not installed (Debian: apt install qt6-wayland), and no X display is "
         "named\n"},
        {{true, true, "WAYLAND_DISPLAY=wayland-0, DISPLAY=:5"},
         false,
         "tallyport: cannot open the display (WAYLAND_DISPLAY=wayland-0, DISPLAY=:5): the Qt "
         "platform for Wayland is not installed (Debian: apt install qt6-wayland)\n"},
        {{false, false, "QT_QPA_PLATFORM=wayland"},
         true,
         "tallyport: no display (DISPLAY and WAYLAND_DISPLAY are unset; QT_QPA_PLATFORM=wayland); "
         "start it from a desktop session, or without a window: tallyport --headless\n"},
        {{false, true, "WAYLAND_DISPLAY=gone"},
         true,
         "tallyport: cannot open the display (WAYLAND_DISPLAY=gone); start it from a desktop "
         "session, or without a window: tallyport --headless\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NoWindowMessage(c.env, c.waylandPlugin), c.line) << c.env.named;
    }
}

// The real program, where the toolkit gives up: one line, status 1.
TEST(Program, ADisplayThatCannotBeOpenedIsOneLine) {
    TempDir home;
    const std::string socket = home / "no-compositor";
    const struct {
        std::vector<std::pair<const char*, std::string>> env;
        const char* starts;
    } cases[] = {
        {{{"QT_QPA_PLATFORM", "xcb"}},
         "tallyport: no display (DISPLAY and WAYLAND_DISPLAY are unset; QT_QPA_PLATFORM=xcb)"},
        // Wayland alone is named: the Wayland platform is tried, not X11.
        {{{"WAYLAND_DISPLAY", socket}},
         "tallyport: cannot open the display (QT_QPA_PLATFORM=wayland, WAYLAND_DISPLAY="},
    };
    for (const auto& c : cases) {
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
        for (const auto& [name, value] : c.env) env.insert(name, QString::fromStdString(value));
        env.insert("HOME", QString::fromStdString(home.path()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString(home / "config"));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(home.path()));
        program.setProcessEnvironment(env);
        program.start(TALLYPORT_BINARY, {});
        ASSERT_TRUE(program.waitForFinished(30000)) << c.starts;
        const QString err = QString::fromUtf8(program.readAllStandardError());
        EXPECT_EQ(program.exitCode(), 1) << c.starts;
        EXPECT_TRUE(err.startsWith(QString::fromUtf8(c.starts))) << err.toStdString();
        EXPECT_EQ(err.count('\n'), 1) << err.toStdString();
    }
}

TEST(Program, ASignalClosesTheWindowKeepsTheSettingsAndGivesThePortBack) {
    TempDir home;
    PtyPort pty(home / "config", 1);
    const testing::TtyState before(pty.slaveFd());
    StationProcess station(home);
    // Lines sent before the station has opened its port are dropped.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            pty.Send("1\r\n");
            return !testing::ListRecordFiles(home / "Velmora").empty();
        },
        10000));
    // Never exclusive: a pseudo-terminal would stay so after a kill -9.
    EXPECT_EQ(testing::TtyState(pty.slaveFd()).exclusive, 0);
    station.Signal(SIGTERM);
    EXPECT_EQ(station.Ended(), 0);
    const std::string ini = SettingsIn(home);
    EXPECT_EQ(platform::FindProfileValue(ini, "COM No", "DISP1"), "1");
    EXPECT_EQ(platform::FindProfileValue(ini, "DISP MODE", "DISP1"), "0");
    // The next program finds the tty as it was: not exclusive, its settings back.
    EXPECT_TRUE(testing::TtyState(pty.slaveFd()) == before);
}

// SIGUSR1 asks the instrument in the window as F5 does, and the window
// goes on: the signal's own action would have ended it.
TEST(Program, SigusrOneAsksTheInstrumentAndTheWindowGoesOn) {
    TempDir home;
    PtyPort pty(home / "config", 1);
    testing::WriteText(home / "config/tallyport/KORVAL.ini", "[POLL COMMAND]\nDISP1=SI\\r\\n\n");
    StationProcess station(home);
    ASSERT_TRUE(pty.AwaitOpened(std::chrono::seconds(10))) << station.Stderr();
    ASSERT_EQ(pty.Receive(4, std::chrono::seconds(10)), "SI\r\n") << "asked when the port opens";
    station.Signal(SIGUSR1);
    EXPECT_EQ(pty.Receive(4, std::chrono::seconds(10)), "SI\r\n") << station.Stderr();
    station.Signal(SIGTERM);
    EXPECT_EQ(station.Ended(), 0) << station.Stderr();
}

// The real program, its adapter pulled out and plugged back in twice:
// every line sent while a device was there is filed once, whole, in order.
TEST(Program, UnpluggedAndPluggedBackItFilesEveryLineOnce) {
    TempDir home;
    std::filesystem::create_directories(home / "config/tallyport");
    std::ofstream(home / "config/tallyport/KORVAL.ini") << "[MODEL No]\nDISP1=2\n";
    auto pty = std::make_unique<PtyPort>(home / "config", 1);
    StationProcess station(home);
    auto filed = [&] {
        std::string all;
        for (const std::string& f : testing::ListRecordFiles(home / "Velmora"))
            all += ReadFileBytes(home / "Velmora/" + f);
        return all;
    };
    // Lines before the station has opened its port are dropped: probe until
    // one is filed.
    int probes = 0;
    auto probe = [&] {
        const std::string line = "0,0." + std::to_string(++probes) + ",OK\r\n";
        return QTest::qWaitFor(
            [&] {
                pty->Send(line);
                return filed().find(line) != std::string::npos;
            },
            10000);
    };
    std::string sent;
    int next = 1;
    auto sendBatch = [&] {
        for (int end = next + 200; next < end; ++next) {
            const std::string line = std::to_string(next) + ",0.5,OK\r\n";
            pty->Send(line);
            sent += line;
        }
        return QTest::qWaitFor(
            [&] { return filed().find(std::to_string(next - 1) + ",0.5,OK") != std::string::npos; },
            10000);
    };
    ASSERT_TRUE(probe());
    ASSERT_TRUE(sendBatch());
    for (int round = 0; round < 2; ++round) {
        pty->Unplug();
        ASSERT_TRUE(station.Says("tallyport: COM01 lost", 5000)) << station.Stderr();
        pty.reset();
        pty = std::make_unique<PtyPort>(home / "config", 1);
        ASSERT_TRUE(probe()) << station.Stderr();
        ASSERT_TRUE(sendBatch());
    }
    station.Signal(SIGTERM);
    EXPECT_EQ(station.Ended(), 0);
    std::string records;
    std::istringstream lines(filed());
    for (std::string line; std::getline(lines, line);) {
        ASSERT_EQ(line.size() > 18 ? line[17] : '?', ',') << line;
        if (line.compare(18, 4, "0,0.") != 0) records += line.substr(18) + "\n";
    }
    std::string expected;
    std::istringstream sentLines(sent);
    for (std::string line; std::getline(sentLines, line);) expected += line + "\n";
    EXPECT_TRUE(records == expected) << records.size() << " of " << expected.size() << " bytes";
}

// The start-up box "ポートが開けません" is open when the signal comes: the
// box goes, the close command's writes are made, the program ends.
TEST(Program, ASignalDuringTheStartUpBoxEndsWithTheCloseWrites) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGXFSZ}) {
        TempDir home;
        std::filesystem::create_directories(home / "config/tallyport/ports");
        ::symlink("/dev/no-such-adapter", (home / "config/tallyport/ports/COM1").c_str());
        StationProcess station(home);
        ASSERT_TRUE(station.Says(
            "tallyport: ポートが開けません: /dev/no-such-adapter: No such file or directory\n"))
            << station.Stderr();
        station.Signal(sig);
        EXPECT_EQ(station.Ended(), 0) << "signal " << sig;
        EXPECT_EQ(SettingsIn(home),
                  "[COM No]\nDISP1=1\n[MODEL No]\nDISP1=0\n[DISP X]\nDISP1=0\n[DISP Y]\n"
                  "DISP1=0\n[DISP MODE]\nDISP1=0\n")
            << "signal " << sig;
    }
}

TEST(Program, ASignalDuringTheTenthCopysBoxEndsItWithoutWriting) {
    TempDir home;
    const SlotHolders holders(home / "tallyport");
    StationProcess station(home);
    EXPECT_TRUE(station.Says("これ以上プログラムは開けません"));
    station.Signal(SIGTERM);
    EXPECT_EQ(station.Ended(), 0);
    EXPECT_FALSE(testing::FileExists(home / "config/tallyport/KORVAL.ini"));
}

// Without a runtime folder the slots live in the user's home; a slot
// folder that is not the user's own ends the program with the reason, not
// with the all-slots-taken box.
TEST(Program, TheSlotFolderIsTheUsersOwnOrTheProgramSaysWhy) {
    {
        TempDir home;
        PtyPort pty(home / "config", 1);
        StationProcess station(home, false);
        const std::string slotDir = home / ".local/state/tallyport";
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return testing::FileExists(slotDir + "/korvalmx0"); }, 10000));
        struct stat st {};
        ASSERT_EQ(::stat(slotDir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        station.Signal(SIGTERM);
        EXPECT_EQ(station.Ended(), 0);
    }
    {
        TempDir home;
        TempDir elsewhere;
        ::symlink(elsewhere.path().c_str(), (home / "tallyport").c_str());
        StationProcess station(home);
        // Said on stderr as the box opens; a signal ends the box unanswered.
        EXPECT_TRUE(station.Says(home / "tallyport: is a link")) << station.Stderr();
        station.Signal(SIGTERM);
        EXPECT_EQ(station.Ended(), 1);
        EXPECT_EQ(station.Stderr().find("これ以上"), std::string::npos);
    }
}

// What became of the window station's standard descriptors when it started.
enum class Streams {
    kStderrReaderGone,  // `2>&1 | tee`, tee ended since
    kStderrFull,        // a reader that stopped reading
    kAllClosed,         // stdin, stdout and stderr closed
};

// The real program, offscreen, in a temporary home, started with the
// descriptors `streams` describes (QProcess would give it pipes of its own).
class BareStation {
public:
    BareStation(const TempDir& home, Streams streams) {
        std::vector<std::string> env = {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home / "config",
                                        "XDG_RUNTIME_DIR=" + home.path(),
                                        "QT_QPA_PLATFORM=offscreen"};
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string var = *e;
            const std::string name = var.substr(0, var.find('='));
            if (name != "HOME" && name.rfind("XDG_", 0) != 0 && name != "QT_QPA_PLATFORM") {
                env.push_back(var);
            }
        }
        std::vector<char*> envp;
        for (std::string& var : env) envp.push_back(var.data());
        envp.push_back(nullptr);
        int err[2];
        if (::pipe2(err, O_CLOEXEC) != 0) std::abort();
        if (streams == Streams::kStderrFull) Fill(err[1]);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (streams == Streams::kAllClosed) {
                for (int fd = 0; fd <= 2; ++fd) ::close(fd);
            } else {
                ::dup2(err[1], 2);
            }
            // As a shell starts it: none of the test's ptys held open.
            ::close_range(3, ~0U, 0);
            char* argv[] = {const_cast<char*>(TALLYPORT_BINARY), nullptr};
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        ::close(err[1]);
        errRead_ = err[0];
    }
    ~BareStation() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (errRead_ >= 0) ::close(errRead_);
    }

    // Whether it has `path` open.
    bool Holds(const std::string& path) const {
        std::error_code ec;
        const std::string fds = "/proc/" + std::to_string(pid_) + "/fd";
        for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
            if (std::filesystem::read_symlink(fd.path(), ec) == path) return true;
        }
        return false;
    }
    void CloseStderrsReader() {
        ::close(errRead_);
        errRead_ = -1;
    }
    // True when it is still running and SIGTERM ends it with status 0.
    bool EndsOnSigterm() {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != 0) return false;
        ::kill(pid_, SIGTERM);
        if (!testing::WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                              std::chrono::seconds(10))) {
            return false;
        }
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    // Fills the pipe as a reader that stopped leaves it, then gives the
    // program the blocking writes it would have.
    static void Fill(int fd) {
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        static const char block[4096] = {};
        while (::write(fd, block, sizeof block) > 0) {
        }
        ::fcntl(fd, F_SETFL, 0);
    }

    pid_t pid_ = -1;
    int errRead_ = -1;
};

// Whatever became of its standard descriptors, the window station lives
// through its next message ("COM01 lost", on stderr), opens its port again
// when it returns, files, and ends on a signal with its close writes and
// the port given back.
TEST(Program, ItsStandardDescriptorsNeitherEndNorHoldTheWindowStation) {
    const struct {
        const char* what;
        Streams streams;
    } cases[] = {
        {"stderr's reader gone", Streams::kStderrReaderGone},
        {"stderr's reader stopped", Streams::kStderrFull},
        {"descriptors 0 to 2 closed", Streams::kAllClosed},
    };
    for (const auto& c : cases) {
        TempDir home;
        auto pty = std::make_unique<PtyPort>(home / "config", 1);
        BareStation station(home, c.streams);
        ASSERT_TRUE(pty->AwaitOpened(std::chrono::seconds(10))) << c.what;
        if (c.streams == Streams::kStderrReaderGone) station.CloseStderrsReader();
        const std::string unplugged = pty->slavePath();
        pty->Unplug();
        // It has said "COM01 lost" once it has let the port go.
        ASSERT_TRUE(
            testing::WaitFor([&] { return !station.Holds(unplugged); }, std::chrono::seconds(10)))
            << c.what;
        pty.reset();
        pty = std::make_unique<PtyPort>(home / "config", 1);
        const testing::TtyState before(pty->slaveFd());
        ASSERT_TRUE(pty->AwaitOpened(std::chrono::seconds(10)))
            << c.what << ": the station did not outlive its message";
        // Two lines, each waited for: by the second the station has taken
        // every event its message could have caused.
        for (const std::string line : {"1\r\n", "2\r\n"}) {
            pty->Send(line);
            EXPECT_TRUE(testing::WaitFor(
                [&] {
                    const std::vector<std::string> files =
                        testing::ListRecordFiles(home / "Velmora");
                    return !files.empty() &&
                           ReadFileBytes(home / ("Velmora/" + files[0])).find(line) !=
                               std::string::npos;
                },
                std::chrono::seconds(10)))
                << c.what << ": " << line;
        }
        EXPECT_TRUE(station.EndsOnSigterm()) << c.what;
        EXPECT_NE(SettingsIn(home).find("[COM No]\nDISP1=1\n"), std::string::npos) << c.what;
        EXPECT_TRUE(testing::TtyState(pty->slaveFd()) == before) << c.what;
    }
}

}  // namespace
}  // namespace tallyport

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

namespace tallyport {
namespace {

// The row of the device at `node`, or null.
QTreeWidgetItem* RowOf(const CPortsDlg& ports, const std::string& node) {
    for (int i = 0; i < ports.list()->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = ports.list()->topLevelItem(i);
        if (item->text(0).toStdString() == node) return item;
    }
    return nullptr;
}

// Opened from the context menu beside About, it shows the station's
// mapping; a simulator's pty link appearing in the ports folder shows as a
// row and goes with it; choosing a row with the keyboard maps the port, and
// the station follows.
TEST_F(WindowTest, ThePortsWindowFollowsThePortsFolderAndMapsTheChosenDevice) {
    PtyPort first(home / "config", 1);
    auto dlg = Start();
    ASSERT_TRUE(dlg);
    ASSERT_TRUE(first.AwaitOpened(std::chrono::seconds(10)));

    QMenu* menu = nullptr;
    QTimer::singleShot(0, [&] {
        menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (menu == nullptr) return;
        const QList<QAction*> actions = menu->actions();
        EXPECT_EQ(actions.at(actions.size() - 2)->text(), QString::fromUtf8("ポート(&P)..."));
        menu->close();
    });
    QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(5, 5),
                            dlg->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(dlg.get(), &event);
    EXPECT_NE(menu, nullptr);

    CPortsDlg ports(dlg->station().Port(), dlg->station().Slot(), dlg.get());
    ports.show();
    EXPECT_EQ(ports.windowTitle(), QString::fromUtf8("ポート"));
    EXPECT_EQ(ports.mapping()->text().toStdString(), "COM01 → " + first.slavePath());
    QTreeWidgetItem* own = RowOf(ports, first.slavePath());
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->text(8), QString::fromUtf8("このステーション"));

    std::string appeared;
    {
        PtyPort second(home / "config", 5);
        appeared = second.slavePath();
        ASSERT_TRUE(RunUntil([&] { return RowOf(ports, appeared) != nullptr; }));
        EXPECT_EQ(RowOf(ports, appeared)->text(7), "COM05");

        ports.list()->setCurrentItem(RowOf(ports, appeared));
        QTest::keyClick(ports.list(), Qt::Key_Return);
        EXPECT_EQ(ports.mapping()->text().toStdString(), "COM01 → " + appeared);
        // The station followed, in its own event loop.
        bool opened = false;
        ASSERT_TRUE(RunUntil(
            [&] { return opened = opened || second.AwaitOpened(std::chrono::milliseconds(5)); }));
        second.Send("4.25\r\n");
        ASSERT_TRUE(RunUntil([&] { return dlg->editLog_->toPlainText().contains("4.25"); }));
        second.Unplug();
        ASSERT_TRUE(RunUntil([&] { return RowOf(ports, appeared) == nullptr; }));
    }
    ports.close();
}

}  // namespace
}  // namespace tallyport
