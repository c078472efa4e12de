/*
 * Swaps a label's pixmap when the label is shown or its density changes. The constructor loads the
 * first picture and then watches the label's events; a file is looked up again only when the
 * label's ratio differs from the one last shown.
 */
#include "ui/DensityPixmap.h"

#include <QEvent>
#include <QFile>
#include <QLabel>
#include <QPixmap>

namespace {

struct Variant
{
    qreal ratio;
    const char *suffix;
};

// By increasing density.
const Variant Variants[] = {{1.0, ""}, {1.25, "@1.25x"}, {1.5, "@1.5x"}, {2.0, "@2x"}};

QString variantPath(const QString &path, const char *suffix)
{
    // A dot counts only behind the last slash, so "a.b/c" gets its suffix at the end.
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    const int at = dot > path.lastIndexOf(QLatin1Char('/')) ? dot : path.size();
    return QString(path).insert(at, QLatin1String(suffix));
}

} // namespace

DensityPixmap::DensityPixmap(QLabel *Label, const QString &Path)
    : QObject(Label)
    , m_Label(Label)
    , m_Path(Path)
{
    ShowVariant();
    Label->installEventFilter(this);
}

QString DensityPixmap::VariantFor(const QString &Path, qreal Ratio, qreal *VariantRatio)
{
    QString chosen = Path;
    qreal chosenRatio = 1.0;
    // Missing files are skipped: at 1.25 with only the plain and @2x files, 2.0 is chosen.
    for (const Variant &variant : Variants) {
        const QString candidate = variantPath(Path, variant.suffix);
        if (!QFile::exists(candidate))
            continue;
        chosen = candidate;
        chosenRatio = variant.ratio;
        // Scale factors such as 1.2499999 count as the density they stand for.
        if (variant.ratio >= Ratio - 0.01)
            break;
    }
    if (VariantRatio)
        *VariantRatio = chosenRatio;
    return chosen;
}

bool DensityPixmap::eventFilter(QObject *Watched, QEvent *Event)
{
    switch (Event->type()) {
    case QEvent::Show:
    case QEvent::ScreenChangeInternal:
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
    case QEvent::DevicePixelRatioChange:
#endif
        ShowVariant();
        break;
    default:
        break;
    }
    return QObject::eventFilter(Watched, Event);
}

void DensityPixmap::ShowVariant()
{
    const qreal ratio = m_Label->devicePixelRatioF();
    // m_ShownRatio starts at 0, which matches no real ratio, so the first call loads.
    if (qFuzzyCompare(ratio, m_ShownRatio))
        return;
    qreal variantRatio = 1.0;
    QPixmap pixmap(VariantFor(m_Path, ratio, &variantRatio));
    // Keeps the logical size: 48 pixels at 1.5 take up 32 on the form.
    pixmap.setDevicePixelRatio(variantRatio);
    m_Label->setPixmap(pixmap);
    m_ShownRatio = ratio;
}
