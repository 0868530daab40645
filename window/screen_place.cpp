/*
 * Converts points between the screens' own pixels and the toolkit's units, and moves a frame that
 * cannot be grasped back into view. Each conversion picks a screen with Nearest, comparing the
 * point with areas in the point's own unit, and then scales the offset from that screen's top
 * left, which is the same in both units. The functions work on the list they are given, so one
 * list from CurrentScreens should serve a whole calculation.
 */
#include "window/screen_place.h"

#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tallyport {

namespace {

// How much of a frame's top must show for the operator to take hold of it:
// a title bar's height, twice as wide.
constexpr int kGrip = 20;

// Zero inside the rectangle. QRect's right() and bottom() are the last pixels inside: for x from 0
// to 1919, a point at 2000 is 81 away. The squares are taken in 64 bits, as they can exceed an
// int.
std::int64_t DistanceSquared(const QPoint& p, const QRect& r) {
    const std::int64_t dx = p.x() < r.left() ? r.left() - p.x() : std::max(0, p.x() - r.right());
    const std::int64_t dy = p.y() < r.top() ? r.top() - p.y() : std::max(0, p.y() - r.bottom());
    return dx * dx + dy * dy;
}

// The screen whose area (in the unit `area` gives) holds the point, or the
// nearest; null when there is none.
template <typename Area>
const ScreenArea* Nearest(const QPoint& p, const std::vector<ScreenArea>& screens, Area area) {
    const ScreenArea* best = nullptr;
    std::int64_t bestDistance = std::numeric_limits<std::int64_t>::max();
    for (const ScreenArea& s : screens) {
        const std::int64_t d = DistanceSquared(p, area(s));
        // Strictly less, so of two screens equally near the first in the list wins. The result
        // points into the caller's vector.
        if (d < bestDistance) {
            best = &s;
            bestDistance = d;
        }
    }
    return best;
}

// With origin 100 and factor 1.5, 300 becomes 100 + 200 * 1.5 = 400. Rounding can cost a pixel on
// the way back.
int Scaled(int from, int origin, double by) {
    return origin + static_cast<int>(std::lround((from - origin) * by));
}

// In an area from 0 of length 1920, a length of 400 at 1800 moves to 1520. A length of 2500 would
// put the upper bound at -580; the inner max raises it to 0, as clamp needs ordered bounds, and
// the start edge stays in view.
int Within(int start, int length, int lowest, int areaLength) {
    return std::clamp(start, lowest, std::max(lowest, lowest + areaLength - length));
}

}  // namespace

// Only the size is scaled: 1280 by 720 at ratio 1.5 is 1920 by 1080 from the same corner.
QRect ScreenArea::Device() const {
    return QRect(logical.topLeft(), QSize(static_cast<int>(std::lround(logical.width() * ratio)),
                                          static_cast<int>(std::lround(logical.height() * ratio))));
}

std::vector<ScreenArea> CurrentScreens() {
    std::vector<ScreenArea> screens;
    for (const QScreen* s : QGuiApplication::screens()) {
        screens.push_back({s->geometry(), s->devicePixelRatio()});
    }
    return screens;
}

QPoint DeviceToLogical(const QPoint& device, const std::vector<ScreenArea>& screens) {
    const ScreenArea* s = Nearest(device, screens, [](const ScreenArea& a) { return a.Device(); });
    if (s == nullptr) return device;
    const QPoint o = s->logical.topLeft();
    return QPoint(Scaled(device.x(), o.x(), 1 / s->ratio), Scaled(device.y(), o.y(), 1 / s->ratio));
}

QPoint LogicalToDevice(const QPoint& logical, const std::vector<ScreenArea>& screens) {
    const ScreenArea* s = Nearest(logical, screens, [](const ScreenArea& a) { return a.logical; });
    if (s == nullptr) return logical;
    const QPoint o = s->logical.topLeft();
    return QPoint(Scaled(logical.x(), o.x(), s->ratio), Scaled(logical.y(), o.y(), s->ratio));
}

QPoint OntoScreen(const QRect& frame, const std::vector<ScreenArea>& screens) {
    const QRect top(frame.topLeft(), QSize(frame.width(), kGrip));
    for (const ScreenArea& s : screens) {
        const QRect seen = top.intersected(s.logical);
        // One screen alone must show 40 units of the strip's width and all 20 of its height. A
        // frame one unit above the top edge shows 19 and is moved.
        if (seen.width() >= 2 * kGrip && seen.height() == kGrip) return frame.topLeft();
    }
    const ScreenArea* s =
        Nearest(frame.center(), screens, [](const ScreenArea& a) { return a.logical; });
    if (s == nullptr) return frame.topLeft();
    const QRect& area = s->logical;
    return QPoint(Within(frame.x(), frame.width(), area.x(), area.width()),
                  Within(frame.y(), frame.height(), area.y(), area.height()));
}

}  // namespace tallyport
