#include "ui/MainWindow.h"

#include "config/Configuration.h"
#include "telemetry/Pulse.h"
#include "ui/conversion/FFmpegConverter.h"

#include <QDebug>
#include <QMessageBox>
#include <QScopedValueRollback>

namespace {

// How each failure of a running converter is reported. ReadError takes EC7 and WriteError EC6:
// the server knows the codes in this order.
struct CallFailure
{
    QProcess::ProcessError error;
    const char *code;
    const char *kind;
};

const CallFailure CallFailures[] = {
    {QProcess::Crashed, "EC4", "QProcess::Crashed"},
    {QProcess::Timedout, "EC5", "QProcess::Timedout"},
    {QProcess::ReadError, "EC7", "QProcess::ReadError"},
    {QProcess::WriteError, "EC6", "QProcess::WriteError"},
    {QProcess::UnknownError, "EC8", "QProcess::UnknownError"},
};

} // namespace

void MainWindow::ConversionProcessError(QProcess::ProcessError ProcessError)
{
    if (m_ConversionCancelledByUser) {
        m_ConversionCancelledByUser = false;
        return;
    }
    // A job fails once: closing the converter after another error reports a crash as well.
    if (m_JobState != JobState::Running) {
        qDebug() << "[ConversionProcessError] after the job ended:" << int(ProcessError);
        return;
    }
    m_JobState = JobState::Idle;

    // A crash is reported from inside QProcess, after the child has been reaped.
    const QScopedValueRollback<bool> reporting(m_ReportingConverterCrash,
                                               ProcessError == QProcess::Crashed);
    auto *pulse = new Pulse(this);
    if (ProcessError == QProcess::FailedToStart) {
        qDebug() << "1";
        if (FFmpegConverter::IsPresent()) {
            pulse->AppFailure(QStringLiteral("EC3"), FFmpegConverter::NotExecutableText());
        }
    }
    for (const CallFailure &failure : CallFailures) {
        if (failure.error == ProcessError) {
            pulse->AppFailure(QLatin1String(failure.code),
                              FFmpegConverter::CallFailureText(QLatin1String(failure.kind),
                                                               m_CurrentFFMPEGArguments));
        }
    }
    ShowErrorMessageForFFMPEGMissing();
    CancelConversion();
    qDebug() << "[ConversionProcessError] ProcessError value:" << int(ProcessError);
}

void MainWindow::ShowErrorMessageForFFMPEGMissing()
{
    QMessageBox::critical(
            this, tr("Converter error"),
            tr("The built-in converter is missing. This app may not have been installed "
               "correctly.\n\nPlease reinstall the app from the official website: %1")
                    .arg(HomepageAddress(Configuration::AppHomepage())),
            QMessageBox::Ok, QMessageBox::Ok);
    OpenHomepage();
}
