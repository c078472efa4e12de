/*
 * Plugs a factory into Qt's accessibility that makes special interfaces for two kinds of label and
 * leaves other objects to Qt. The factory goes by the class name it is given and, for plain
 * labels, by the dynamic property that MarkAsDecoration sets. Qt keeps the interface once made for
 * an object, so a mark set later changes nothing.
 */
#include "ui/FormAccessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>
#include <QMetaObject>
#include <QWidget>

namespace {

const char DecorationProperty[] = "kelvaneDecoration";

// A QLabelClickable: announced as a link by its text, and pressed like one.
class LinkAccessible : public QAccessibleWidget
{
public:
    explicit LinkAccessible(QWidget *widget)
        : QAccessibleWidget(widget, QAccessible::Link)
    {
    }

    QString text(QAccessible::Text t) const override
    {
        // An accessible name set on the widget wins over its text. The cast holds because the
        // factory makes this interface for QLabelClickable alone.
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return static_cast<QLabel *>(widget())->text();
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.linked = true;
        return state;
    }

    QStringList actionNames() const override
    {
        return QStringList(pressAction()) + QAccessibleWidget::actionNames();
    }

    void doAction(const QString &actionName) override
    {
        // Emits the label's own signal by name, so this press reaches the same slots as a click.
        if (actionName == pressAction())
            QMetaObject::invokeMethod(widget(), "clicked");
        else
            QAccessibleWidget::doAction(actionName);
    }
};

// A picture that only decorates: present in the tree, but told to be invisible, which screen
// readers skip.
class DecorationAccessible : public QAccessibleWidget
{
public:
    explicit DecorationAccessible(QWidget *widget)
        : QAccessibleWidget(widget, QAccessible::Graphic)
    {
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.invisible = true;
        return state;
    }
};

QAccessibleInterface *formAccessible(const QString &className, QObject *object)
{
    if (!object || !object->isWidgetType())
        return nullptr;
    auto *widget = static_cast<QWidget *>(object);
    if (className == QLatin1String("QLabelClickable"))
        return new LinkAccessible(widget);
    if (className == QLatin1String("QLabel") && object->property(DecorationProperty).toBool())
        return new DecorationAccessible(widget);
    // Null sends Qt on to the next factory, then to the base class's name, down to its own
    // interfaces.
    return nullptr;
}

} // namespace

void InstallFormAccessibility()
{
    static bool installed = false;
    if (installed)
        return;
    QAccessible::installFactory(formAccessible);
    installed = true;
}

void MarkAsDecoration(QWidget *Widget)
{
    Widget->setProperty(DecorationProperty, true);
}
