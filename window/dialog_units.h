// Control places as the dialog templates give them, in dialog units of the
// windows' font: a quarter of its average character width across, an eighth
// of its height down. With the 9-point Gothic that is 7 by 13 pixels; a
// text of the font's height fits a control 8 units high whatever the font.
#pragma once

#include <QApplication>
#include <QFontMetrics>
#include <QRect>

inline QRect Du(int x, int y, int w, int h) {
    const QFontMetrics metrics(QApplication::font());
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    const int cx = (letters / 26 + 1) / 2;
    const int cy = metrics.height();
    return QRect(x * cx / 4, y * cy / 8, w * cx / 4, h * cy / 8);
}
