// The fixed texts the windows show.
#pragma once

#include <QString>
#include <QStringList>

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

// The Ports window.
inline QString PortsMenuText() {
    return QString::fromUtf8("ポート(&P)...");
}
inline QString PortsCaption() {
    return QString::fromUtf8("ポート");
}
inline QStringList PortsColumnTitles() {
    return {QString::fromUtf8("デバイス"),     QStringLiteral("by-id"),
            QStringLiteral("by-path"),         QString::fromUtf8("ドライバ"),
            QString::fromUtf8("メーカー"),     QString::fromUtf8("型式"),
            QString::fromUtf8("シリアル番号"), QString::fromUtf8("ポート"),
            QString::fromUtf8("使用中")};
}
inline QString PortsMapText(int port) {
    return QString::fromUtf8("COM%1 に割り当て(&M)").arg(port, 2, 10, QLatin1Char('0'));
}
inline QString PortsCloseText() {
    return QString::fromUtf8("閉じる");
}
inline QString PortsMappedText(int port, const QString& target) {
    return QString::fromUtf8("COM%1 → %2").arg(port, 2, 10, QLatin1Char('0')).arg(target);
}
inline QString PortsUnmappedText(int port, const QString& device) {
    return QString::fromUtf8("COM%1 は割り当てなし (%2 を開きます)")
        .arg(port, 2, 10, QLatin1Char('0'))
        .arg(device);
}
inline QString PortsOwnStationText() {
    return QString::fromUtf8("このステーション");
}
inline QString PortsStationText(int slot, int pid) {
    return QString::fromUtf8("スロット %1 (プロセス %2)").arg(slot).arg(pid);
}
inline QString PortsProcessText(int pid) {
    return QString::fromUtf8("プロセス %1").arg(pid);
}
inline QString PortsMapFailedText(const QString& device, const QString& reason) {
    return QString::fromUtf8("割り当てできません: %1: %2").arg(device, reason);
}
inline QString PortsSharedIdText(const QString& name) {
    return QString::fromUtf8("%1 は 2 台で共有のため by-path で割り当てました").arg(name);
}
