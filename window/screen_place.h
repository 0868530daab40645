// Where a window's stored place is on the screens of now. The settings keep
// the place in the screen's own pixels, as at scale 1, while the toolkit
// places windows in scaled ones: each screen keeps its top left in both and
// scales what lies right and below it by its ratio. A place that no screen
// shows any more (a monitor since unplugged) is brought onto the nearest.
#pragma once

#include <QPoint>
#include <QRect>
#include <vector>

namespace tallyport {

struct ScreenArea {
    QRect logical;  // as the toolkit has it
    double ratio = 1;
    // The same area in the screen's own pixels.
    QRect Device() const;
};

// The screens the toolkit knows now.
std::vector<ScreenArea> CurrentScreens();

// A point in the screen's pixels in the toolkit's, by the screen it lies on
// or the nearest one; and back.
QPoint DeviceToLogical(const QPoint& device, const std::vector<ScreenArea>& screens);
QPoint LogicalToDevice(const QPoint& logical, const std::vector<ScreenArea>& screens);

// Where a frame goes so that it can be seen: where it is when the top of
// it, which holds the title bar, shows on a screen; else wholly on the
// nearest screen, as little moved as can be.
QPoint OntoScreen(const QRect& frame, const std::vector<ScreenArea>& screens);

}  // namespace tallyport
