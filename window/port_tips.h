// Tooltips on the port list: for each entry, the device it opens and
// whether it is there now, looked up afresh whenever the list drops down or
// its tooltip is asked for.
#pragma once

#include <QObject>
#include <QString>

class QComboBox;

namespace tallyport {

class PortTips : public QObject {
    Q_OBJECT

public:
    // Lives as long as `ports`, whose entries are ports 1, 2, ... in order.
    explicit PortTips(QComboBox* ports);

    void Refresh();
    // A line under the current port's own, such as why the broker does not
    // take its records; empty for none.
    void SetNote(const QString& note);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QComboBox* ports_;
    QObject* popup_;
    QString note_;
};

}  // namespace tallyport
