/*
 * Builds the operator's port texts in three steps: gather every port's path, describe all the
 * paths in one call, then format each result.
 */
#include "core/port_names.h"

#include <cstdio>

#include "platform/devices.h"
#include "platform/paths.h"

namespace tallyport {
namespace {

std::string PortText(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "COM%02d", n);
    return text;
}

std::string Describe(int n, const std::string& path, const platform::DeviceInfo& info) {
    const std::string opens = info.linkTarget.empty() ? path : info.linkTarget;
    std::string text = PortText(n) + " → " + opens;
    // The node and by-id name are left out when they equal the path already shown, so a plain
    // /dev/ttyS0 appears once.
    if (!info.node.empty() && info.node != opens) text += "\n" + info.node;
    if (!info.byId.empty() && info.byId != opens) text += "\n" + info.byId;
    std::string adapter = info.vendor;
    // The space goes in only after earlier text: no vendor, model X and serial 7 give "X S/N 7".
    if (!info.model.empty()) adapter += (adapter.empty() ? "" : " ") + info.model;
    if (!info.serial.empty()) adapter += (adapter.empty() ? "" : " ") + ("S/N " + info.serial);
    if (!adapter.empty()) text += "\n" + adapter;
    text += info.node.empty() ? "\n未接続" : "\n接続中";
    return text;
}

}  // namespace

std::vector<std::string> DescribePorts(int count) {
    std::vector<std::string> paths;
    for (int n = 1; n <= count; ++n) paths.push_back(platform::PortDevicePath(n));
    const std::vector<platform::DeviceInfo> infos = platform::DescribeDevices(paths);
    std::vector<std::string> texts;
    // Port n is at index n - 1 in both vectors, which relies on one info per path in the same
    // order.
    for (int n = 1; n <= count; ++n) texts.push_back(Describe(n, paths[n - 1], infos[n - 1]));
    return texts;
}

}  // namespace tallyport
