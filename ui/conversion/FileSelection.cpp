#include "ui/MainWindow.h"

#include "config/Configuration.h"
#include "ui/MainWindowForm.h"
#include "ui/conversion/SourceFiles.h"

#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>

QString MainWindow::SourceFileFilter(const QString &Extensions)
{
    if (!Extensions.contains(QLatin1Char(',')))
        return Extensions + QStringLiteral(" file (*.") + Extensions.toLower() + QLatin1Char(')');

    const QStringList items = Extensions.split(QLatin1Char(','));
    QString filter = items.first().toUpper() + QStringLiteral(" file (");
    for (const QString &item : items)
        filter += QStringLiteral("*.") + item.toLower() + QLatin1Char(' ');
    filter += QLatin1Char(')');
    return filter.replace(QStringLiteral(" )"), QStringLiteral(")"));
}

void MainWindow::SelectFile()
{
    const QString filter =
            SourceFileFilter(Configuration::ConfigurationText(QStringLiteral("SourceFormatExtension")));
    // Several files of an album may be chosen at once.
    const QStringList paths = QFileDialog::getOpenFileNames(
            this, tr("Select a %1 file to convert").arg(Configuration::SourceFormatExtension()),
            Configuration::LastSelectFolder(), filter);
    if (paths.isEmpty())
        return;
    m_SelectionFromStarts = false;
    UseSourceFiles(paths);
}

// Files chosen in the dialog, dropped on the window, given at the start or handed over.
void MainWindow::UseSourceFiles(const QStringList &Files)
{
    Configuration::SetLastSelectFolder(Files.constFirst());
    m_InputFilePaths = Files;
    m_InputFilePath = Files.constFirst();
    if (Files.size() == 1) {
        ui->selectedFileLineEdit->setText(m_InputFilePath);
        ui->selectedFileLineEdit->setToolTip(QString());
        return;
    }
    ui->selectedFileLineEdit->setText(SelectionText(Files));
    QStringList lines;
    for (const QString &file : Files)
        lines << QDir::toNativeSeparators(file);
    ui->selectedFileLineEdit->setToolTip(lines.join(QLatin1Char('\n')));
}

QString MainWindow::SelectionText(const QStringList &Files)
{
    QStringList names;
    for (const QString &file : Files)
        names << QFileInfo(file).fileName();
    return tr("%1 files: %2").arg(Files.size()).arg(names.join(QStringLiteral(", ")));
}

QStringList MainWindow::DraggedSourceFiles(const QMimeData *Data, const QString &Extensions)
{
    if (!Data || !Data->hasUrls())
        return QStringList();
    QStringList paths;
    for (const QUrl &url : Data->urls()) {
        // Anything not on this computer refuses the whole drop: it cannot be converted, and
        // converting only part of what the user dragged would surprise.
        if (!url.isLocalFile())
            return QStringList();
        paths << url.toLocalFile();
    }
    return SourceFiles::Collect(paths, Extensions);
}

void MainWindow::UseStartupArguments(const QStringList &Arguments)
{
    if (Arguments.isEmpty())
        return;
    QStringList paths;
    for (const QString &argument : Arguments) {
        if (!argument.isEmpty())
            paths << argument;
    }
    const QStringList files = SourceFiles::Collect(
            paths, Configuration::ConfigurationText(QStringLiteral("SourceFormatExtension")));
    if (files.isEmpty()) {
        qDebug() << "Not a file to convert:" << Arguments.join(QLatin1Char(' '));
        return;
    }
    UseSourceFiles(files);
    m_SelectionFromStarts = true;
    m_LastHandOff.start();
}

void MainWindow::TakeHandedFiles(const QStringList &Paths)
{
    const QStringList files = SourceFiles::Collect(
            Paths, Configuration::ConfigurationText(QStringLiteral("SourceFormatExtension")));
    // The user asked for this window: it comes to the front, whatever it was given.
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();
    if (files.isEmpty()) {
        qDebug() << "Not a file to convert:" << Paths.join(QLatin1Char(' '));
        return;
    }
    if (ui->convertButton->text() == QLatin1String("Cancel")) {
        for (const QString &file : files) {
            if (!m_PendingHandedFiles.contains(file))
                m_PendingHandedFiles << file;
        }
        return;
    }
    // Explorer starts the program once per file of a selection, within moments: those starts
    // build one selection. A start that comes later is a new choice.
    constexpr qint64 SameSelectionMs = 5000;
    QStringList selection;
    if (m_SelectionFromStarts && m_LastHandOff.isValid()
        && m_LastHandOff.elapsed() < SameSelectionMs) {
        selection = m_InputFilePaths;
    }
    for (const QString &file : files) {
        if (!selection.contains(file))
            selection << file;
    }
    UseSourceFiles(selection);
    m_SelectionFromStarts = true;
    m_LastHandOff.start();
}

// Files handed over while a conversion ran become the selection once it has ended.
void MainWindow::TakePendingFiles()
{
    if (m_PendingHandedFiles.isEmpty())
        return;
    UseSourceFiles(m_PendingHandedFiles);
    m_PendingHandedFiles.clear();
    m_SelectionFromStarts = true;
    m_LastHandOff.start();
}

// While a conversion runs its sources stay as they are: every drop is refused, as the drag
// enters, so that the cursor says so.
QStringList MainWindow::AcceptableDrop(const QMimeData *Data) const
{
    if (ui->convertButton->text() == QLatin1String("Cancel"))
        return QStringList();
    // A dragged folder is walked once per drag, not at every move of the pointer.
    const QList<QUrl> urls = Data && Data->hasUrls() ? Data->urls() : QList<QUrl>();
    if (urls.isEmpty() || urls != m_DraggedUrls) {
        m_DraggedUrls = urls;
        m_DraggedFiles = DraggedSourceFiles(
                Data, Configuration::ConfigurationText(QStringLiteral("SourceFormatExtension")));
    }
    return m_DraggedFiles;
}

// A drag is judged as it enters and again as it moves: a conversion may start meanwhile.
void MainWindow::dragEnterEvent(QDragEnterEvent *event)
{
    // A new drag: a folder dragged before may hold other files now.
    m_DraggedUrls.clear();
    dragMoveEvent(event);
}

void MainWindow::dragMoveEvent(QDragMoveEvent *event)
{
    if (AcceptableDrop(event->mimeData()).isEmpty())
        event->ignore();
    else
        event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent *event)
{
    const QStringList files = AcceptableDrop(event->mimeData());
    m_DraggedUrls.clear();
    if (files.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    m_SelectionFromStarts = false;
    UseSourceFiles(files);
}

QString MainWindow::FreeOutputPath(const QString &Name, const QString &Suffix,
                                   const QStringList &Reserved)
{
    // A dangling link is taken too: writing through it would create a file elsewhere.
    const auto taken = [&Reserved](const QString &path) {
        const QFileInfo file(path);
        return file.exists() || file.isSymLink() || Reserved.contains(path);
    };
    QString path = Name + Suffix;
    for (int number = 2; taken(path); ++number)
        path = Name + QStringLiteral(" (%1)").arg(number) + Suffix;
    return path;
}

QString MainWindow::OutputPathFor(const QString &InputFilePath, const QStringList &Reserved)
{
    const QFileInfo input(InputFilePath);
    const QString name = Configuration::PathForDesktopFolder() + input.completeBaseName();
    const QString suffix = QLatin1Char('.')
            + Configuration::ConfigurationText(QStringLiteral("OutputFormatExtension")).toLower();
    const QFileInfo sameName(name + suffix);
    if (sameName.exists() && sameName.canonicalFilePath() == input.canonicalFilePath()) {
        qDebug() << "Output file:" << sameName.filePath();
        return QString();
    }
    return FreeOutputPath(name, suffix, Reserved);
}

void MainWindow::OpenOutputFolder(QString)
{
    QDesktopServices::openUrl(QUrl::fromLocalFile(Configuration::PathForDesktopFolder()));
}
