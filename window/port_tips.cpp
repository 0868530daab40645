/*
 * Writes the port list's tooltips from one DescribePorts call. An event filter on the box and on
 * its popup's window calls Refresh when a tooltip is asked for or the popup shows. SetNote keeps
 * its text, so later refreshes add it again.
 */
#include "window/port_tips.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QEvent>

#include "core/port_names.h"

namespace tallyport {

PortTips::PortTips(QComboBox* ports)
    : QObject(ports), ports_(ports), popup_(ports->view()->window()) {
    ports_->installEventFilter(this);
    popup_->installEventFilter(this);
}

void PortTips::Refresh() {
    const std::vector<std::string> texts = tallyport::DescribePorts(ports_->count());
    for (int i = 0; i < ports_->count(); ++i) {
        ports_->setItemData(i, QString::fromStdString(texts[i]), Qt::ToolTipRole);
    }
    // With no entry chosen the index is -1, and the tip is the note alone or empty.
    const int current = ports_->currentIndex();
    QString tip = current >= 0 ? QString::fromStdString(texts[current]) : QString();
    if (!note_.isEmpty()) tip += (tip.isEmpty() ? "" : "\n") + note_;
    ports_->setToolTip(tip);
}

void PortTips::SetNote(const QString& note) {
    note_ = note;
    Refresh();
}

bool PortTips::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == ports_ && event->type() == QEvent::ToolTip) ||
        (watched == popup_ && event->type() == QEvent::Show)) {
        Refresh();
    }
    // Passed on, so the box still shows the tooltip itself.
    return QObject::eventFilter(watched, event);
}

}  // namespace tallyport
