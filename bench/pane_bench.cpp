// Appending records to the text pane: time per append over the first and the
// last thousand of 100 000, and resident memory at the end. Runs offscreen.
#include <QApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <fstream>
#include <string>

#include "app/log_pane.h"

namespace {

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    LogPane pane;
    pane.resize(611, 280);
    pane.show();
    const long total = argc > 1 ? std::atol(argv[1]) : 100000;
    QElapsedTimer timer;
    double firstMs = 0, lastMs = 0;
    for (long i = 0; i < total; ++i) {
        if (i == 0 || i == total - 1000) timer.start();
        pane.AppendText(QString::asprintf("31/04/07 13:05;09,12.345,0.%03ld,OK\r\n", i % 1000));
        if (i == 999) firstMs = timer.nsecsElapsed() / 1e6;
        if (i == total - 1) lastMs = timer.nsecsElapsed() / 1e6;
        if (i % 100 == 0) app.processEvents();
    }
    std::printf("pane: first 1000 appends %.1f us each, last 1000 %.1f us each, RSS %ld KiB\n",
                firstMs, lastMs, ResidentKiB());
}
