// Control places as the dialog templates give them, in dialog units of the
// window's 9-point font: a quarter of its average character width across,
// an eighth of its height down.
#pragma once

#include <QRect>

inline QRect Du(int x, int y, int w, int h) {
    return QRect(x * 7 / 4, y * 13 / 8, w * 7 / 4, h * 13 / 8);
}
