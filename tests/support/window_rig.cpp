/*
 * Runs Qt's event loop against a polled condition, and holds station slots in forked children that
 * live until their holder is destroyed.
 */
#include "tests/support/window_rig.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QEventLoop>
#include <QObject>
#include <stdexcept>

#include "core/settings.h"
#include "platform/slots.h"

namespace tallyport::testing {

bool RunUntil(const std::function<bool()>& done, int timeoutMs) {
    QEventLoop loop;
    QTimer check;
    check.setInterval(5);
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done()) loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    check.start();
    loop.exec();
    // The loop ends on the condition or on the timeout, so asking once more tells which.
    return done();
}

SlotHolders::SlotHolders(const std::string& slotDir) {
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
        // This read blocks until the child has claimed its slot, so the next fork can't overtake
        // it and slots fill as 0, 1, 2.
        if (read(ready[0], &slot, 1) != 1) slot = -1;
        EXPECT_EQ(slot, i);
        close(ready[0]);
        close(ready[1]);
        pids_.push_back(pid);
    }
}

SlotHolders::~SlotHolders() {
    for (pid_t pid : pids_) {
        kill(pid, SIGKILL);
        // Waiting after the kill reaps the child, so it has ended when the destructor returns.
        waitpid(pid, nullptr, 0);
    }
}

}  // namespace tallyport::testing
