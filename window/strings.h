// The fixed texts the windows show.
#pragma once

#include <QString>
#include <QStringList>

// The letter after & is the menu key. The caption below is the same text without the key and the
// dots.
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
    // Padded to two digits: port 3 reads "COM03", port 12 "COM12".
    return WindowCaption() + QString::fromUtf8(" - COM%1 切断").arg(port, 2, 10, QLatin1Char('0'));
}
inline QString FileErrorText(const QString& path, const QString& reason) {
    // Both texts go in with one call, so a path that itself holds "%2" is not taken for the place
    // of the reason.
    return QString::fromUtf8("ファイル %1 に書き込めません。\n%2").arg(path, reason);
}

// The Ports window.
inline QString PortsMenuText() {
    return QString::fromUtf8("ポート(&P)...");
}
inline QString PortsCaption() {
    return QString::fromUtf8("ポート");
}
// One title for each Column in ports_dlg.cpp, in the same order.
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
    // The port goes in first and the target last, so a percent sign in the target is not read as a
    // place to fill.
    return QString::fromUtf8("COM%1 → %2").arg(port, 2, 10, QLatin1Char('0')).arg(target);
}
// Shown when PortMapping gives no target; the device is the path the port opens by itself.
inline QString PortsUnmappedText(int port, const QString& device) {
    return QString::fromUtf8("COM%1 は割り当てなし (%2 を開きます)")
        .arg(port, 2, 10, QLatin1Char('0'))
        .arg(device);
}
inline QString PortsOwnStationText() {
    return QString::fromUtf8("このステーション");
}
// The slot is shown as the port entry counts it, from 1.
inline QString PortsStationText(int slot, int pid) {
    return QString::fromUtf8("スロット %1 (プロセス %2)").arg(slot).arg(pid);
}
inline QString PortsProcessText(int pid) {
    return QString::fromUtf8("プロセス %1").arg(pid);
}
inline QString PortsMapFailedText(const QString& device, const QString& reason) {
    // Filled in one call for the same reason as in FileErrorText.
    return QString::fromUtf8("割り当てできません: %1: %2").arg(device, reason);
}
// Tells the operator why the mapping goes by path: the by-id name belongs to two devices, so it
// cannot tell them apart.
inline QString PortsSharedIdText(const QString& name) {
    return QString::fromUtf8("%1 は 2 台で共有のため by-path で割り当てました").arg(name);
}

// The controls' names and descriptions, for screen readers.
inline QString PortListName() {
    return QString::fromUtf8("ポート");
}
// A reader speaks this beside the name, so the range here should stay in step with the ports the
// list offers.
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

// The context menus' own entries, in the window's language. The window
// manager's commands as the window's menu offers them:
inline QString RestoreMenuText() {
    // The keys of the window's entries differ, R, N, X and C here with P for ports and A for the
    // version entry, so each letter picks one. A new entry needs a letter of its own.
    return QString::fromUtf8("元のサイズに戻す(&R)");
}
inline QString MinimizeMenuText() {
    return QString::fromUtf8("最小化(&N)");
}
inline QString MaximizeMenuText() {
    return QString::fromUtf8("最大化(&X)");
}
inline QString CloseMenuText() {
    return QString::fromUtf8("閉じる(&C)");
}
// The toolkit's own entries of a text's menu, by the name it gives each;
// empty for one it may add later.
inline QString TextMenuText(const QString& entry) {
    static const struct {
        const char* entry;
        const char* text;
    } kTexts[] = {
        {"edit-undo", "元に戻す(&U)"},       {"edit-redo", "やり直し(&R)"},
        {"edit-cut", "切り取り(&T)"},        {"edit-copy", "コピー(&C)"},
        {"link-copy", "リンクのコピー(&L)"}, {"edit-paste", "貼り付け(&P)"},
        {"edit-delete", "削除(&D)"},         {"select-all", "すべて選択(&A)"},
    };
    for (const auto& t : kTexts) {
        // The keys are compared as Latin-1, which suits their plain ASCII; the shown texts are
        // Japanese and need UTF-8.
        if (entry == QLatin1String(t.entry)) return QString::fromUtf8(t.text);
    }
    return QString();
}
