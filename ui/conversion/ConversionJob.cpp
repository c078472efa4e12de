#include "ui/MainWindow.h"

#include "config/Configuration.h"
#include "telemetry/Pulse.h"
#include "ui/MainWindowForm.h"
#include "ui/conversion/FFmpegConverter.h"

#include <QDebug>
#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

void MainWindow::StartConversion()
{
    if (m_Batch) {
        CancelBatch();
        return;
    }
    if (ui->convertButton->text() == QLatin1String("Cancel")) {
        (new Pulse(this))->ConversionCancelled(
                m_ConversionID, QFileInfo(m_OutputFilePath).size(), ui->progressBar->value(),
                int(m_ConversionTime.elapsed() / 1000));
        m_ConversionCancelledByUser = true;
        m_JobState = JobState::Cancelling;
        CancelConversion();
        return;
    }

    if (ui->selectedFileLineEdit->text().isEmpty()) {
        ui->statusLabel->setText(QString());
        QMessageBox::critical(
                this, tr("Select a file"),
                tr("Select an %1 file from your computer first.")
                        .arg(Configuration::ConfigurationText(
                                QStringLiteral("SourceFormatExtension"))),
                QMessageBox::Ok, QMessageBox::Ok);
        return;
    }

    if (m_InputFilePaths.size() > 1) {
        StartBatch();
        return;
    }

    ui->statusLabel->setText(tr("Converting..."));
    m_ThreeSecondsElapsed = false;

    const QFileInfo input(m_InputFilePath);
    const QString outputExtension =
            Configuration::ConfigurationText(QStringLiteral("OutputFormatExtension")).toLower();
    qDebug() << "Converting file:" << m_InputFilePath;
    // A source on the desktop that already has the output's name and extension: converting it
    // to another name beside itself is not what the user asked for.
    m_OutputFilePath = OutputPathFor(m_InputFilePath);
    if (m_OutputFilePath.isEmpty()) {
        RefuseToOverwriteSource();
        return;
    }
    qDebug() << "Output file:" << m_OutputFilePath;

    if (!ConverterPresentOrReported())
        return;
    // A desktop folder that does not exist yet would make every conversion fail.
    QDir().mkpath(Configuration::PathForDesktopFolder());

    m_ConversionID = Configuration::GenerateConversionID();
    m_CurrentFFMPEGArguments = FFmpegConverter::Arguments(
            m_InputFilePath, Configuration::ConfigurationText(QStringLiteral("FFMPEGArguments")),
            m_OutputFilePath);
    qDebug() << "m_CurrentFFMPEGArguments:" << m_CurrentFFMPEGArguments;

    ui->convertButton->setText(tr("Cancel"));
    ui->progressBar->show();
    ui->progressBar->setValue(0);
    m_OutputReader.BeginJob();
    // A cancel that came as the last job ended must not pass this job's failure for its echo.
    m_ConversionCancelledByUser = false;
    m_JobState = JobState::Running;

    FFmpegConverter::Start(m_ConverterProcess, m_CurrentFFMPEGArguments);
    // The three seconds belong to this job: those of a job that ended sooner must not run out
    // during this one and stop a converter that is still starting.
    QTimer::singleShot(3000, this, [this, job = m_ConversionID] {
        if (job == m_ConversionID)
            ThreeSecondsElapsedNow();
    });
    m_ConversionTime.restart();
    (new Pulse(this))->ConversionStarted(
            m_ConversionID, input.absolutePath(), input.fileName(), input.completeSuffix(),
            input.size(), outputExtension, m_CurrentFFMPEGArguments.join(QLatin1Char(' ')));
}

bool MainWindow::ConverterPresentOrReported()
{
    qDebug() << FFmpegConverter::Path();
    if (FFmpegConverter::IsPresent())
        return true;
    ui->statusLabel->setText(QString());
    (new Pulse(this))->AppFailure(
            QStringLiteral("EC2"),
            QStringLiteral("Failed to start FFMPEG. Looked for FFMPEG at this path: ")
                    + FFmpegConverter::Path()
                    + QStringLiteral("\nConfiguration::PathForApplicationFolder() = ")
                    + Configuration::PathForApplicationFolder() + QLatin1Char('\n'));
    ShowErrorMessageForFFMPEGMissing();
    return false;
}

void MainWindow::RefuseToOverwriteSource()
{
    ui->statusLabel->setText(QString());
    QMessageBox::critical(
            this, tr("Cannot convert this file"),
            tr("The converted file would replace the file you chose:\n%1\n\n"
               "Move the file out of your desktop folder, or choose another file.")
                    .arg(QDir::toNativeSeparators(m_InputFilePath)),
            QMessageBox::Ok, QMessageBox::Ok);
}

void MainWindow::CancelConversion()
{
    StopConverter();
    m_OutputReader.Clear();
    // The job wrote to a name that was free when it started: the file is its own.
    QFile::remove(m_OutputFilePath);
    ui->statusLabel->setText(QString());
    ui->convertButton->setText(tr("Convert"));
    ui->progressBar->hide();
    ui->progressBar->setValue(0);
    m_JobState = JobState::Idle;
    TakePendingFiles();
}

void MainWindow::StopConverter()
{
    // While QProcess reports the converter's death the child is already gone.
    if (!m_ReportingConverterCrash)
        m_ConverterProcess.close();
}

void MainWindow::CompleteConversion(int ExitCode)
{
    // A job that failed has been reported and ended already; it did not complete.
    if (m_JobState == JobState::Idle)
        return;
    const bool cancelled = m_JobState == JobState::Cancelling;
    m_JobState = JobState::Idle;
    if (!cancelled && m_ConverterProcess.exitStatus() == QProcess::NormalExit && ExitCode != 0) {
        FailOnExitCode(ExitCode);
        return;
    }

    ui->statusLabel->setText(tr("Conversion completed"));
    ui->convertButton->setText(tr("Convert"));
    ui->statusLabel->setText(QString());
    ui->progressBar->hide();
    // After a cancel there is nothing to show: its output is about to go.
    if (!cancelled)
        OpenOutputFolder(m_OutputFilePath);
    (new Pulse(this))->ConversionCompleted(m_ConversionID, QFileInfo(m_OutputFilePath).size(),
                                           int(m_ConversionTime.elapsed() / 1000));
    TakePendingFiles();
}

// FFmpeg says why it gave up on its last lines (a file that is not audio, a full or
// read-only disk, a codec it lacks) and exits with a code other than 0.
void MainWindow::FailOnExitCode(int ExitCode)
{
    const QString lastError = m_OutputReader.LastErrorLine();
    (new Pulse(this))->AppFailure(
            QStringLiteral("EC9"),
            FFmpegConverter::ExitCodeText(ExitCode, m_CurrentFFMPEGArguments, lastError));
    CancelConversion();

    const QString reason = lastError.isEmpty()
            ? tr("The converter stopped with exit code %1 and gave no reason.").arg(ExitCode)
            : tr("The converter reported: %1").arg(lastError);
    QMessageBox box(QMessageBox::Critical, tr("Conversion failed"),
                    tr("The conversion of %1 failed.").arg(QFileInfo(m_InputFilePath).fileName())
                            + QStringLiteral("\n\n") + reason + QStringLiteral("\n\n")
                            + tr("Check that the file plays in a media player, and that your "
                                 "desktop folder has free space and can be written to. Then "
                                 "try again, or choose another file."),
                    QMessageBox::Ok, this);
    // File names and the converter's words are shown as they are, never as markup.
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
}

void MainWindow::ThreeSecondsElapsedNow()
{
    m_ThreeSecondsElapsed = true;
}
