#include "ui/QLabelClickable.h"

#include <QKeyEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>

QLabelClickable::QLabelClickable(QWidget *parent)
    : QLabel(parent, Qt::WindowFlags())
{
}

// Any button counts, and the press is kept here: handing it to QLabel would let it travel on
// to the parent, which lies under the link and has no business with it.
void QLabelClickable::mousePressEvent(QMouseEvent *event)
{
    Q_UNUSED(event)
    emit clicked();
}

// The keys that follow a link or press a button. A held key does not repeat the click.
void QLabelClickable::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (!event->isAutoRepeat())
            emit clicked();
        event->accept();
        return;
    default:
        QLabel::keyPressEvent(event);
    }
}

// QLabel draws no focus mark of its own; the style's focus frame goes around the text, as on a
// focused button.
void QLabelClickable::paintEvent(QPaintEvent *event)
{
    QLabel::paintEvent(event);
    if (!hasFocus())
        return;
    QStyleOptionFocusRect option;
    option.initFrom(this);
    option.backgroundColor = palette().color(backgroundRole());
    const QRect text = fontMetrics().boundingRect(contentsRect(), int(alignment()), this->text());
    option.rect = text.adjusted(-2, -1, 2, 1).intersected(rect());
    QPainter painter(this);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
}
