// The yardsticks for start-up: a Qt widgets program that shows one empty 600 x 190 window, or,
// with --label, the same window holding one line of text. The second shows what any window with
// text pays before it appears (on X11: fontconfig and the accessibility bridge, which the first
// label's text wakes), beside what the form itself adds.
#include <QApplication>
#include <QLabel>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Minimal"));
    window.setFixedSize(600, 190);
    if (application.arguments().contains(QStringLiteral("--label"))) {
        auto *label = new QLabel(&window);
        label->setGeometry(10, 10, 580, 30);
        label->setText(QStringLiteral("Minimal"));
    }
    window.show();
    return application.exec();
}
