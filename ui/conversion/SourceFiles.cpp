#include "ui/conversion/SourceFiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace {

bool HasExtension(const QFileInfo &File, const QStringList &Extensions)
{
    for (const QString &extension : Extensions) {
        if (File.suffix().compare(extension, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Names as people order them, the same in every locale: runs of digits by their value ("2"
// before "10"), the rest by its letters in any case, then by the exact text.
bool InNameOrder(const QString &A, const QString &B)
{
    int i = 0, j = 0;
    while (i < A.size() && j < B.size()) {
        if (A.at(i).isDigit() && B.at(j).isDigit()) {
            int endA = i, endB = j;
            while (endA < A.size() && A.at(endA).isDigit())
                ++endA;
            while (endB < B.size() && B.at(endB).isDigit())
                ++endB;
            // Leading zeros do not count; then the longer number is the larger.
            const QString a = A.mid(i, endA - i).remove(QRegularExpression(QStringLiteral("^0+")));
            const QString b = B.mid(j, endB - j).remove(QRegularExpression(QStringLiteral("^0+")));
            if (a.size() != b.size())
                return a.size() < b.size();
            if (a != b)
                return a < b;
            i = endA;
            j = endB;
            continue;
        }
        const QChar a = A.at(i).toCaseFolded(), b = B.at(j).toCaseFolded();
        if (a != b)
            return a < b;
        ++i;
        ++j;
    }
    if ((A.size() - i) != (B.size() - j))
        return A.size() - i < B.size() - j;
    return A < B;
}

} // namespace

QStringList SourceFiles::Collect(const QStringList &Paths, const QString &Extensions)
{
    QStringList extensions;
    for (const QString &extension : Extensions.split(QLatin1Char(','))) {
        if (!extension.trimmed().isEmpty())
            extensions << extension.trimmed();
    }

    QStringList found;
    QSet<QString> seen;
    const auto add = [&](const QFileInfo &file) {
        // The same file named twice, or reached again through a link, is converted once.
        const QString canonical = file.canonicalFilePath();
        if (!canonical.isEmpty() && !seen.contains(canonical)) {
            seen.insert(canonical);
            found << file.absoluteFilePath();
        }
    };
    for (const QString &path : Paths) {
        const QFileInfo named(path);
        if (named.isFile()) {
            if (HasExtension(named, extensions))
                add(named);
            continue;
        }
        if (!named.isDir())
            continue;
        // Links to folders are not followed: one that leads back up would never end.
        QDirIterator walk(named.absoluteFilePath(), QDir::Files | QDir::Readable,
                          QDirIterator::Subdirectories);
        QStringList inFolder;
        while (walk.hasNext()) {
            walk.next();
            if (HasExtension(walk.fileInfo(), extensions))
                inFolder << QDir(named.absoluteFilePath()).relativeFilePath(walk.filePath());
        }
        std::sort(inFolder.begin(), inFolder.end(), InNameOrder);
        for (const QString &relative : inFolder)
            add(QFileInfo(QDir(named.absoluteFilePath()).filePath(relative)));
    }
    return found;
}
