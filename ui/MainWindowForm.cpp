/*
 * Builds the main window's controls by hand and stores them in the form's public pointers. setupUi
 * drives it all: helpers first create the controls, later ones set stacking, Tab order, key
 * handling and screen-reader labels on controls that must exist by then, and retranslateUi fills
 * in the texts. The helpers share only the form and the window. The controls are children of the
 * central widget, so they are deleted with the window and the form owns none of them.
 */
#include "ui/MainWindowForm.h"

#include <QMainWindow>
#include "ui/DensityPixmap.h"
#include "ui/EnterKeyClicks.h"
#include "ui/FormAccessibility.h"
#include "ui/QLabelClickable.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

namespace {

// Serves as both minimum and maximum, so the window cannot be resized. The rectangles below are
// laid out for this size and do not adapt to another.
const QSize WindowSize(600, 190);

// Every control sits at a fixed position, so each is born with its name and its place.
template<typename Widget>
Widget *placeWidget(QWidget *parent, const char *name, const QRect &geometry)
{
    // The parent owns the widget and shows it along with itself, which holds because the controls
    // are made before the window is shown.
    auto *widget = new Widget(parent);
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(geometry);
    return widget;
}

QAction *namedAction(QMainWindow *window, const char *name)
{
    auto *action = new QAction(window);
    action->setObjectName(QString::fromLatin1(name));
    return action;
}

void setupWindow(QMainWindow *window)
{
    // A name the caller has already given is kept.
    if (window->objectName().isEmpty())
        window->setObjectName(QStringLiteral("MainWindow"));
    window->resize(WindowSize);
    window->setMinimumSize(WindowSize);
    window->setMaximumSize(WindowSize);

    QIcon icon;
    icon.addFile(QStringLiteral(":/Images/AppIcon.ico"), QSize(), QIcon::Normal, QIcon::Off);
    // The sizes that 125 % asks for (title bar and task bar), which the .ico does not hold.
    icon.addFile(QStringLiteral(":/Images/AppIcon-20.png"), QSize(), QIcon::Normal, QIcon::Off);
    icon.addFile(QStringLiteral(":/Images/AppIcon-40.png"), QSize(), QIcon::Normal, QIcon::Off);
    window->setWindowIcon(icon);
    // Set on the window, this reaches its child widgets too; a control's own style sheet, as on
    // convertButton, is applied on top of it.
    window->setStyleSheet(QStringLiteral("font-size: 12px;"));
}

void setupFileRow(MainWindowForm *form)
{
    QWidget *parent = form->centralWidget;
    form->selectFileButton =
        placeWidget<QPushButton>(parent, "selectFileButton", QRect(482, 34, 111, 24));
    form->selectFileLabel =
        placeWidget<QLabel>(parent, "selectFileLabel", QRect(12, 10, 461, 21));
    // Created with the file row but placed in the bottom one, beside showFilesButton: it ends at x
    // = 348 + 121 = 469, and that button starts at 472.
    form->convertButton =
        placeWidget<QPushButton>(parent, "convertButton", QRect(348, 140, 121, 31));
    form->convertButton->setStyleSheet(QStringLiteral("font-size:12px;"));
    form->selectedFileLineEdit =
        placeWidget<QLineEdit>(parent, "selectedFileLineEdit", QRect(10, 36, 462, 21));
    // Read-only still takes the focus, so the path can be selected and copied, and the field keeps
    // its place in the Tab order.
    form->selectedFileLineEdit->setReadOnly(true);
}

void setupFormatRow(MainWindowForm *form)
{
    QWidget *parent = form->centralWidget;
    // Where MainWindow::SetupWindowsUI runs, it lifts this label and qualityLabel by 6, from 74 to
    // 68, counting from the tops set here.
    form->outputFormatLabel =
        placeWidget<QLabel>(parent, "outputFormatLabel", QRect(13, 74, 101, 21));
    form->outputFormatComboBox =
        placeWidget<QComboBox>(parent, "outputFormatComboBox", QRect(10, 91, 325, 26));
    form->qualityComboBox =
        placeWidget<QComboBox>(parent, "qualityComboBox", QRect(349, 91, 244, 26));
    form->qualityLabel =
        placeWidget<QLabel>(parent, "qualityLabel", QRect(353, 74, 121, 21));
    form->showFilesButton =
        placeWidget<QPushButton>(parent, "showFilesButton", QRect(472, 140, 121, 31));
    form->statusLabel = placeWidget<QLabel>(parent, "statusLabel", QRect(12, 120, 231, 21));
}

void setupProgressArea(MainWindowForm *form)
{
    QWidget *parent = form->centralWidget;
    // The top edge at 208 is beyond the window's height of 190, so the view takes no room from the
    // other controls.
    form->adWebView = placeWidget<AdView>(parent, "adWebView", QRect(0, 208, 601, 41));
    form->adWebView->setMinimumSize(QSize(520, 0));
    PrepareAdView(form->adWebView);

    form->progressBar =
        placeWidget<QProgressBar>(parent, "progressBar", QRect(12, 144, 325, 23));
    form->progressBar->setValue(0);
    form->progressBar->setTextVisible(true);
}

void setupDecoration(MainWindowForm *form)
{
    QWidget *parent = form->centralWidget;
    form->label = placeWidget<QLabel>(parent, "label", QRect(0, 0, 601, 190));
    form->label->setMinimumSize(QSize(520, 180));
    form->label->setMaximumSize(QSize(800, 190));
    // Qt's style sheets take "Background@2x.png" at any density above 100 %.
    form->label->setStyleSheet(
        QStringLiteral("background-image: url(:/Images/Background.png)"));
    MarkAsDecoration(form->label);

    const Qt::Alignment rightCentred = Qt::AlignRight | Qt::AlignVCenter;
    // The link covers x from 540 to 591 and the pictogram from 530 to 561, so they overlap; the
    // stacking order decides which of them gets the mouse there.
    form->HelpLabel = placeWidget<QLabelClickable>(parent, "HelpLabel", QRect(540, 0, 51, 31));
    form->HelpLabel->setCursor(QCursor(Qt::PointingHandCursor));
    form->HelpLabel->setStyleSheet(
        QStringLiteral("color: blue; text-decoration: underline; "));
    form->HelpLabel->setAlignment(rightCentred);
    // Reached by Tab; a click keeps the focus where it was, as before.
    form->HelpLabel->setFocusPolicy(Qt::TabFocus);

    form->HelpIcon = placeWidget<QLabel>(parent, "HelpIcon", QRect(530, 2, 31, 31));
    form->HelpIcon->setStyleSheet(QStringLiteral("color: blue; text-decoration: underline;"));
    // The pixmap ":/Images/HelpIcon.png", in the variant made for the screen's density.
    new DensityPixmap(form->HelpIcon, QStringLiteral(":/Images/HelpIcon.png"));
    form->HelpIcon->setAlignment(rightCentred);
    MarkAsDecoration(form->HelpIcon);
}

// The background picture goes to the bottom and the help link to the top, so that the link
// also covers the pictogram beside it and takes its presses.
void raiseInStackingOrder(const MainWindowForm *form)
{
    // Each raise puts a widget above all its siblings, so the last in the list ends on top. A new
    // control has to be added here as well, or it stays beneath the background picture.
    const QList<QWidget *> bottomToTop = {
        form->label, form->selectFileButton, form->selectFileLabel, form->convertButton,
        form->selectedFileLineEdit, form->outputFormatLabel, form->outputFormatComboBox,
        form->qualityComboBox, form->qualityLabel, form->showFilesButton, form->statusLabel,
        form->adWebView, form->progressBar, form->HelpIcon, form->HelpLabel,
    };
    for (QWidget *widget : bottomToTop)
        widget->raise();
}

// Tab follows the way a user works through the form, top to bottom, and ends at Help. Return
// and Enter press the focused button as Space does.
void setupKeyboard(QMainWindow *window, const MainWindowForm *form)
{
    const QList<QWidget *> tabOrder = {
        form->selectFileButton, form->selectedFileLineEdit, form->outputFormatComboBox,
        form->qualityComboBox, form->convertButton, form->showFilesButton, form->HelpLabel,
    };
    // Each call puts the second widget right behind the first, so the chain is linked from the
    // front: seven controls take six calls.
    for (int i = 1; i < tabOrder.size(); ++i)
        QWidget::setTabOrder(tabOrder.at(i - 1), tabOrder.at(i));

    // One filter serves all three buttons, since it keeps no state and acts on whichever button
    // received the key. The window owns it.
    auto *enterKeyClicks = new EnterKeyClicks(window);
    for (QPushButton *button : {form->selectFileButton, form->convertButton, form->showFilesButton})
        button->installEventFilter(enterKeyClicks);
}

// Screen readers name the file field and the lists by the labels above them.
void setupAccessibility(const MainWindowForm *form)
{
    InstallFormAccessibility();
    form->selectFileLabel->setBuddy(form->selectedFileLineEdit);
    form->outputFormatLabel->setBuddy(form->outputFormatComboBox);
    form->qualityLabel->setBuddy(form->qualityComboBox);
}

} // namespace

// Call this before using any of the form's pointers. The order of steps matters: stacking,
// keyboard and accessibility dereference controls that the four helpers before them create, and
// connectSlotsByName finds children by object name, so it runs once they are all named and
// parented.
void MainWindowForm::setupUi(QMainWindow *window)
{
    setupWindow(window);

    actionBoom = namedAction(window, "actionBoom");
    actionSend_Diagnostics = namedAction(window, "actionSend_Diagnostics");

    centralWidget = new QWidget(window);
    centralWidget->setObjectName(QStringLiteral("centralWidget"));
    setupFileRow(this);
    setupFormatRow(this);
    setupProgressArea(this);
    setupDecoration(this);
    window->setCentralWidget(centralWidget);

    // Later siblings start out on top, so the background, made after the buttons and fields, would
    // cover them without this call.
    raiseInStackingOrder(this);
    setupKeyboard(window, this);
    setupAccessibility(this);

    retranslateUi(window);
    QMetaObject::connectSlotsByName(window);
}

// Puts back the default texts, including the raw %SourceFormatExtension% mark and the built-in
// title. MainWindow's constructor replaces both after setupUi, so a caller that runs this again
// has to replace them again.
void MainWindowForm::retranslateUi(QMainWindow *window)
{
    window->setWindowTitle(QApplication::translate("MainWindow", "Kelvane", nullptr));
    actionBoom->setText(QApplication::translate("MainWindow", "Visit Website", nullptr));
    actionSend_Diagnostics->setText(
        QApplication::translate("MainWindow", "Send Feedback", nullptr));
    selectFileButton->setText(QApplication::translate("MainWindow", "Find File", nullptr));
    selectFileLabel->setText(QApplication::translate(
        "MainWindow", "Select a %SourceFormatExtension% file from your computer:", nullptr));
    convertButton->setText(QApplication::translate("MainWindow", "Convert", nullptr));
    outputFormatLabel->setText(
        QApplication::translate("MainWindow", "Output format:", nullptr));
    // Emptied first, so that another call does not list the entry twice. The output format list is
    // left alone, as MainWindow fills it.
    qualityComboBox->clear();
    qualityComboBox->addItem(
        QApplication::translate("MainWindow", "Always use highest quality", nullptr));
    qualityLabel->setText(QApplication::translate("MainWindow", "Preferred quality:", nullptr));
    showFilesButton->setText(QApplication::translate("MainWindow", "Show Files", nullptr));
    statusLabel->setText(QString());
    label->setText(QString());
    HelpLabel->setText(QApplication::translate("MainWindow", "Help", nullptr));
    HelpIcon->setText(QString());
#if QT_CONFIG(accessibility)
    // The bar has no label as its buddy, so its name for screen readers is set directly.
    progressBar->setAccessibleName(
        QApplication::translate("MainWindow", "Conversion progress", nullptr));
    HelpLabel->setAccessibleDescription(
        QApplication::translate("MainWindow", "Opens the homepage in your web browser", nullptr));
#endif
}
