#include "window/display_check.h"

#include <QDir>
#include <QLibraryInfo>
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

// Whether the toolkit has a Wayland platform to load, where it looks for
// platforms: its own folder and those QT_PLUGIN_PATH adds.
bool WaylandPluginInstalled() {
    QStringList folders = {QLibraryInfo::path(QLibraryInfo::PluginsPath)};
    folders += qEnvironmentVariable("QT_PLUGIN_PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString& folder : folders) {
        const QDir platforms(folder + QStringLiteral("/platforms"));
        if (!platforms.entryList({QStringLiteral("libqwayland*.so")}, QDir::Files).isEmpty()) {
            return true;
        }
    }
    return false;
}

void HoldOrQuit(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type != QtFatalMsg) {
        g_held.push_back({type, context.category, text});
        return;
    }
    const std::string line = NoWindowMessage(
        {Env("DISPLAY") != nullptr, Env("WAYLAND_DISPLAY") != nullptr, DisplayDescription()},
        WaylandPluginInstalled());
    std::fputs(line.c_str(), stderr);
    tallyport::platform::DrainStderr(kLastWordsMs);
    std::_Exit(1);
}

}  // namespace

bool DisplayNamed() {
    return Env("QT_QPA_PLATFORM") || Env("WAYLAND_DISPLAY") || Env("DISPLAY");
}

// Each cause with its remedy: the package a missing Wayland platform comes
// in, --headless where no display is named at all.
std::string NoWindowMessage(const DisplayEnvironment& env, bool waylandPlugin) {
    if (env.wayland && !waylandPlugin) {
        return "tallyport: cannot open the display (" + env.named +
               "): the Qt platform for Wayland is not installed (Debian: apt install "
               "qt6-wayland)" +
               (env.x11 ? std::string() : ", and no X display is named") + "\n";
    }
    if (!env.wayland && !env.x11) {
        return "tallyport: no display (DISPLAY and WAYLAND_DISPLAY are unset" +
               (env.named.empty() ? std::string() : "; " + env.named) +
               "); start it from a desktop session, or without a window: tallyport --headless\n";
    }
    return "tallyport: cannot open the display (" + env.named +
           "); start it from a desktop session, or without a window: tallyport --headless\n";
}

int ReportNoDisplay() {
    std::fputs(NoWindowMessage({false, false, std::string()}, true).c_str(), stderr);
    return 1;
}

void PreferX11() {
    if (std::getenv("QT_QPA_PLATFORM") != nullptr || !Env("WAYLAND_DISPLAY")) return;
    ::setenv("QT_QPA_PLATFORM", Env("DISPLAY") ? "xcb;wayland" : "wayland", 0);
}

void WatchDisplayOpen() {
    g_previous = qInstallMessageHandler(HoldOrQuit);
}

void EndDisplayWatch() {
    qInstallMessageHandler(g_previous);
    for (const HeldMessage& m : g_held) {
        qt_message_output(m.type, QMessageLogContext(nullptr, 0, nullptr, m.category), m.text);
    }
    g_held.clear();
}
