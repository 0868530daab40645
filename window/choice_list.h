// A drop-down list whose choice is taken once the operator has made it, not
// on every entry passed on the way. Each choice reopens the station's port,
// and a port that will not open says so in a modal box: stepping through
// the list with the arrow keys (or the wheel, or by typing) must not open
// each port it passes. A choice from the dropped-down list is taken at
// once; one stepped to is taken on Enter, when the dropped-down list closes,
// or once the selection has rested for kRestMs.
#pragma once

#include <QComboBox>
#include <QTimer>

namespace tallyport {

class ChoiceList : public QComboBox {
    Q_OBJECT

public:
    static constexpr int kRestMs = 600;

    explicit ChoiceList(QWidget* parent = nullptr);

    // An entry was stepped to and is not taken yet.
    bool IsChoicePending() const { return pending_; }

    void showPopup() override;
    void hidePopup() override;

signals:
    // The operator chose the current entry.
    void chosen(int index);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    void Activated(int index);
    void TakePending();

    QTimer rest_;
    bool stepping_ = false;  // within a key press or a wheel turn
    bool pending_ = false;
    int before_ = -1;  // the entry the steps began at
};

}  // namespace tallyport
