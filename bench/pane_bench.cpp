// What the text pane costs at the line's limit: 3 490 records a second (the
// 3-byte lines of a 115200-baud instrument) laid into a shown pane of the
// window's size, frame by frame, each frame drawn. Reported per frame rate:
// CPU time (this process's, so other work on the machine does not count)
// per second of the line and per record, for a pane before and after it
// holds its 10 000 lines; then resident memory. Runs offscreen.
//
//   pane_bench [SECONDS [FPS...]]   seconds of the line per frame rate (default 10), frame
//                                   rates (default 60 30 20 10)
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/process_stats.h"
#include "bench/station_rig.h"
#include "window/log_pane.h"

namespace {

using tallyport::LogPane;

using bench::kLinesPerSecond;

double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

long ResidentKiB() {
    const std::string field = bench::StatusField(getpid(), "VmRSS:");
    return field.empty() ? 0 : std::stol(field);
}

// Seconds of the line at `fps` frames a second; CPU seconds used.
double Feed(QApplication& app, LogPane& pane, int fps, int seconds, long& line) {
    const double start = CpuSeconds();
    const long perFrame = static_cast<long>(kLinesPerSecond / fps);
    for (long frame = 0; frame < static_cast<long>(fps) * seconds; ++frame) {
        for (long i = 0; i < perFrame; ++i, ++line) {
            pane.AppendText(QString::asprintf("%ld\r\n", line % 10));
        }
        pane.Flush();
        app.processEvents();  // draws the frame
    }
    return CpuSeconds() - start;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    std::printf("pane at %.0f records/s, %d s of the line per row, CPU of this process\n",
                kLinesPerSecond, seconds);
    std::printf("%6s %20s %12s %20s %12s\n", "frames", "filling: ms/s", "us/record", "full: ms/s",
                "us/record");
    std::vector<int> rates{60, 30, 20, 10};
    if (argc > 2) rates.clear();
    for (int i = 2; i < argc; ++i) rates.push_back(std::max(1, std::atoi(argv[i])));
    long lastLine = 0;
    for (const int fps : rates) {
        QWidget window;
        window.resize(635, 370);
        LogPane pane(&window);
        pane.setGeometry(10, 50, 611, 280);
        window.show();
        app.processEvents();
        long line = 0;
        // The first 10 000 lines fill the pane; after them it cuts as it goes.
        const int filling = std::max(1, static_cast<int>(LogPane::kMaxLines / kLinesPerSecond));
        const double fill = Feed(app, pane, fps, filling, line) / filling;
        const double full = Feed(app, pane, fps, seconds, line) / seconds;
        std::printf("%6d %20.2f %12.2f %20.2f %12.2f\n", fps, 1e3 * fill,
                    1e6 * fill / kLinesPerSecond, 1e3 * full, 1e6 * full / kLinesPerSecond);
        lastLine = line;
    }
    std::printf("after %ld records: RSS %ld KiB\n", lastLine, ResidentKiB());
}
