/*
 * Checks the bare form without the controller that later fills it: layout, texts, stacking,
 * pictures, keys and what assistive tools are told. One QMainWindow is built and shown in
 * initTestCase() and shared by all tests, so focus and field contents carry over from one to the
 * next, and the order of the slots matters. Many data rows are named after an object, and the test
 * finds its widget through the current row's tag. The picture tests compare decoded images and
 * also read the raw bytes of the compiled-in resources.
 */
#include "TestEnvironment.h"

#include "ui/DensityPixmap.h"
#include "ui/MainWindowForm.h"
#include "ui/QLabelClickable.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QResource>
#include <QSignalSpy>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>
#include <QtEndian>

#include <memory>

// Counts the mouse presses that reach the watched object, whoever they were aimed at.
class PressCounter : public QObject
{
public:
    using QObject::QObject;
    int presses = 0;

protected:
    // Passes the event on to the base class, which does not filter it out, so watching an object
    // leaves its behaviour unchanged.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::MouseButtonPress)
            ++presses;
        return QObject::eventFilter(watched, event);
    }
};

class tst_MainWindowForm : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void windowIsFixedAndBare();
    void formMembersNameTheirObjects();
    void widgets_data();
    void widgets();
    void styleSheets_data();
    void styleSheets();
    void sizeLimits_data();
    void sizeLimits();
    void inputsStartEmpty();
    void stackingOrder();
    void helpLinkLook();
    void helpLabelTakesEveryButton_data();
    void helpLabelTakesEveryButton();
    void pressOnPictogramReachesHelpLabel();
    void helpIconCannotClick();
    void actions_data();
    void actions();
    void adWebViewIsBlank();
    void pngPictures_data();
    void pngPictures();
    void appIconHasEightFrames();
    void windowIconUsesAppIcon();
    void windowIconHasEverySize_data();
    void windowIconHasEverySize();
    void densityVariants_data();
    void densityVariants();
    void variantChoice_data();
    void variantChoice();

    // Qt Test runs the slots in the order they are declared. This one expects that no control has
    // been given the focus yet, so it must stay ahead of the tests below that call setFocus().
    void tabFollowsTheForm();
    void helpLinkKeys_data();
    void helpLinkKeys();
    void helpLinkShowsFocus();
    void buttonKeys_data();
    void buttonKeys();
    void accessibleNamesAndRoles_data();
    void accessibleNamesAndRoles();
    void decorationIsHidden_data();
    void decorationIsHidden();
    void helpLinkPressedThroughAccessibility();
    void fileFieldTellsChosenFile();

private:
    QWidget *central() const;
    QWidget *widget(const QString &name) const;
    QRect pictogramRect() const;

    std::unique_ptr<QMainWindow> m_window;
    // Holds plain pointers to objects that belong to m_window. They are valid from initTestCase()
    // until cleanupTestCase() destroys the window.
    MainWindowForm m_form;
};

namespace {

// Colour types of a PNG header.
const int PngRgb = 2;
const int PngRgba = 6;

// In the order the frames have inside the .ico file, since appIconHasEightFrames() compares them
// position by position.
const QVector<int> AppIconSizes = {128, 96, 72, 64, 48, 32, 24, 16};

// Gives an empty array when the resource cannot be opened. Callers therefore check the length
// before they read at fixed offsets.
QByteArray resourceBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

} // namespace

void tst_MainWindowForm::initTestCase()
{
    // The bare form, as it stands before the window's controller fills it in.
    m_window = std::make_unique<QMainWindow>();
    m_form.setupUi(m_window.get());
    m_window->show();
    // Visibility, mouse presses through the window system and keyboard focus all need a window
    // that is really on the screen, not just one that was told to show.
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    // Later tests use central() without a check. A failure here stops the run before they would
    // follow a null pointer.
    QVERIFY(central());
}

void tst_MainWindowForm::cleanupTestCase()
{
    m_window.reset();
}

QWidget *tst_MainWindowForm::central() const
{
    return m_window->findChild<QWidget *>(QStringLiteral("centralWidget"),
                                          Qt::FindDirectChildrenOnly);
}

// Turns a row's tag into its widget, or null if there is none. The window and its central widget
// are handled apart because the last search looks only at the direct children of centralWidget;
// that also keeps out the inner widgets of lists and fields.
QWidget *tst_MainWindowForm::widget(const QString &name) const
{
    if (name == m_window->objectName())
        return m_window.get();
    if (name == QLatin1String("centralWidget"))
        return central();
    return central()->findChild<QWidget *>(name, Qt::FindDirectChildrenOnly);
}

// Where the help pictogram is drawn, in centralWidget's coordinates.
QRect tst_MainWindowForm::pictogramRect() const
{
    auto *icon = qobject_cast<QLabel *>(widget(QStringLiteral("HelpIcon")));
    if (!icon)
        return QRect();
    // Repeats how a label places its picture. HelpIcon is 31 by 31 at (530, 2), aligned right and
    // vertically centred, so a 16 by 16 picture starts at x = 31 - 16 = 15 and y = 15 - 8 = 7
    // inside it, which is (545, 9) in centralWidget. That lies within HelpLabel, which covers x
    // 540 to 590 and y 0 to 30.
    const QRect inIcon = QStyle::alignedRect(icon->layoutDirection(), icon->alignment(),
                                             icon->pixmap(Qt::ReturnByValue).size(),
                                             icon->contentsRect());
    return inIcon.translated(icon->pos());
}

void tst_MainWindowForm::windowIsFixedAndBare()
{
    QCOMPARE(m_window->objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(m_window->windowTitle(), QStringLiteral("Kelvane"));
    QCOMPARE(m_window->size(), QSize(600, 190));
    QCOMPARE(m_window->minimumSize(), QSize(600, 190));
    QCOMPARE(m_window->maximumSize(), QSize(600, 190));

    // Minimum and maximum are equal, so a resize from code is clamped back to the same size.
    m_window->resize(800, 400);
    QCOMPARE(m_window->size(), QSize(600, 190));

    QCOMPARE(m_window->centralWidget(), central());
    QCOMPARE(central()->metaObject()->className(), "QWidget");
    QCOMPARE(central()->geometry(), QRect(0, 0, 600, 190));
    // menuWidget() only looks. menuBar() and statusBar() would create the missing bar on the first
    // call and so make the very thing whose absence is checked.
    QVERIFY(!m_window->menuWidget());
    QVERIFY(!m_window->findChild<QStatusBar *>());
    QVERIFY(m_window->findChildren<QToolBar *>().isEmpty());
}

// The controller can reach widgets through the form's members, while these tests find them by
// object name. Checking that both lead to the same name keeps the two ways from drifting apart.
void tst_MainWindowForm::formMembersNameTheirObjects()
{
    const QVector<QPair<QObject *, const char *>> members = {
        {m_form.actionBoom, "actionBoom"},
        {m_form.actionSend_Diagnostics, "actionSend_Diagnostics"},
        {m_form.centralWidget, "centralWidget"},
        {m_form.selectFileButton, "selectFileButton"},
        {m_form.selectFileLabel, "selectFileLabel"},
        {m_form.convertButton, "convertButton"},
        {m_form.selectedFileLineEdit, "selectedFileLineEdit"},
        {m_form.outputFormatLabel, "outputFormatLabel"},
        {m_form.outputFormatComboBox, "outputFormatComboBox"},
        {m_form.qualityComboBox, "qualityComboBox"},
        {m_form.qualityLabel, "qualityLabel"},
        {m_form.showFilesButton, "showFilesButton"},
        {m_form.statusLabel, "statusLabel"},
        {m_form.adWebView, "adWebView"},
        {m_form.progressBar, "progressBar"},
        {m_form.label, "label"},
        {m_form.HelpLabel, "HelpLabel"},
        {m_form.HelpIcon, "HelpIcon"},
    };
    for (const auto &member : members) {
        QVERIFY2(member.first, member.second);
        QCOMPARE(member.first->objectName(), QString::fromLatin1(member.second));
    }
}

void tst_MainWindowForm::widgets_data()
{
    QTest::addColumn<QByteArray>("className");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QVariant>("text"); // invalid: the widget shows no text of its own

    // An empty string is still a valid variant, so these rows demand an empty text, whereas the
    // invalid variant below makes widgets() skip the comparison.
    const QVariant empty = QString();
    const QVariant none;
    QTest::newRow("selectFileButton")
        << QByteArray("QPushButton") << QRect(482, 34, 111, 24) << QVariant("Find File");
    // The placeholder is still in the text because nothing has filled in the configured format
    // yet.
    QTest::newRow("selectFileLabel")
        << QByteArray("QLabel") << QRect(12, 10, 461, 21)
        << QVariant("Select a %SourceFormatExtension% file from your computer:");
    QTest::newRow("convertButton")
        << QByteArray("QPushButton") << QRect(348, 140, 121, 31) << QVariant("Convert");
    QTest::newRow("selectedFileLineEdit")
        << QByteArray("QLineEdit") << QRect(10, 36, 462, 21) << empty;
    QTest::newRow("outputFormatLabel")
        << QByteArray("QLabel") << QRect(13, 74, 101, 21) << QVariant("Output format:");
    QTest::newRow("outputFormatComboBox")
        << QByteArray("QComboBox") << QRect(10, 91, 325, 26) << none;
    QTest::newRow("qualityComboBox")
        << QByteArray("QComboBox") << QRect(349, 91, 244, 26) << none;
    QTest::newRow("qualityLabel")
        << QByteArray("QLabel") << QRect(353, 74, 121, 21) << QVariant("Preferred quality:");
    QTest::newRow("showFilesButton")
        << QByteArray("QPushButton") << QRect(472, 140, 121, 31) << QVariant("Show Files");
    QTest::newRow("statusLabel") << QByteArray("QLabel") << QRect(12, 120, 231, 21) << empty;
    // AdView is a different class under Qt 5 and Qt 6, so the expected name is taken from the type
    // itself. At y = 208 the widget lies below the window's height of 190 and is out of sight.
    QTest::newRow("adWebView") << QByteArray(AdView::staticMetaObject.className())
                               << QRect(0, 208, 601, 41) << none;
    QTest::newRow("progressBar")
        << QByteArray("QProgressBar") << QRect(12, 144, 325, 23) << none;
    QTest::newRow("label") << QByteArray("QLabel") << QRect(0, 0, 601, 190) << empty;
    QTest::newRow("HelpLabel")
        << QByteArray("QLabelClickable") << QRect(540, 0, 51, 31) << QVariant("Help");
    QTest::newRow("HelpIcon") << QByteArray("QLabel") << QRect(530, 2, 31, 31) << empty;
}

void tst_MainWindowForm::widgets()
{
    QFETCH(QByteArray, className);
    QFETCH(QRect, geometry);
    QFETCH(QVariant, text);

    QWidget *w = widget(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY2(w, "no such child of centralWidget");
    QCOMPARE(QByteArray(w->metaObject()->className()), className);
    QCOMPARE(w->geometry(), geometry);
    // Labels, buttons and line edits all have a "text" property, so one generic lookup serves them
    // without a cast to each type.
    if (text.isValid())
        QCOMPARE(w->property("text").toString(), text.toString());
}

// The empty rows count too: a widget's sheet also applies to its children, so a stray one on
// centralWidget would restyle the whole form.
void tst_MainWindowForm::styleSheets_data()
{
    QTest::addColumn<QString>("styleSheet");

    QTest::newRow("MainWindow") << QStringLiteral("font-size: 12px;");
    QTest::newRow("centralWidget") << QString();
    QTest::newRow("selectFileButton") << QString();
    QTest::newRow("selectFileLabel") << QString();
    QTest::newRow("convertButton") << QStringLiteral("font-size:12px;");
    QTest::newRow("selectedFileLineEdit") << QString();
    QTest::newRow("outputFormatLabel") << QString();
    QTest::newRow("outputFormatComboBox") << QString();
    QTest::newRow("qualityComboBox") << QString();
    QTest::newRow("qualityLabel") << QString();
    QTest::newRow("showFilesButton") << QString();
    QTest::newRow("statusLabel") << QString();
    QTest::newRow("adWebView") << QString();
    QTest::newRow("progressBar") << QString();
    QTest::newRow("label") << QStringLiteral("background-image: url(:/Images/Background.png)");
    // Sheets are compared as text, so the blank at the end belongs to the expected value; the row
    // below has none.
    QTest::newRow("HelpLabel") << QStringLiteral("color: blue; text-decoration: underline; ");
    QTest::newRow("HelpIcon") << QStringLiteral("color: blue; text-decoration: underline;");
}

void tst_MainWindowForm::styleSheets()
{
    QFETCH(QString, styleSheet);

    QWidget *w = widget(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(w);
    QCOMPARE(w->styleSheet(), styleSheet);
}

void tst_MainWindowForm::sizeLimits_data()
{
    QTest::addColumn<QSize>("minimum");
    QTest::addColumn<QSize>("maximum");

    // Qt's own default maximum, which means that the form sets no upper limit.
    const QSize unlimited(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    QTest::newRow("adWebView") << QSize(520, 0) << unlimited;
    QTest::newRow("label") << QSize(520, 180) << QSize(800, 190);
    QTest::newRow("selectFileButton") << QSize(0, 0) << unlimited;
    QTest::newRow("HelpLabel") << QSize(0, 0) << unlimited;
}

void tst_MainWindowForm::sizeLimits()
{
    QFETCH(QSize, minimum);
    QFETCH(QSize, maximum);

    QWidget *w = widget(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(w);
    QCOMPARE(w->minimumSize(), minimum);
    QCOMPARE(w->maximumSize(), maximum);
}

// What the controller fills in later must still be untouched, or it would find stale content.
void tst_MainWindowForm::inputsStartEmpty()
{
    auto *lineEdit = central()->findChild<QLineEdit *>(QStringLiteral("selectedFileLineEdit"));
    QVERIFY(lineEdit);
    QVERIFY(lineEdit->isReadOnly());

    auto *formats = central()->findChild<QComboBox *>(QStringLiteral("outputFormatComboBox"));
    QVERIFY(formats);
    // The controller adds the output format as an item of its own. An item left in the form would
    // give the finished window two, while its tests expect exactly one.
    QCOMPARE(formats->count(), 0);

    auto *quality = central()->findChild<QComboBox *>(QStringLiteral("qualityComboBox"));
    QVERIFY(quality);
    // Unlike the output list, this one gets its single item from the form.
    QCOMPARE(quality->count(), 1);
    QCOMPARE(quality->itemText(0), QStringLiteral("Always use highest quality"));
    QCOMPARE(quality->currentIndex(), 0);

    auto *progress = central()->findChild<QProgressBar *>(QStringLiteral("progressBar"));
    QVERIFY(progress);
    QCOMPARE(progress->value(), 0);
    QVERIFY(progress->isTextVisible());
}

void tst_MainWindowForm::stackingOrder()
{
    // Siblings are painted in the order of children(), so the background label has to come first
    // or it would cover the controls. HelpLabel comes after HelpIcon, and so receives the presses
    // made on the pictogram.
    const QStringList bottomToTop = {
        "label", "selectFileButton", "selectFileLabel", "convertButton",
        "selectedFileLineEdit", "outputFormatLabel", "outputFormatComboBox",
        "qualityComboBox", "qualityLabel", "showFilesButton", "statusLabel",
        "adWebView", "progressBar", "HelpIcon", "HelpLabel",
    };
    QStringList actual;
    // Goes through all child objects, not just widgets, so a layout or another helper object added
    // to centralWidget also fails the comparison.
    for (const QObject *child : central()->children())
        actual << child->objectName();
    QCOMPARE(actual, bottomToTop);
}

void tst_MainWindowForm::helpLinkLook()
{
    auto *link = central()->findChild<QLabelClickable *>(QStringLiteral("HelpLabel"));
    auto *icon = central()->findChild<QLabel *>(QStringLiteral("HelpIcon"));
    QVERIFY(link);
    QVERIFY(icon);

    QCOMPARE(link->cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(link->alignment(), Qt::AlignRight | Qt::AlignVCenter);
    QCOMPARE(icon->alignment(), Qt::AlignRight | Qt::AlignVCenter);

    // Emptying the icon's text must not have dropped its picture.
    const QPixmap pixmap = icon->pixmap(Qt::ReturnByValue);
    QVERIFY(!pixmap.isNull());
    // Both images are brought to one pixel format first, so that only their visible content is
    // compared and not the way each was stored.
    const QImage::Format premultiplied = QImage::Format_ARGB32_Premultiplied;
    const QImage expected =
        QImage(QStringLiteral(":/Images/HelpIcon.png")).convertToFormat(premultiplied);
    QCOMPARE(pixmap.toImage().convertToFormat(premultiplied), expected);
}

void tst_MainWindowForm::helpLabelTakesEveryButton_data()
{
    // The button travels as an int, a type that test data can hold without further registration,
    // and is turned back into the enum in the test.
    QTest::addColumn<int>("buttonValue");

    QTest::newRow("left") << int(Qt::LeftButton);
    QTest::newRow("right") << int(Qt::RightButton);
    QTest::newRow("middle") << int(Qt::MiddleButton);
}

void tst_MainWindowForm::helpLabelTakesEveryButton()
{
    QFETCH(int, buttonValue);
    const auto button = Qt::MouseButton(buttonValue);

    auto *link = central()->findChild<QLabelClickable *>(QStringLiteral("HelpLabel"));
    QVERIFY(link);
    QSignalSpy clicked(link, &QLabelClickable::clicked);
    PressCounter parentPresses;
    // A widget that ignores a mouse press hands it on to its parent. No press at centralWidget
    // therefore shows that the link accepted it, whichever button was used.
    central()->installEventFilter(&parentPresses);

    QTest::mousePress(link, button, Qt::NoModifier, link->rect().center());
    QTest::mouseRelease(link, button, Qt::NoModifier, link->rect().center());

    central()->removeEventFilter(&parentPresses);
    QCOMPARE(clicked.count(), 1);
    QCOMPARE(parentPresses.presses, 0);
}

// The pictogram sits under the link; a press on any part of it must land on the link.
void tst_MainWindowForm::pressOnPictogramReachesHelpLabel()
{
    auto *link = central()->findChild<QLabelClickable *>(QStringLiteral("HelpLabel"));
    QVERIFY(link);
    const QRect pictogram = pictogramRect();
    QCOMPARE(pictogram.size(), QSize(16, 16));

    // The right and bottom edges of a QRect are inclusive, so the corners are the outermost pixels
    // that still belong to the picture: for a left edge of 545 and a width of 16, topRight() is at
    // x = 560.
    const QVector<QPoint> points = {pictogram.topLeft(), pictogram.topRight(),
                                    pictogram.bottomLeft(), pictogram.bottomRight(),
                                    pictogram.center()};
    // childAt() gives the topmost visible child at a point, which is the widget a real press there
    // would go to.
    for (const QPoint &point : points)
        QCOMPARE(central()->childAt(point), link);

    // Through the window system, as a user's press would arrive.
    QSignalSpy clicked(link, &QLabelClickable::clicked);
    const QPoint inWindow = central()->mapTo(m_window.get(), pictogram.center());
    // Aimed at the window rather than at the link, so Qt has to find the receiver itself. Pressing
    // the label directly would succeed even if another widget covered it.
    QTest::mousePress(m_window->windowHandle(), Qt::LeftButton, Qt::NoModifier, inWindow);
    QTest::mouseRelease(m_window->windowHandle(), Qt::LeftButton, Qt::NoModifier, inWindow);
    QCOMPARE(clicked.count(), 1);
}

void tst_MainWindowForm::helpIconCannotClick()
{
    QWidget *icon = widget(QStringLiteral("HelpIcon"));
    QVERIFY(icon);
    // The icon offers no such signal, so a press on the pictogram works only as long as the link
    // lies above it.
    QCOMPARE(icon->metaObject()->indexOfSignal("clicked()"), -1);
}

void tst_MainWindowForm::actions_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("actionBoom") << QStringLiteral("Visit Website");
    QTest::newRow("actionSend_Diagnostics") << QStringLiteral("Send Feedback");
}

void tst_MainWindowForm::actions()
{
    QFETCH(QString, text);

    const QString name = QString::fromLatin1(QTest::currentDataTag());
    // The actions belong to the window itself, not to centralWidget, so they are looked up among
    // the window's own children.
    auto *action = m_window->findChild<QAction *>(name, Qt::FindDirectChildrenOnly);
    QVERIFY2(action, "no such action among the window's children");
    QCOMPARE(action->text(), text);
    // No widget offers it: not the window, nor any menu or tool bar in it.
    QVERIFY(!m_window->actions().contains(action));
    for (const QWidget *child : m_window->findChildren<QWidget *>())
        QVERIFY(!child->actions().contains(action));
    // This search goes through all levels, so a second action with the same name further down
    // would be noticed.
    QCOMPARE(m_window->findChildren<QAction *>(name).count(), 1);
}

// The Qt 5 build shows a blank page in its web view; the Qt 6 build has no web view, and the
// widget that keeps its place is never shown.
void tst_MainWindowForm::adWebViewIsBlank()
{
    auto *view = central()->findChild<AdView *>(QStringLiteral("adWebView"));
    QVERIFY(view);
#if QT_VERSION_MAJOR < 6
    QCOMPARE(view->metaObject()->className(), "QWebView");
    // The page loads through the event loop, so the address may not be there on the first look.
    QTRY_COMPARE(view->url(), QUrl(QStringLiteral("about:blank")));
#else
    QCOMPARE(view->metaObject()->className(), "QWidget");
    // A child of a hidden window is not visible either. Checking the window first makes the next
    // check mean something, and isHidden() then shows that the widget itself was hidden.
    QVERIFY(m_window->isVisible());
    QVERIFY(!view->isVisible());
    QVERIFY(view->isHidden());
#endif
}

void tst_MainWindowForm::pngPictures_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("colourType");

    // Only the part the window shows (its 200 % variant is cut the same way).
    QTest::newRow("background") << QStringLiteral(":/Images/Background.png") << QSize(601, 190)
                                << PngRgb;
    QTest::newRow("help icon") << QStringLiteral(":/Images/HelpIcon.png") << QSize(16, 16)
                               << PngRgba;
}

// Looks at each picture twice: decoded, for size and transparency, and as raw bytes, because the
// decoded image no longer tells how the colours were stored in the file.
void tst_MainWindowForm::pngPictures()
{
    QFETCH(QString, path);
    QFETCH(QSize, size);
    QFETCH(int, colourType);

    QVERIFY(QResource(path).isValid());
    QCOMPARE(QResource(path).compressionAlgorithm(), QResource::NoCompression);

    const QImage image(path);
    QVERIFY(!image.isNull());
    QCOMPARE(image.size(), size);
    QCOMPARE(image.hasAlphaChannel(), colourType == PngRgba);

    // Signature (8 bytes), IHDR length and type (8), width and height (8), then bit depth
    // and colour type.
    const QByteArray bytes = resourceBytes(path);
    // The parts listed above add up to 8 + 8 + 8 = 24, so bit depth is byte 24 and colour type
    // byte 25; both must exist before they are read.
    QVERIFY(bytes.size() > 26);
    QVERIFY(bytes.startsWith("\x89PNG\r\n\x1a\n"));
    // The signature takes 8 bytes and the chunk length 4, so the chunk's type starts at byte 12.
    QCOMPARE(bytes.mid(12, 4), QByteArray("IHDR"));
    QCOMPARE(int(quint8(bytes.at(24))), 8);
    QCOMPARE(int(quint8(bytes.at(25))), colourType);
}

void tst_MainWindowForm::appIconHasEightFrames()
{
    const QString path = QStringLiteral(":/Images/AppIcon.ico");
    QCOMPARE(QResource(path).compressionAlgorithm(), QResource::NoCompression);

    QImageReader reader(path);
    QCOMPARE(reader.imageCount(), AppIconSizes.size());
    for (int size : AppIconSizes) {
        const QImage frame = reader.read();
        QVERIFY2(!frame.isNull(), qPrintable(reader.errorString()));
        QCOMPARE(frame.size(), QSize(size, size));
        QVERIFY(frame.hasAlphaChannel());
        // Moves on to the next frame explicitly, so that the next read() delivers the next size in
        // the list.
        reader.jumpToNextImage();
    }

    // The directory itself: reserved 0, type 1 (icon), the count, then 16-byte entries whose
    // first two bytes are width and height (0 standing for 256) and bytes 6-7 the bit count.
    const QByteArray bytes = resourceBytes(path);
    const auto *data = reinterpret_cast<const uchar *>(bytes.constData());
    // With eight frames this asks for 6 + 16 * 8 = 134 bytes, which covers the reads through the
    // raw pointer below.
    QVERIFY(bytes.size() >= 6 + 16 * AppIconSizes.size());
    QCOMPARE(qFromLittleEndian<quint16>(data), quint16(0));
    QCOMPARE(qFromLittleEndian<quint16>(data + 2), quint16(1));
    QCOMPARE(int(qFromLittleEndian<quint16>(data + 4)), AppIconSizes.size());
    for (int i = 0; i < AppIconSizes.size(); ++i) {
        // The first entry starts at byte 6, the second at 6 + 16 = 22, and so on.
        const uchar *entry = data + 6 + 16 * i;
        const int width = entry[0] ? entry[0] : 256;
        const int height = entry[1] ? entry[1] : 256;
        QCOMPARE(width, AppIconSizes.at(i));
        QCOMPARE(height, AppIconSizes.at(i));
        QCOMPARE(qFromLittleEndian<quint16>(entry + 6), quint16(32));
    }
}

void tst_MainWindowForm::windowIconUsesAppIcon()
{
    const QIcon icon = m_window->windowIcon();
    QVERIFY(!icon.isNull());
    const QImage frame = icon.pixmap(QSize(48, 48)).toImage();
    QImageReader reader(QStringLiteral(":/Images/AppIcon.ico"));
    QImage expected;
    // Stops at the first frame of the wanted size. If there is none, the last frame read stays in
    // expected and the size check after the loop fails.
    for (int i = 0; i < reader.imageCount() && expected.size() != QSize(48, 48); ++i) {
        reader.jumpToImage(i);
        expected = reader.read();
    }
    QCOMPARE(expected.size(), QSize(48, 48));
    QCOMPARE(frame.convertToFormat(expected.format()), expected);
}

// Every size a title bar, task bar or switcher asks for at 100 to 200 % comes from a picture of
// that size, not from a neighbour scaled.
void tst_MainWindowForm::windowIconHasEverySize_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("source"); // a PNG, or empty for the .ico's frame of that size

    // These sizes have a frame of their own in the .ico. 20 and 40, which are 16 and 32 at 125 %,
    // have none there and come from separate pictures.
    for (int size : {16, 24, 32, 48, 64})
        QTest::addRow("%d ico", size) << size << QString();
    QTest::newRow("20 png") << 20 << QStringLiteral(":/Images/AppIcon-20.png");
    QTest::newRow("40 png") << 40 << QStringLiteral(":/Images/AppIcon-40.png");
}

void tst_MainWindowForm::windowIconHasEverySize()
{
    QFETCH(int, size);
    QFETCH(QString, source);

    QImage expected;
    if (source.isEmpty()) {
        QImageReader reader(QStringLiteral(":/Images/AppIcon.ico"));
        for (int i = 0; i < reader.imageCount() && expected.width() != size; ++i) {
            reader.jumpToImage(i);
            expected = reader.read();
        }
    } else {
        QCOMPARE(QResource(source).compressionAlgorithm(), QResource::NoCompression);
        expected = QImage(source);
    }
    QCOMPARE(expected.size(), QSize(size, size));

#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // With a device pixel ratio of 1.0 the icon returns exactly size by size pixels, even on a
    // dense screen. The Qt 5 overload takes no ratio.
    const QPixmap pixmap = m_window->windowIcon().pixmap(QSize(size, size), 1.0);
#else
    const QPixmap pixmap = m_window->windowIcon().pixmap(QSize(size, size));
#endif
    const QImage::Format format = QImage::Format_ARGB32_Premultiplied;
    // Compares pixel for pixel, since an icon scaled from a neighbouring size would have the right
    // dimensions but different pixels.
    QCOMPARE(pixmap.toImage().convertToFormat(format), expected.convertToFormat(format));
}

void tst_MainWindowForm::densityVariants_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("alpha");
    // The part of the plain picture that the window shows, which the variant draws.
    QTest::addColumn<QSize>("shown");

    const QString help = QStringLiteral(":/Images/HelpIcon.png");
    // Sizes follow from the plain 16 by 16 picture: 16 * 1.25 = 20, 16 * 1.5 = 24, 16 * 2 = 32.
    // The background's shown part doubles from 601 by 190 to 1202 by 380.
    QTest::newRow("help 125") << help << QStringLiteral(":/Images/HelpIcon@1.25x.png")
                              << QSize(20, 20) << true << QSize(16, 16);
    QTest::newRow("help 150") << help << QStringLiteral(":/Images/HelpIcon@1.5x.png")
                              << QSize(24, 24) << true << QSize(16, 16);
    QTest::newRow("help 200") << help << QStringLiteral(":/Images/HelpIcon@2x.png")
                              << QSize(32, 32) << true << QSize(16, 16);
    QTest::newRow("background 200")
        << QStringLiteral(":/Images/Background.png") << QStringLiteral(":/Images/Background@2x.png")
        << QSize(1202, 380) << false << QSize(601, 190);
}

// Each variant is stored as the plain picture is, and is the same drawing of what the window
// shows: reduced to 100 %, it differs from that part of the plain picture only by the rounding
// of the reduction. Colours are compared premultiplied, so that the edges' nearly transparent
// pixels, whose colour nobody sees, weigh what they show.
void tst_MainWindowForm::densityVariants()
{
    QFETCH(QString, base);
    QFETCH(QString, path);
    QFETCH(QSize, size);
    QFETCH(bool, alpha);
    QFETCH(QSize, shown);

    QVERIFY(QResource(path).isValid());
    QCOMPARE(QResource(path).compressionAlgorithm(), QResource::NoCompression);
    const QImage variant(path);
    QCOMPARE(variant.size(), size);
    QCOMPARE(variant.hasAlphaChannel(), alpha);

    const QImage::Format format = QImage::Format_ARGB32_Premultiplied;
    const QImage whole(base);
    // copy() fills whatever lies outside the source with empty pixels. Without this check, a plain
    // picture that is too small would be compared as if it had blank edges.
    QVERIFY(whole.width() >= shown.width() && whole.height() >= shown.height());
    const QImage plain = whole.copy(QRect(QPoint(), shown)).convertToFormat(format);
    // The aspect ratio is ignored so that the result has exactly the size of plain; the loops
    // below read both images at the same coordinates.
    const QImage reduced = variant.scaled(plain.size(), Qt::IgnoreAspectRatio,
                                          Qt::SmoothTransformation).convertToFormat(format);
    qint64 difference = 0;
    for (int y = 0; y < plain.height(); ++y) {
        for (int x = 0; x < plain.width(); ++x) {
            const QRgb a = plain.pixel(x, y);
            const QRgb b = reduced.pixel(x, y);
            difference += qAbs(qRed(a) - qRed(b)) + qAbs(qGreen(a) - qGreen(b))
                + qAbs(qBlue(a) - qBlue(b)) + qAbs(qAlpha(a) - qAlpha(b));
        }
    }
    // The mean over the four channels of every pixel, on a scale of 0 to 255. A 16 by 16 picture
    // has 256 * 4 = 1024 values, so their differences must add up to less than 8192.
    const double perChannel = double(difference) / (plain.width() * plain.height() * 4);
    QVERIFY2(perChannel < 8, qPrintable(QStringLiteral("mean difference %1").arg(perChannel)));
}

// The rows describe one rule: take the smallest ratio that is not below the wanted one, and if
// none is large enough, the densest. So 1.1 gives 1.25, 1.4 gives 1.5 and 1.75 gives 2, while 3
// has to make do with 2. At 1 or less, or where no variant exists, the plain picture stays.
void tst_MainWindowForm::variantChoice_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<double>("ratio");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<double>("expectedRatio");

    const QString help = QStringLiteral(":/Images/HelpIcon.png");
    const QString images = QStringLiteral(":/Images/");
    QTest::newRow("100") << help << 1.0 << help << 1.0;
    QTest::newRow("below 100") << help << 0.75 << help << 1.0;
    QTest::newRow("110") << help << 1.1 << images + "HelpIcon@1.25x.png" << 1.25;
    QTest::newRow("125") << help << 1.25 << images + "HelpIcon@1.25x.png" << 1.25;
    QTest::newRow("124.9") << help << 1.249 << images + "HelpIcon@1.25x.png" << 1.25;
    QTest::newRow("140") << help << 1.4 << images + "HelpIcon@1.5x.png" << 1.5;
    QTest::newRow("150") << help << 1.5 << images + "HelpIcon@1.5x.png" << 1.5;
    QTest::newRow("175") << help << 1.75 << images + "HelpIcon@2x.png" << 2.0;
    QTest::newRow("200") << help << 2.0 << images + "HelpIcon@2x.png" << 2.0;
    QTest::newRow("300: the densest there is") << help << 3.0 << images + "HelpIcon@2x.png"
                                               << 2.0;
    // The background has its plain and 200 % pictures only.
    const QString background = images + "Background.png";
    // There is no 125 % background, so the next denser one is taken rather than the plain picture.
    QTest::newRow("background 125") << background << 1.25 << images + "Background@2x.png"
                                    << 2.0;
    QTest::newRow("no variants") << images + "AppIcon.ico" << 2.0 << images + "AppIcon.ico"
                                 << 1.0;
    // The last dot stands before the last slash, so it belongs to the folder and is not the start
    // of a file extension where a ratio could be inserted.
    QTest::newRow("dot only in a folder") << QStringLiteral(":/Images.d/Help") << 2.0
                                          << QStringLiteral(":/Images.d/Help") << 1.0;
}

void tst_MainWindowForm::variantChoice()
{
    QFETCH(QString, path);
    QFETCH(double, ratio);
    QFETCH(QString, expected);
    QFETCH(double, expectedRatio);

    // Zero matches no expected ratio, so the comparison fails if the call does not write to it.
    qreal chosenRatio = 0;
    QCOMPARE(DensityPixmap::VariantFor(path, ratio, &chosenRatio), expected);
    QCOMPARE(chosenRatio, expectedRatio);
}

// Tab goes through the controls in the order a user works through the form, and around.
void tst_MainWindowForm::tabFollowsTheForm()
{
    // Qt reports a focus widget only while one of the application's windows is active, so without
    // the activation focusWidget() could be null.
    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    // Nothing has had the focus yet: the first Tab-reachable control takes it.
    QCOMPARE(QApplication::focusWidget(), widget(QStringLiteral("selectFileButton")));

    // The focus starts on selectFileButton, so the first Tab leads to the field after it, and the
    // seventh closes the circle at the button again.
    const QStringList order = {
        "selectedFileLineEdit", "outputFormatComboBox", "qualityComboBox", "convertButton",
        "showFilesButton", "HelpLabel", "selectFileButton",
    };
    QStringList reached;
    for (int i = 0; i < order.size(); ++i) {
        // Each key goes to whatever holds the focus at that moment, as it would for a user; the
        // steps depend on one another.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        reached << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName()
                                                : QStringLiteral("(none)"));
    }
    QCOMPARE(reached, order);

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), widget(QStringLiteral("HelpLabel")));
}

void tst_MainWindowForm::helpLinkKeys_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("autoRepeat");
    QTest::addColumn<int>("clicks");

    QTest::newRow("Return") << int(Qt::Key_Return) << false << 1;
    QTest::newRow("Enter") << int(Qt::Key_Enter) << false << 1;
    QTest::newRow("Space") << int(Qt::Key_Space) << false << 1;
    // The 0 is what the repeated press adds. The first press of the held key still counts, and the
    // test adds that one itself.
    QTest::newRow("Return held") << int(Qt::Key_Return) << true << 0;
    QTest::newRow("Escape") << int(Qt::Key_Escape) << false << 0;
    QTest::newRow("a letter") << int(Qt::Key_H) << false << 0;
}

void tst_MainWindowForm::helpLinkKeys()
{
    QFETCH(int, key);
    QFETCH(bool, autoRepeat);
    QFETCH(int, clicks);

    auto *link = central()->findChild<QLabelClickable *>(QStringLiteral("HelpLabel"));
    QVERIFY(link);
    // The Tab key reaches the link but a mouse click does not move the focus to it, so clicks in
    // earlier tests left the focus where it was.
    QCOMPARE(link->focusPolicy(), Qt::TabFocus);
    QSignalSpy clicked(link, &QLabelClickable::clicked);
    link->setFocus(Qt::TabFocusReason);
    QTest::sendKeyEvent(QTest::Press, link, Qt::Key(key), QString(), Qt::NoModifier);
    if (autoRepeat) {
        // Built by hand because the last argument marks the event as an automatic repeat, as the
        // system sends it while a key is held down.
        QKeyEvent repeat(QEvent::KeyPress, key, Qt::NoModifier, QString(), true);
        QApplication::sendEvent(link, &repeat);
    }
    QTest::sendKeyEvent(QTest::Release, link, Qt::Key(key), QString(), Qt::NoModifier);
    // For the held key this makes 0 + 1 = 1: one click for the first press and none for its
    // repeat.
    QCOMPARE(clicked.count(), clicks + (autoRepeat ? 1 : 0));
}

// The focused link is marked; without the focus it is drawn as before.
void tst_MainWindowForm::helpLinkShowsFocus()
{
    auto *link = central()->findChild<QLabelClickable *>(QStringLiteral("HelpLabel"));
    QVERIFY(link);
    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));

    // The focus is first put elsewhere, since an earlier test may have left it on the link and the
    // reference picture must show the link without it.
    widget(QStringLiteral("selectFileButton"))->setFocus(Qt::TabFocusReason);
    const QImage unfocused = link->grab().toImage();
    link->setFocus(Qt::TabFocusReason);
    QVERIFY(link->hasFocus());
    const QImage focused = link->grab().toImage();
    widget(QStringLiteral("selectFileButton"))->setFocus(Qt::TabFocusReason);
    const QImage unfocusedAgain = link->grab().toImage();

    QVERIFY(focused != unfocused);
    // The mark has to disappear completely, so the third picture must equal the first pixel for
    // pixel.
    QCOMPARE(unfocusedAgain, unfocused);
}

void tst_MainWindowForm::buttonKeys_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<int>("clicks");

    for (const char *button : {"selectFileButton", "convertButton", "showFilesButton"}) {
        const QString name = QString::fromLatin1(button);
        QTest::addRow("%s Return", button) << name << int(Qt::Key_Return) << 0 << 1;
        // The Enter key of the number pad arrives with the keypad modifier. It must still click,
        // whereas Ctrl+Return must not, so modifiers cannot simply be required to be absent.
        QTest::addRow("%s Enter", button)
            << name << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << 1;
        QTest::addRow("%s Space", button) << name << int(Qt::Key_Space) << 0 << 1;
        QTest::addRow("%s Escape", button) << name << int(Qt::Key_Escape) << 0 << 0;
        QTest::addRow("%s Ctrl+Return", button)
            << name << int(Qt::Key_Return) << int(Qt::ControlModifier) << 0;
    }
}

void tst_MainWindowForm::buttonKeys()
{
    QFETCH(QString, button);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(int, clicks);

    auto *pushButton = central()->findChild<QPushButton *>(button);
    QVERIFY(pushButton);
    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    pushButton->setFocus(Qt::TabFocusReason);
    QSignalSpy clicked(pushButton, &QPushButton::clicked);
    QTest::keyClick(pushButton, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    // A click by key is animated: the button shows itself pressed for a moment first.
    if (clicks)
        QTRY_COMPARE(clicked.count(), clicks);
    // Waits in both cases: where no click is expected, one may come late, and where one is
    // expected, a second may follow it.
    QTest::qWait(300);
    QCOMPARE(clicked.count(), clicks);
    // Escape must not close the window either.
    QVERIFY(m_window->isVisible());
}

void tst_MainWindowForm::accessibleNamesAndRoles_data()
{
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("labelledBy"); // the label that names it, if any

    const QString none;
    QTest::newRow("selectFileButton") << int(QAccessible::Button) << "Find File" << none;
    QTest::newRow("selectedFileLineEdit")
        << int(QAccessible::EditableText)
        << "Select a %SourceFormatExtension% file from your computer:" << "selectFileLabel";
    // On Linux Qt names a list by its current item and tells its label by a relation, as
    // AT-SPI screen readers expect; elsewhere the label is the name.
#ifdef Q_OS_UNIX
    QTest::newRow("qualityComboBox") << int(QAccessible::ComboBox)
                                     << "Always use highest quality" << "qualityLabel";
#else
    QTest::newRow("qualityComboBox") << int(QAccessible::ComboBox) << "Preferred quality:"
                                     << "qualityLabel";
#endif
    // The bare form's list is empty, so it has no current item to serve as its name. The label's
    // text is therefore expected on every platform, unlike for the quality list above.
    QTest::newRow("outputFormatComboBox") << int(QAccessible::ComboBox) << "Output format:"
                                          << "outputFormatLabel";
    QTest::newRow("convertButton") << int(QAccessible::Button) << "Convert" << none;
    QTest::newRow("showFilesButton") << int(QAccessible::Button) << "Show Files" << none;
    // No label belongs to the bar, so a screen reader depends on a name given to the bar itself.
    QTest::newRow("progressBar") << int(QAccessible::ProgressBar) << "Conversion progress"
                                 << none;
    QTest::newRow("HelpLabel") << int(QAccessible::Link) << "Help" << none;
}

void tst_MainWindowForm::accessibleNamesAndRoles()
{
    QFETCH(int, role);
    QFETCH(QString, name);
    QFETCH(QString, labelledBy);

    QWidget *w = widget(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(w);
    // Qt keeps and owns the returned interface, so the tests must not delete it.
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(w);
    QVERIFY(accessible);
    QCOMPARE(int(accessible->role()), role);
    QCOMPARE(accessible->text(QAccessible::Name), name);
    QVERIFY(!accessible->state().invisible);

    QStringList labels;
    const auto relations = accessible->relations(QAccessible::Label);
    // Each relation pairs the related object's interface with the kind of relation. The object
    // behind it is the label, and its object name is what the data row gives.
    for (const auto &relation : relations)
        labels << relation.first->object()->objectName();
    // An exact comparison, so a widget without a label must have no such relation at all, and one
    // with a label just that one.
    QCOMPARE(labels, labelledBy.isEmpty() ? QStringList() : QStringList(labelledBy));
}

// The background and the pictogram say nothing to someone who cannot see them, so they are kept
// from assistive tools while they stay on the screen.
void tst_MainWindowForm::decorationIsHidden_data()
{
    QTest::addColumn<bool>("hidden");

    QTest::newRow("label") << true;
    QTest::newRow("HelpIcon") << true;
    // Labels that say something stay.
    QTest::newRow("selectFileLabel") << false;
    QTest::newRow("statusLabel") << false;
}

void tst_MainWindowForm::decorationIsHidden()
{
    QFETCH(bool, hidden);

    QWidget *w = widget(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(w);
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(w);
    QVERIFY(accessible);
    // The state's members are single-bit fields of an integer type; the cast lets the value be
    // compared with a bool.
    QCOMPARE(bool(accessible->state().invisible), hidden);
    // Hidden concerns only what accessibility reports. Really hiding the widget would take away
    // the picture as well.
    QVERIFY(w->isVisible());
}

void tst_MainWindowForm::helpLinkPressedThroughAccessibility()
{
    auto *link = central()->findChild<QLabelClickable *>(QStringLiteral("HelpLabel"));
    QVERIFY(link);
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(link);
    QVERIFY(accessible);
    QVERIFY(accessible->state().linked);
    QVERIFY(accessible->state().focusable);
    // Only the presence of a description is required, so its wording can change without touching
    // this test.
    QVERIFY(!accessible->text(QAccessible::Description).isEmpty());
    QAccessibleActionInterface *actions = accessible->actionInterface();
    QVERIFY(actions);
    QVERIFY(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));

    QSignalSpy clicked(link, &QLabelClickable::clicked);
    // The press has to end in the same clicked signal as the mouse and the keys, so that whoever
    // listens to it needs no extra handling. It must be emitted within the call, as nothing waits
    // for it here.
    actions->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(clicked.count(), 1);
}

void tst_MainWindowForm::fileFieldTellsChosenFile()
{
    auto *field = central()->findChild<QLineEdit *>(QStringLiteral("selectedFileLineEdit"));
    QVERIFY(field);
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(field);
    QVERIFY(accessible);
    // A user cannot type into the field, and a screen reader must say so, although the program can
    // still set its text.
    QVERIFY(accessible->state().readOnly);
    const QString path = QStringLiteral("/home/someone/Music/J.S. Bach - Air.flac");
    field->setText(path);
    QCOMPARE(accessible->text(QAccessible::Value), path);
    // Clearing the field checks that the old path is no longer reported, and also leaves the
    // shared form as it was found.
    field->clear();
    QCOMPARE(accessible->text(QAccessible::Value), QString());
}

KELVANE_TEST_MAIN(tst_MainWindowForm)
#include "tst_mainwindowform.moc"
