// What the window tests share: a real event loop run until a condition
// holds, message boxes answered as they open, the nine slots taken by other
// processes, and a user's home for a station window.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/profile.h"
#include "tests/support/pty.h"
#include "tests/support/test_support.h"
#include "window/korval_dlg.h"

namespace tallyport::testing {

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
bool RunUntil(const std::function<bool()>& done, int timeoutMs = 10000);

// Nine stations already running, each in its own process holding its slot,
// the lowest first; they end with the holder.
class SlotHolders {
public:
    explicit SlotHolders(const std::string& slotDir);
    ~SlotHolders();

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

}  // namespace tallyport::testing
