#include "TestEnvironment.h"

#include "ui/DensityPixmap.h"
#include "ui/MainWindowForm.h"
#include "ui/QLabelClickable.h"

#include <QAbstractButton>
#include <QFontMetricsF>
#include <QLabel>
#include <QMainWindow>
#include <QPainter>
#include <QWindow>

#include <memory>

// The bare form at the scale factor this run was started with (QT_SCALE_FACTOR or
// QT_SCREEN_SCALE_FACTORS; KELVANE_EXPECTED_RATIO says which ratio that must give).
class tst_Density : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void windowScalesWithTheScreen();
    void textsFit();
    void helpIconDrawnFromItsVariant();
    void backgroundNeverEnlarged();

private:
    QWidget *widget(const char *name) const;

    std::unique_ptr<QMainWindow> m_window;
    MainWindowForm m_form;
    qreal m_ratio = 1.0;
};

namespace {

// Pixels only: Qt 6 compares images' density ratios too.
QImage pixelsOf(QImage image)
{
    image.setDevicePixelRatio(1.0);
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// Whether picture appears in image, pixel for pixel, with its top-left corner within a pixel of
// around (positions at fractional scales round either way).
bool containsAround(const QImage &image, const QImage &picture, const QPoint &around)
{
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            const QRect place(around + QPoint(dx, dy), picture.size());
            if (image.rect().contains(place) && image.copy(place) == picture)
                return true;
        }
    }
    return false;
}

} // namespace

void tst_Density::initTestCase()
{
    m_window = std::make_unique<QMainWindow>();
    m_form.setupUi(m_window.get());
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    m_ratio = m_window->devicePixelRatioF();
    bool given = false;
    const double expected = qEnvironmentVariable("KELVANE_EXPECTED_RATIO").toDouble(&given);
    QVERIFY2(given, "KELVANE_EXPECTED_RATIO is not set");
    QCOMPARE(m_ratio, expected);
}

void tst_Density::cleanupTestCase()
{
    m_window.reset();
}

QWidget *tst_Density::widget(const char *name) const
{
    return m_form.centralWidget->findChild<QWidget *>(QString::fromLatin1(name));
}

// The form keeps its size on the form's scale; on the screen it is that size times the factor,
// rounded as Qt rounds a scaled size.
void tst_Density::windowScalesWithTheScreen()
{
    QCOMPARE(m_window->size(), QSize(600, 190));
    const QSize onScreen = (QSizeF(600, 190) * m_ratio).toSize();
    QCOMPARE(m_window->grab().size(), onScreen);
    const QWindow *window = m_window->windowHandle();
    QVERIFY(window);
    QCOMPARE((QSizeF(window->size()) * window->devicePixelRatio()).toSize(), onScreen);
}

// Every label's and button's text fits the width it has, measured in the font as drawn on this
// screen.
void tst_Density::textsFit()
{
    const QList<QWidget *> children = m_form.centralWidget->findChildren<QWidget *>();
    int measured = 0;
    for (QWidget *child : children) {
        QString text;
        int room = 0;
        if (auto *label = qobject_cast<QLabel *>(child)) {
            text = label->text();
            room = label->contentsRect().width() - 2 * label->margin();
        } else if (auto *button = qobject_cast<QAbstractButton *>(child)) {
            text = button->text();
            room = button->width() - 12; // the frame and padding a style leaves at least
        }
        if (text.isEmpty())
            continue;
        const qreal width = QFontMetricsF(child->font(), child).horizontalAdvance(text);
        QVERIFY2(width <= room, qPrintable(QStringLiteral("%1: \"%2\" needs %3 of %4")
                                               .arg(child->objectName(), text)
                                               .arg(width)
                                               .arg(room)));
        ++measured;
    }
    QVERIFY(measured >= 7);
}

void tst_Density::helpIconDrawnFromItsVariant()
{
    auto *icon = qobject_cast<QLabel *>(widget("HelpIcon"));
    QVERIFY(icon);
    qreal variantRatio = 0;
    const QString variant =
        DensityPixmap::VariantFor(QStringLiteral(":/Images/HelpIcon.png"), m_ratio, &variantRatio);
    QCOMPARE(variantRatio, m_ratio);
    const QImage picture = pixelsOf(QImage(variant));
    QCOMPARE(picture.size(), (QSizeF(16, 16) * m_ratio).toSize());

    const QPixmap shown = icon->pixmap(Qt::ReturnByValue);
    QCOMPARE(shown.devicePixelRatio(), m_ratio);
    QCOMPARE(pixelsOf(shown.toImage()), picture);

    // Drawn one to one: the variant's pixels appear unchanged where the label puts the icon,
    // right-aligned and vertically centred in its 31 x 31.
    const QImage drawn = pixelsOf(icon->grab().toImage());
    const QPoint around((QPointF(31 - 16, (31 - 16) / 2) * m_ratio).toPoint());
    QImage expected(picture.size(), picture.format());
    expected.fill(drawn.pixelColor(0, 0)); // the label's own background, left of the icon
    QPainter painter(&expected);
    painter.drawImage(0, 0, picture);
    painter.end();
    QVERIFY2(containsAround(drawn, expected, around), qPrintable(variant));

    // The same check tells an enlarged 100 % picture apart.
    if (m_ratio > 1) {
        QImage enlarged(picture.size(), picture.format());
        enlarged.fill(drawn.pixelColor(0, 0));
        QPainter painter(&enlarged);
        painter.drawImage(enlarged.rect(), pixelsOf(QImage(QStringLiteral(":/Images/HelpIcon.png"))));
        painter.end();
        QVERIFY(!containsAround(drawn, enlarged, around));
    }
}

// At 200 % the background is its 200 % picture, pixel for pixel; at 125 and 150 % it is reduced
// from it, so it shows more detail than the 100 % picture enlarged.
void tst_Density::backgroundNeverEnlarged()
{
    QWidget *background = widget("label");
    QVERIFY(background);
    const QImage drawn = pixelsOf(background->grab().toImage());
    QCOMPARE(drawn.size(), (QSizeF(601, 190) * m_ratio).toSize());
    const QString source = m_ratio > 1 ? QStringLiteral(":/Images/Background@2x.png")
                                       : QStringLiteral(":/Images/Background.png");
    const QImage picture = pixelsOf(QImage(source));
    if (qFuzzyCompare(m_ratio, 1.0) || qFuzzyCompare(m_ratio, 2.0)) {
        QCOMPARE(drawn, picture.copy(drawn.rect()));
        return;
    }
    // Reduced from the 200 % picture, the drawing is nearer to that picture reduced than to the
    // 100 % picture enlarged.
    const auto distance = [this, &drawn](const QString &path, qreal pictureRatio) {
        const QImage picture(path);
        const QSize size = (QSizeF(picture.size()) * (m_ratio / pictureRatio)).toSize();
        const QImage scaled = pixelsOf(
            picture.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        qint64 sum = 0;
        for (int y = 0; y < drawn.height(); ++y) {
            for (int x = 0; x < drawn.width(); ++x) {
                const QRgb a = drawn.pixel(x, y);
                const QRgb b = scaled.pixel(x, y);
                sum += qAbs(qRed(a) - qRed(b)) + qAbs(qGreen(a) - qGreen(b))
                    + qAbs(qBlue(a) - qBlue(b));
            }
        }
        return sum;
    };
    const qint64 fromDense = distance(QStringLiteral(":/Images/Background@2x.png"), 2);
    const qint64 fromPlain = distance(QStringLiteral(":/Images/Background.png"), 1);
    QVERIFY2(fromDense < fromPlain,
             qPrintable(QStringLiteral("%1 against %2").arg(fromDense).arg(fromPlain)));
}

KELVANE_TEST_MAIN(tst_Density)
#include "tst_density.moc"
