#pragma once

#include <QObject>

// Lets Return and Enter press the push button that has the keyboard focus, as Space does. Qt
// gives buttons that only inside dialogs, through their "auto default" mode, which also changes
// how they are drawn.
class EnterKeyClicks : public QObject
{
    Q_OBJECT

public:
    explicit EnterKeyClicks(QObject *parent = nullptr);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};
