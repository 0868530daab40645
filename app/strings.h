// The fixed texts the windows show.
#pragma once

#include <QString>

inline QString AboutMenuText() {
    return QString::fromUtf8("Tallyport のﾊﾞｰｼﾞｮﾝ情報(&A)...");
}
inline QString AboutCaption() {
    return QString::fromUtf8("Tallyport のﾊﾞｰｼﾞｮﾝ情報");
}
inline QString WindowCaption() {
    return QStringLiteral("Tallyport");
}
// While the station's port is lost, the caption says which port it waits
// for.
inline QString LostPortCaption(int port) {
    return WindowCaption() + QString::fromUtf8(" - COM%1 切断").arg(port, 2, 10, QLatin1Char('0'));
}
inline QString FileErrorText(const QString& path, const QString& reason) {
    return QString::fromUtf8("ファイル %1 に書き込めません。\n%2").arg(path, reason);
}

// The controls' names and descriptions, for screen readers.
inline QString PortListName() {
    return QString::fromUtf8("ポート");
}
inline QString PortListDescription() {
    return QString::fromUtf8("計測器をつなぐシリアルポート (COM01 から COM99)");
}
inline QString ModelListName() {
    return QString::fromUtf8("計測器の機種");
}
inline QString ModelListDescription() {
    return QString::fromUtf8("つないだ計測器の機種。受け取った行をこの機種の記録にします");
}
inline QString PaneName() {
    return QString::fromUtf8("記録");
}
inline QString PaneDescription() {
    return QString::fromUtf8("ファイルに書き込んだ記録。新しい記録が最後に加わります");
}
