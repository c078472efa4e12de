#pragma once

#include <QString>
#include <QStringList>

// What a selection of several paths (the file dialog's, a drop's, the start's arguments) gives
// to convert: each file of a source extension, and the files of those extensions in each folder,
// subfolders included.
class SourceFiles
{
public:
    // The absolute paths of the source files that Paths name, each once, in the order named;
    // a folder's files in name order (numbers by value: "2" before "10"), across its subfolders.
    // A file of another extension, a path that does not exist and a link that leads back into
    // a folder already walked give nothing. Extensions is the comma-separated list of source
    // extensions, compared in any letter case.
    static QStringList Collect(const QStringList &Paths, const QString &Extensions);

private:
    SourceFiles() = delete;
};
