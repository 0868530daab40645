// The fixed texts the windows show.
#pragma once

#include <QString>

inline QString AboutMenuText() {
    return QString::fromUtf8("Tallyport のﾊﾞｰｼﾞｮﾝ情報(&A)...");
}
inline QString AboutCaption() {
    return QString::fromUtf8("Tallyport のﾊﾞｰｼﾞｮﾝ情報");
}
