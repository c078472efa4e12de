// The window's side of converting several files at once; the batch itself runs in
// ConversionBatch.
#include "ui/MainWindow.h"

#include "ui/MainWindowForm.h"
#include "ui/conversion/ConversionBatch.h"

#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>

namespace {

// The summary box names this many failed files; the rest are in its details.
constexpr int FailuresNamed = 10;

} // namespace

void MainWindow::StartBatch()
{
    ui->statusLabel->setText(tr("Converting..."));
    if (!ConverterPresentOrReported())
        return;
    m_Batch = new ConversionBatch(m_InputFilePaths, this);
    connect(m_Batch, &ConversionBatch::Progressed, this, &MainWindow::ShowBatchProgress);
    connect(m_Batch, &ConversionBatch::Finished, this, &MainWindow::FinishBatch);
    ui->convertButton->setText(tr("Cancel"));
    ui->progressBar->show();
    ui->progressBar->setValue(0);
    m_Batch->Start();
}

void MainWindow::ShowBatchProgress(int Percentage, int Done, int Total)
{
    // The bar shows the batch's percentage; the line beside it, short enough for the window
    // at any scale, how far through the files it is.
    ui->statusLabel->setText(tr("Converting... %1 of %2 files done").arg(Done).arg(Total));
    ui->progressBar->setValue(Percentage);
}

// The files already converted stay; the others' partial outputs go.
void MainWindow::CancelBatch()
{
    m_Batch->Cancel();
    EndBatchView();
}

void MainWindow::FinishBatch(bool ConverterUnusable)
{
    const int written = m_Batch->Written();
    const int total = m_Batch->Total();
    const QList<QPair<QString, QString>> failures = m_Batch->Failures();
    EndBatchView();
    // This may run inside a converter's own signal (one that cannot be started says so from
    // within its start): the message waits for the event loop, so that its loop never runs
    // while the batch's frames are still on the stack.
    QMetaObject::invokeMethod(
            this,
            [this, ConverterUnusable, written, total, failures] {
                if (ConverterUnusable) {
                    ShowErrorMessageForFFMPEGMissing();
                    return;
                }
                if (written > 0)
                    OpenOutputFolder();
                if (!failures.isEmpty())
                    ShowBatchFailures(failures, total);
            },
            Qt::QueuedConnection);
}

void MainWindow::EndBatchView()
{
    // The batch may be ending from inside one of its own signals.
    m_Batch->disconnect(this);
    m_Batch->deleteLater();
    m_Batch = nullptr;
    ui->statusLabel->setText(QString());
    ui->convertButton->setText(tr("Convert"));
    ui->progressBar->hide();
    ui->progressBar->setValue(0);
    TakePendingFiles();
}

void MainWindow::ShowBatchFailures(const QList<QPair<QString, QString>> &Failures, int Total)
{
    QStringList named;
    QStringList all;
    for (const auto &failure : Failures) {
        const QString line = failure.first + QStringLiteral(": ") + failure.second;
        if (named.size() < FailuresNamed)
            named << line;
        all << line;
    }
    if (Failures.size() > FailuresNamed)
        named << tr("and %1 more (see the details)").arg(Failures.size() - FailuresNamed);

    QMessageBox box(QMessageBox::Critical, tr("Conversion failed"),
                    tr("%1 of %2 files could not be converted:").arg(Failures.size()).arg(Total)
                            + QStringLiteral("\n\n") + named.join(QLatin1Char('\n'))
                            + QStringLiteral("\n\n")
                            + tr("Check that these files play in a media player, and that your "
                                 "desktop folder has free space and can be written to. Then "
                                 "try again."),
                    QMessageBox::Ok, this);
    // File names and the converter's words are shown as they are, never as markup.
    box.setTextFormat(Qt::PlainText);
    if (Failures.size() > FailuresNamed)
        box.setDetailedText(all.join(QLatin1Char('\n')));
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
}
