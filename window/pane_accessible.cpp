/*
 * Answers a screen reader's questions about a LogPane by passing them on to the pane, with no copy
 * of text, caret or selection kept here. InstallPaneAccessible registers PaneFactory with Qt,
 * which calls it when an object needs an accessible interface, and for a pane gets a
 * PaneAccessible. Offsets are ints counted from the first character the pane holds, so the same
 * offset names other text once lines are dropped from the front.
 */
#include "window/pane_accessible.h"

#include <QAccessibleWidget>

#include "window/log_pane.h"

namespace tallyport {

namespace {

class PaneAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit PaneAccessible(LogPane* pane) : QAccessibleWidget(pane, QAccessible::EditableText) {}

    // The cast matters: the text interface is the second base, so its address differs from this,
    // and a void pointer cannot be adjusted later.
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.readOnly = true;
        s.multiLine = true;
        s.selectableText = true;
        return s;
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return pane()->toPlainText();
        return QAccessibleWidget::text(t);
    }

    // No selection reads as the empty one at the start, as from the plain
    // control, not as the caret's place.
    void selection(int index, int* start, int* end) const override {
        int from = 0, to = 0;
        // SelectionRange fills both ends even with nothing selected, so its result decides, not
        // the numbers.
        const bool selected = index == 0 && pane()->SelectionRange(&from, &to);
        *start = selected ? from : 0;
        *end = selected ? to : 0;
    }
    int selectionCount() const override {
        int from = 0, to = 0;
        return pane()->SelectionRange(&from, &to) ? 1 : 0;
    }
    // The pane has a single selection, so adding one replaces it.
    void addSelection(int start, int end) override { pane()->SetSelectionRange(start, end); }
    // Both ends go to the caret, which empties the selection without moving the caret.
    void removeSelection(int) override {
        pane()->SetSelectionRange(pane()->CaretPosition(), pane()->CaretPosition());
    }
    void setSelection(int, int start, int end) override { pane()->SetSelectionRange(start, end); }
    int cursorPosition() const override { return pane()->CaretPosition(); }
    void setCursorPosition(int position) override { pane()->SetCaretPosition(position); }
    QString text(int start, int end) const override { return pane()->TextBetween(start, end); }
    // Lines are screen lines, as the reader shows them, and a word is what
    // a double click takes; characters as the default finds them.
    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundary, int* start,
                         int* end) const override {
        if (boundary == QAccessible::LineBoundary)
            return Row(pane()->RowAround(offset), start, end);
        if (boundary == QAccessible::WordBoundary) {
            return Row(pane()->WordAround(offset), start, end);
        }
        return QAccessibleTextInterface::textAtOffset(offset, boundary, start, end);
    }
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundary, int* start,
                             int* end) const override {
        if (boundary != QAccessible::LineBoundary) {
            return QAccessibleTextInterface::textBeforeOffset(offset, boundary, start, end);
        }
        // In "hello\nworld", offset 8 is in row 6 to 11, and position 5 then finds row 0 to 5. The
        // first row, or an offset outside the text, gives -1 and an empty string.
        const int rowStart = pane()->RowAround(offset).first;
        return Row(rowStart > 0 ? pane()->RowAround(rowStart - 1) : std::pair(-1, -1), start, end);
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundary, int* start,
                            int* end) const override {
        if (boundary != QAccessible::LineBoundary) {
            return QAccessibleTextInterface::textAfterOffset(offset, boundary, start, end);
        }
        const int rowEnd = pane()->RowAround(offset).second;
        // Past the row's end is its line end, or the next row of the same line.
        const auto next = pane()->RowAround(rowEnd);
        // In "hello\nworld", offset 2 has row end 5, which still belongs to row 0 to 5, so 6 is
        // asked for. In a wrapped line the row end already starts the next row. On an empty line
        // row end and offset are equal, and without that test the same row would come back.
        return Row(next.first == rowEnd && rowEnd != offset ? next : pane()->RowAround(rowEnd + 1),
                   start, end);
    }
    int characterCount() const override { return pane()->CharacterCount(); }
    QRect characterRect(int offset) const override { return pane()->CharacterRect(offset); }
    int offsetAtPoint(const QPoint& point) const override {
        // The reader gives screen coordinates, while HitTest works in the viewport's.
        return pane()->PositionAt(pane()->viewport()->mapFromGlobal(point));
    }
    void scrollToSubstring(int start, int) override { pane()->ScrollToPosition(start); }
    QString attributes(int offset, int* start, int* end) const override {
        *start = *end = offset;
        return QString();
    }

private:
    // A start of -1 means no such row or word; both ends are then passed on as -1.
    QString Row(std::pair<int, int> row, int* start, int* end) const {
        *start = row.first;
        *end = row.second;
        return row.first < 0 ? QString() : pane()->TextBetween(row.first, row.second);
    }
    LogPane* pane() const { return static_cast<LogPane*>(widget()); }
};

// Qt tries the class names up an object's inheritance chain, so a subclass of the pane is matched
// too. A null result leaves the object to other factories; a returned interface belongs to Qt.
QAccessibleInterface* PaneFactory(const QString& key, QObject* object) {
    if (key == QLatin1String(LogPane::staticMetaObject.className()) && object->isWidgetType()) {
        return new PaneAccessible(static_cast<LogPane*>(object));
    }
    return nullptr;
}

}  // namespace

void InstallPaneAccessible() {
    // A local static is initialised on the first call only, so the factory is registered once.
    static const bool installed = [] {
        QAccessible::installFactory(PaneFactory);
        return true;
    }();
    (void)installed;
}

}  // namespace tallyport
