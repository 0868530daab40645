/*
 * Keeps a display that cannot be opened from ending in the toolkit's abort. DisplayNamed tests the
 * environment alone; between WatchDisplayOpen and EndDisplayWatch, HoldOrQuit stands in as Qt's
 * message handler, collecting ordinary messages in g_held and ending the process on a fatal one.
 * The two calls share g_previous, so they belong in a pair, in that order.
 */
#include "app/display_check.h"

#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/stream_out.h"

namespace {

// What stderr's reader gets for the one line before the program ends.
constexpr int kLastWordsMs = 500;

const char* Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

struct HeldMessage {
    QtMsgType type;
    const char* category;  // the toolkit's category names are static
    QString text;
};

QtMessageHandler g_previous = nullptr;
std::vector<HeldMessage> g_held;

// What the user asked for, to name it in the one line.
std::string DisplayDescription() {
    std::string named;
    for (const char* name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) {
        if (const char* value = Env(name)) {
            named += (named.empty() ? "" : ", ") + std::string(name) + "=" + value;
        }
    }
    return named;
}

void HoldOrQuit(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtFatalMsg) {
        g_held.push_back({type, context.category, text});
        return;
    }
    // Qt aborts once a handler returns from a fatal message, so this branch must not return.
    std::fprintf(stderr,
                 "tallyport: cannot open the display (%s); start it from a desktop session, "
                 "or without a window: tallyport --headless\n",
                 DisplayDescription().c_str());
    tallyport::platform::DrainStderr(kLastWordsMs);
    std::_Exit(1);
}

}  // namespace

bool DisplayNamed() {
    return Env("QT_QPA_PLATFORM") || Env("WAYLAND_DISPLAY") || Env("DISPLAY");
}

int ReportNoDisplay() {
    std::fprintf(stderr,
                 "tallyport: no display (DISPLAY and WAYLAND_DISPLAY are unset); start it from a "
                 "desktop session, or without a window: tallyport --headless\n");
    return 1;
}

void PreferX11() {
    // Plain getenv here, unlike Env: a platform variable set to an empty string still counts as
    // set and is left alone.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr && Env("WAYLAND_DISPLAY") && Env("DISPLAY")) {
        ::setenv("QT_QPA_PLATFORM", "xcb;wayland", 0);
    }
}

void WatchDisplayOpen() {
    g_previous = qInstallMessageHandler(HoldOrQuit);
}

void EndDisplayWatch() {
    // The old handler goes back first: qt_message_output calls the installed one, and HoldOrQuit
    // would push into g_held while the loop walks it.
    qInstallMessageHandler(g_previous);
    for (const HeldMessage& m : g_held) {
        qt_message_output(m.type, QMessageLogContext(nullptr, 0, nullptr, m.category), m.text);
    }
    g_held.clear();
}
