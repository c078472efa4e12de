#pragma once

#include <QLabel>

// A label that reports a press of any mouse button as clicked(). Given keyboard focus, it also
// reports Return, Enter and Space, and shows the focus as a frame around its text.
class QLabelClickable : public QLabel
{
    Q_OBJECT

public:
    explicit QLabelClickable(QWidget *parent = nullptr);

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
};
