#pragma once

#include <QObject>
#include <QString>

class QLabel;

// Keeps a label's picture drawn from the variant made for its screen's density, so that it is
// neither enlarged nor blurred at 125, 150 or 200 %: "Name.png" at 100 %, and beside it
// "Name@1.25x.png", "Name@1.5x.png" and "Name@2x.png" where they exist. The picture keeps its
// size on the form; only the number of pixels behind it changes. It follows the label from
// screen to screen.
class DensityPixmap : public QObject
{
    Q_OBJECT

public:
    // Gives the label the picture at Path, in the variant for its density; parented to it.
    DensityPixmap(QLabel *Label, const QString &Path);

    // The variant of Path made for a density ratio: the one made for the smallest density not
    // below it, else the densest there is, else Path itself. VariantRatio, when given, receives
    // the density that variant was made for.
    static QString VariantFor(const QString &Path, qreal Ratio, qreal *VariantRatio = nullptr);

protected:
    bool eventFilter(QObject *Watched, QEvent *Event) override;

private:
    void ShowVariant();

    QLabel *m_Label;
    QString m_Path;
    qreal m_ShownRatio = 0;
};
