// The station window, offscreen: real widgets, real ptys, real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "platform/slots.h"
#include "tallyport/version.h"
#include "tests/support/pty.h"
#include "tests/support/test_support.h"
#include "tests/support/tmpfs.h"
#include "tests/support/window_rig.h"
#include "window/about_dlg.h"
#include "window/choice_list.h"
#include "window/dialog_units.h"
#include "window/korval_dlg.h"
#include "window/log_pane.h"
#include "window/ports_dlg.h"
#include "window/screen_place.h"
#include "window/strings.h"

namespace tallyport {
namespace {

using testing::PtyPort;
using testing::ReadFileBytes;
using testing::RunUntil;
using testing::ScopedEnv;
using testing::SlotHolders;
using testing::TempDir;
using testing::WindowTest;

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
