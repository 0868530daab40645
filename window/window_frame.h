// The window manager's side of a top-level window: the frame it draws around
// it, what it is told about the window's size, and word when the frame
// changes.
//
// Window managers differ in what they honour. Asked for a window that keeps
// its size but can still be maximised, some take the Motif hint that drops
// the resize function and keep maximise; others take only the size limits of
// the normal hints, and treat equal limits as "cannot be maximised" too, so
// they get a range of one pixel, lifted while the window is maximised. A
// manager that honours neither is told nothing; the window snaps back.
// Elsewhere than on X11 (offscreen, Wayland) the frame is whatever Qt knows
// of it and nothing is told.
#pragma once

#include <QMargins>
#include <QObject>
#include <QRect>
#include <QSize>
#include <memory>

class QWidget;
namespace tallyport {

// Tells the window manager the window has neither a resize function nor
// resize handles; with or without minimise and maximise. Creates the native
// window if it has none yet.
void TellNoResize(QWidget* window, bool minimiseMaximise);

class WindowFrame : public QObject {
    Q_OBJECT

public:
    // How a window manager is told that a window keeps its size.
    enum class SizeLock {
        kNone,           // it honours no hint that keeps maximise possible
        kMotifNoResize,  // the Motif hint without the resize function
        kOnePixelRange,  // size limits one pixel apart, lifted while maximised
    };

    // The lock a window manager of this name takes.
    static SizeLock LockFor(const QString& managerName);

    // Creates the native window of `window` if it has none yet.
    explicit WindowFrame(QWidget* window);
    ~WindowFrame() override;

    // The frame's width on each side as the window manager has it now (what
    // can be seen of it, where the manager does not say). This
    // and the rectangles are in the toolkit's unit, scaled on a scaled
    // screen, whatever the window manager counts in.
    QMargins Extents() const;

    // Where the window is, inside its frame. On X11 the server's word: Qt
    // takes a request for done before the window manager has granted it,
    // and one it lets go (during an interactive drag) is never undone.
    QRect InnerRect() const;

    // Whether the window is shown as its icon. On X11 the server's word: Qt
    // takes a minimise for done as soon as it asks for it, and a window
    // manager may ignore it (Weston's).
    bool IsIconic() const;

    // Asks for the window to go there, inside its frame.
    void Place(const QRect& inner);

    // The window keeps this inner size (normal mode) or may take any
    // (maximised).
    void HoldSize(const QSize& inner);
    void ReleaseSize();

signals:
    // The window manager drew a different frame; the inner size may be the
    // same as before.
    void extentsChanged();

private:
    class X11;
    double Ratio() const;
    QPoint Origin() const;
    int ToLogical(int native, int origin) const;
    QRect ToLogical(const QRect& native) const;
    QRect ToNative(const QRect& logical) const;

    QWidget* window_;
    std::unique_ptr<X11> x11_;
    SizeLock lock_ = SizeLock::kNone;
};

}  // namespace tallyport
