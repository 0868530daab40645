#include <xcb/xcb.h>

#include <QtGui/qguiapplication_platform.h>
#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "window/window_frame.h"

namespace tallyport {

namespace {

struct ManagerLock {
    const char* namePrefix;
    WindowFrame::SizeLock lock;
};

// What each window manager was seen to honour while still maximising the
// window. Xfwm4, IceWM and Fluxbox drop the resize action for the Motif hint
// and keep maximise. Openbox drops maximise along with resize, whichever way
// resize is taken away; Metacity and Mutter ignore the Motif resize function
// and drop maximise for equal limits; all three maximise past a maximum size
// (Openbox once the limit is lifted). KWin is not here: it ignores the Motif
// resize function, drops maximise for equal limits and keeps a maximised
// window within a maximum size even after the limit is lifted.
constexpr ManagerLock kManagerLocks[] = {
    {"Xfwm4", WindowFrame::SizeLock::kMotifNoResize},
    {"IceWM", WindowFrame::SizeLock::kMotifNoResize},
    {"Fluxbox", WindowFrame::SizeLock::kMotifNoResize},
    {"Openbox", WindowFrame::SizeLock::kOnePixelRange},
    {"Metacity", WindowFrame::SizeLock::kOnePixelRange},
    {"Mutter", WindowFrame::SizeLock::kOnePixelRange},
    {"GNOME Shell", WindowFrame::SizeLock::kOnePixelRange},
};

// _MOTIF_WM_HINTS: flags, functions, decorations, input mode, status.
enum : uint32_t {
    kMwmHintsFunctions = 1,
    kMwmHintsDecorations = 2,
    kMwmFuncMove = 4,
    kMwmFuncMinimize = 8,
    kMwmFuncMaximize = 16,
    kMwmFuncClose = 32,
    kMwmDecorBorder = 2,
    kMwmDecorTitle = 8,
    kMwmDecorMenu = 16,
    kMwmDecorMinimize = 32,
    kMwmDecorMaximize = 64,
};

// ICCCM's WM_STATE value of a window shown as its icon.
constexpr uint32_t kIconicState = 3;

// Without _NET_FRAME_EXTENTS, all that can be known of a frame is where
// the window manager's frame window lies around the window, and that may
// hold a shadow that cannot be seen (Weston's). A shadow, like a border,
// goes round every side alike; what the top has beyond the bottom is the
// title bar, and that alone is counted.
QMargins VisiblePart(const QMargins& frameWindow) {
    return QMargins(0, qMax(0, frameWindow.top() - frameWindow.bottom()), 0, 0);
}

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

xcb_connection_t* Connection() {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 != nullptr ? x11->connection() : nullptr;
}

xcb_atom_t InternAtom(xcb_connection_t* connection, const char* name) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

}  // namespace

// Written after Qt's own, which always keeps the resize function.
void TellNoResize(QWidget* window, bool minimiseMaximise) {
    const WId id = window->winId();
    xcb_connection_t* connection = Connection();
    if (connection == nullptr) return;
    uint32_t functions = kMwmFuncMove | kMwmFuncClose;
    uint32_t decorations = kMwmDecorBorder | kMwmDecorTitle | kMwmDecorMenu;
    if (minimiseMaximise) {
        functions |= kMwmFuncMinimize | kMwmFuncMaximize;
        decorations |= kMwmDecorMinimize | kMwmDecorMaximize;
    }
    const uint32_t hints[5] = {kMwmHintsFunctions | kMwmHintsDecorations, functions, decorations, 0,
                               0};
    const xcb_atom_t motif = InternAtom(connection, "_MOTIF_WM_HINTS");
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, xcb_window_t(id), motif, motif, 32, 5,
                        hints);
    xcb_flush(connection);
}

// The X11 connection's view of one window. Reads go to the server each time:
// Qt's own copy of the frame is only refreshed when the window moves or
// changes size, and a window manager may change the frame without either.
class WindowFrame::X11 : public QAbstractNativeEventFilter {
public:
    X11(xcb_connection_t* connection, xcb_window_t window, WindowFrame* owner)
        : connection_(connection), window_(window), owner_(owner) {
        frameExtents_ = Atom("_NET_FRAME_EXTENTS");
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~X11() override { QCoreApplication::instance()->removeNativeEventFilter(this); }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        const auto* notify = static_cast<const xcb_property_notify_event_t*>(message);
        if (notify->window == window_ && notify->atom == frameExtents_) {
            // Handled after Qt is done with the event that brought it.
            QMetaObject::invokeMethod(
                owner_, [owner = owner_] { emit owner->extentsChanged(); }, Qt::QueuedConnection);
        }
        return false;
    }

    // Nothing when the window manager does not say.
    std::optional<QMargins> Extents() const {
        const std::vector<uint32_t> v = Cardinals(window_, frameExtents_, XCB_ATOM_CARDINAL, 4);
        if (v.size() != 4) return std::nullopt;
        return QMargins(int(v[0]), int(v[2]), int(v[1]), int(v[3]));  // left, right, top, bottom
    }

    // Asks the window manager to say what frame it will draw, so that even
    // the first placement, before the window is shown, knows it.
    void RequestExtents() {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window_;
        message.type = Atom("_NET_REQUEST_FRAME_EXTENTS");
        xcb_send_event(connection_, 0, Root(),
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&message));
        xcb_flush(connection_);
    }

    std::optional<QRect> InnerRect() const {
        const Reply<xcb_get_geometry_reply_t> geometry = Geometry();
        if (!geometry) return std::nullopt;
        Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
            connection_, xcb_translate_coordinates(connection_, window_, geometry->root, 0, 0),
            nullptr));
        if (!origin) return std::nullopt;
        return QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
    }

    void Configure(const QRect& inner) {
        const uint32_t values[4] = {uint32_t(inner.x()), uint32_t(inner.y()),
                                    uint32_t(inner.width()), uint32_t(inner.height())};
        xcb_configure_window(connection_, window_,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                 XCB_CONFIG_WINDOW_HEIGHT,
                             values);
        xcb_flush(connection_);
    }

    // Whether the window manager has taken the window to its icon: WM_STATE
    // says Iconic, or the window is not on the screen at all.
    bool Iconic() const {
        Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
            connection_, xcb_get_window_attributes(connection_, window_), nullptr));
        if (attributes && attributes->map_state != XCB_MAP_STATE_VIEWABLE) return true;
        const xcb_atom_t wmState = Atom("WM_STATE");
        const std::vector<uint32_t> state = Cardinals(window_, wmState, wmState, 1);
        return state.size() == 1 && state[0] == kIconicState;
    }

    // The running window manager's own name for itself, as EWMH has it.
    QString ManagerName() const {
        const std::vector<uint32_t> check =
            Cardinals(Root(), Atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 1);
        if (check.size() != 1) return QString();
        const Reply<xcb_get_property_reply_t> name =
            Property(check[0], Atom("_NET_WM_NAME"), Atom("UTF8_STRING"), 8, 256);
        if (!name) return QString();
        return QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(name.get())),
                                 xcb_get_property_value_length(name.get()));
    }

private:
    xcb_atom_t Atom(const char* name) const { return InternAtom(connection_, name); }

    Reply<xcb_get_geometry_reply_t> Geometry() const {
        return Reply<xcb_get_geometry_reply_t>(
            xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window_), nullptr));
    }

    xcb_window_t Root() const {
        const Reply<xcb_get_geometry_reply_t> geometry = Geometry();
        return geometry ? geometry->root : xcb_window_t(XCB_WINDOW_NONE);
    }

    // Up to `length` 32-bit units of a property; nothing when it is missing
    // or not of the type and format asked for.
    Reply<xcb_get_property_reply_t> Property(xcb_window_t window, xcb_atom_t property,
                                             xcb_atom_t type, uint8_t format,
                                             uint32_t length) const {
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, property, type, 0, length),
            nullptr));
        if (reply && (reply->type != type || reply->format != format)) reply.reset();
        return reply;
    }

    std::vector<uint32_t> Cardinals(xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
                                    uint32_t count) const {
        const Reply<xcb_get_property_reply_t> reply = Property(window, property, type, 32, count);
        if (!reply) return {};
        const auto* values = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
        return std::vector<uint32_t>(values,
                                     values + xcb_get_property_value_length(reply.get()) / 4);
    }

    xcb_connection_t* connection_;
    xcb_window_t window_;
    WindowFrame* owner_;
    xcb_atom_t frameExtents_;
};

WindowFrame::SizeLock WindowFrame::LockFor(const QString& managerName) {
    for (const ManagerLock& entry : kManagerLocks) {
        if (managerName.startsWith(QLatin1String(entry.namePrefix), Qt::CaseInsensitive)) {
            return entry.lock;
        }
    }
    return SizeLock::kNone;
}

WindowFrame::WindowFrame(QWidget* window) : QObject(window), window_(window) {
    const WId id = window->winId();
    xcb_connection_t* connection = Connection();
    if (connection == nullptr) return;
    x11_ = std::make_unique<X11>(connection, xcb_window_t(id), this);
    x11_->RequestExtents();
    lock_ = LockFor(x11_->ManagerName());
    if (lock_ == SizeLock::kMotifNoResize) TellNoResize(window, true);
}

WindowFrame::~WindowFrame() = default;

// The server counts in the screen's pixels, the toolkit in scaled ones; a
// screen's top left is the same in both.
double WindowFrame::Ratio() const {
    return window_->devicePixelRatio();
}

QPoint WindowFrame::Origin() const {
    return window_->screen() != nullptr ? window_->screen()->geometry().topLeft() : QPoint();
}

int WindowFrame::ToLogical(int native, int origin) const {
    return origin + static_cast<int>(std::lround((native - origin) / Ratio()));
}

QRect WindowFrame::ToLogical(const QRect& native) const {
    const QPoint o = Origin();
    return QRect(ToLogical(native.x(), o.x()), ToLogical(native.y(), o.y()),
                 ToLogical(native.width(), 0), ToLogical(native.height(), 0));
}

QRect WindowFrame::ToNative(const QRect& logical) const {
    const QPoint o = Origin();
    const auto scaled = [this](int v, int origin) {
        return origin + static_cast<int>(std::lround((v - origin) * Ratio()));
    };
    return QRect(scaled(logical.x(), o.x()), scaled(logical.y(), o.y()), scaled(logical.width(), 0),
                 scaled(logical.height(), 0));
}

QMargins WindowFrame::Extents() const {
    if (x11_) {
        if (const std::optional<QMargins> e = x11_->Extents()) {
            return QMargins(ToLogical(e->left(), 0), ToLogical(e->top(), 0),
                            ToLogical(e->right(), 0), ToLogical(e->bottom(), 0));
        }
    }
    const QWindow* handle = window_->windowHandle();
    const QMargins known = handle ? handle->frameMargins() : QMargins();
    return x11_ ? VisiblePart(known) : known;
}

bool WindowFrame::IsIconic() const {
    if (x11_ && window_->isVisible()) return x11_->Iconic();
    return window_->isMinimized();
}

QRect WindowFrame::InnerRect() const {
    if (x11_ && window_->isVisible()) {
        if (const std::optional<QRect> inner = x11_->InnerRect()) return ToLogical(*inner);
    }
    return window_->geometry();
}

void WindowFrame::Place(const QRect& inner) {
    if (window_->geometry() != inner) {
        window_->setGeometry(inner);
    } else if (x11_ && window_->isVisible() && InnerRect() != inner) {
        x11_->Configure(ToNative(inner));
    }
}

void WindowFrame::HoldSize(const QSize& inner) {
    if (lock_ != SizeLock::kOnePixelRange) return;
    QWindow* handle = window_->windowHandle();
    handle->setMinimumSize(inner);
    handle->setMaximumSize(inner + QSize(1, 1));
}

void WindowFrame::ReleaseSize() {
    if (lock_ != SizeLock::kOnePixelRange) return;
    QWindow* handle = window_->windowHandle();
    handle->setMinimumSize(QSize(0, 0));
    handle->setMaximumSize(QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
}

}  // namespace tallyport
