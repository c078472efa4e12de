#include "ui/EnterKeyClicks.h"

#include <QAbstractButton>
#include <QKeyEvent>

EnterKeyClicks::EnterKeyClicks(QObject *parent)
    : QObject(parent)
{
}

bool EnterKeyClicks::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return QObject::eventFilter(watched, event);
    auto *button = qobject_cast<QAbstractButton *>(watched);
    const auto *key = static_cast<QKeyEvent *>(event);
    if (!button || (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
        || key->modifiers() & ~Qt::KeypadModifier)
        return QObject::eventFilter(watched, event);
    // The button shows itself pressed for a moment, then clicks, as with Space; a held key
    // clicks once.
    if (!key->isAutoRepeat() && button->isEnabled())
        button->animateClick();
    return true;
}
