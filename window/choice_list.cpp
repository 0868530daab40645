#include "window/choice_list.h"

#include <QAbstractItemView>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QWheelEvent>

namespace tallyport {

namespace {

// What a screen reader finds of a list: its name and its entry apart. The
// toolkit's own combo box gives the current entry for both on Linux,
// where it expects a label beside the list to name it; these lists have
// none, so they carry their names themselves.
class AccessibleList : public QAccessibleWidget {
public:
    explicit AccessibleList(ChoiceList* list) : QAccessibleWidget(list, QAccessible::ComboBox) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return List()->accessibleName();
        if (t == QAccessible::Value) return List()->currentText();
        return QAccessibleWidget::text(t);
    }
    // The dropped-down list, with its entries.
    int childCount() const override { return 1; }
    QAccessibleInterface* child(int index) const override {
        return index == 0 ? QAccessible::queryAccessibleInterface(List()->view()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child != nullptr && child->object() == List()->view() ? 0 : -1;
    }
    QStringList actionNames() const override {
        return QAccessibleWidget::actionNames() << showMenuAction();
    }
    void doAction(const QString& action) override {
        if (action == showMenuAction()) {
            List()->showPopup();
        } else {
            QAccessibleWidget::doAction(action);
        }
    }

private:
    ChoiceList* List() const { return static_cast<ChoiceList*>(widget()); }
};

QAccessibleInterface* AccessibleFor(const QString& className, QObject* object) {
    if (className != QLatin1String(ChoiceList::staticMetaObject.className())) return nullptr;
    return new AccessibleList(static_cast<ChoiceList*>(object));
}

}  // namespace

ChoiceList::ChoiceList(QWidget* parent) : QComboBox(parent) {
    static const bool described = (QAccessible::installFactory(AccessibleFor), true);
    (void)described;
    rest_.setSingleShot(true);
    rest_.setInterval(kRestMs);
    connect(&rest_, &QTimer::timeout, this, &ChoiceList::TakePending);
    connect(this, QOverload<int>::of(&QComboBox::activated), this, &ChoiceList::Activated);
}

// The list reports every entry it moves to as activated; those it moves to
// by a key or the wheel wait for the selection to rest.
void ChoiceList::Activated(int index) {
    if (!stepping_) {
        rest_.stop();
        pending_ = false;
        emit chosen(index);
        return;
    }
    pending_ = true;
    rest_.start();
}

// Stepped back to where the steps began, nothing was chosen: the port that
// is open stays open.
void ChoiceList::TakePending() {
    rest_.stop();
    if (!pending_) return;
    pending_ = false;
    if (currentIndex() != before_) emit chosen(currentIndex());
}

// Enter takes a stepped choice and goes no further; with nothing pending it
// reaches the window as before, which it ends.
void ChoiceList::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if (pending_ && (key == Qt::Key_Return || key == Qt::Key_Enter)) {
        TakePending();
        event->accept();
        return;
    }
    if (!pending_) before_ = currentIndex();
    stepping_ = true;
    QComboBox::keyPressEvent(event);
    stepping_ = false;
}

void ChoiceList::wheelEvent(QWheelEvent* event) {
    if (!pending_) before_ = currentIndex();
    stepping_ = true;
    QComboBox::wheelEvent(event);
    stepping_ = false;
}

// While the list is down, the operator is still choosing.
void ChoiceList::showPopup() {
    rest_.stop();
    QComboBox::showPopup();
}

// An entry picked in the list comes right after the list closes, and is the
// choice; a stepped one waiting from before is taken only when none is.
void ChoiceList::hidePopup() {
    QComboBox::hidePopup();
    if (pending_) QMetaObject::invokeMethod(this, &ChoiceList::TakePending, Qt::QueuedConnection);
}

}  // namespace tallyport
