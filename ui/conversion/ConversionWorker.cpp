#include "ui/conversion/ConversionWorker.h"

#include "ui/conversion/FFmpegConverter.h"

#include <QDebug>
#include <QFile>
#include <QTimer>

namespace {

// A converter that has not said how long its source is this long after its start is not
// converting it.
constexpr int DurationDeadlineMs = 3000;

} // namespace

ConversionWorker::ConversionWorker(const QString &InputFilePath, const QString &OutputFilePath,
                                   const QStringList &Arguments, QObject *parent)
    : QObject(parent)
    , m_InputFilePath(InputFilePath)
    , m_OutputFilePath(OutputFilePath)
    , m_Arguments(Arguments)
{
    connect(&m_Process, &QProcess::readyReadStandardError, this, &ConversionWorker::ReadOutput);
    connect(&m_Process, &QProcess::errorOccurred, this, &ConversionWorker::ProcessError);
    connect(&m_Process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished),
            this, &ConversionWorker::ProcessFinished);
}

ConversionWorker::~ConversionWorker()
{
    Stop();
}

void ConversionWorker::Start()
{
    m_Running = true;
    m_Reader.BeginJob();
    m_Time.start();
    FFmpegConverter::Start(m_Process, m_Arguments);
}

void ConversionWorker::Stop()
{
    m_Process.disconnect(this);
    if (!m_Running)
        return;
    m_Running = false;
    if (m_Process.state() != QProcess::NotRunning) {
        m_Process.kill();
        m_Process.waitForFinished();
    }
    RemoveOutput();
}

void ConversionWorker::RemoveOutput()
{
    // The name was free when the job began: whatever lies there is this job's own.
    QFile::remove(m_OutputFilePath);
}

void ConversionWorker::ReadOutput()
{
    Take(m_Process.readAllStandardError());
}

void ConversionWorker::Take(const QByteArray &Chunk)
{
    const bool trackingProgress = m_DurationInSeconds != 0;
    const ConverterOutputReader::Result read = m_Reader.Read(Chunk);
    if (m_DurationInSeconds != 0) {
        if (read.percentage >= 0 && read.percentage != m_Percentage) {
            m_Percentage = read.percentage;
            emit Progressed();
        } else if (!trackingProgress) {
            emit Progressed(); // the duration is known now: the batch weighs this file by it
        }
        return;
    }
    if (read.durationMissing && m_Time.elapsed() >= DurationDeadlineMs && !m_StoppedWithoutDuration) {
        m_StoppedWithoutDuration = true;
        // This read may come from inside QProcess reporting the converter's end; the kill
        // goes from the event loop, unless it has ended by then.
        QTimer::singleShot(0, this, [this] {
            if (m_Process.state() != QProcess::NotRunning)
                m_Process.kill();
        });
    }
}

void ConversionWorker::ProcessError(QProcess::ProcessError Error)
{
    // Every other failure of a started converter ends in finished(), handled there.
    if (Error != QProcess::FailedToStart || !m_Running)
        return;
    if (FFmpegConverter::IsPresent())
        Fail(QStringLiteral("EC3"), FFmpegConverter::NotExecutableText(), QString());
    else
        Fail(QString(), QString(), QString());
    End(Outcome::ConverterUnusable);
}

void ConversionWorker::ProcessFinished(int ExitCode, QProcess::ExitStatus Status)
{
    if (!m_Running)
        return;
    // Anything still buffered is the converter's last word on this file.
    const QByteArray rest = m_Process.readAllStandardError();
    if (!rest.isEmpty())
        Take(rest);
    if (Status == QProcess::CrashExit) {
        Fail(QStringLiteral("EC4"),
             FFmpegConverter::CallFailureText(QStringLiteral("QProcess::Crashed"), m_Arguments),
             m_StoppedWithoutDuration
                     ? tr("The converter did not say how long the file is, so it was stopped.")
                     : tr("The converter stopped unexpectedly."));
        RemoveOutput();
        End(Outcome::Failed);
        return;
    }
    if (ExitCode != 0) {
        const QString lastError = m_Reader.LastErrorLine();
        Fail(QStringLiteral("EC9"), FFmpegConverter::ExitCodeText(ExitCode, m_Arguments, lastError),
             lastError.isEmpty()
                     ? tr("The converter stopped with exit code %1 and gave no reason.")
                               .arg(ExitCode)
                     : tr("The converter reported: %1").arg(lastError));
        RemoveOutput();
        End(Outcome::Failed);
        return;
    }
    m_Percentage = 100;
    End(Outcome::Completed);
}

void ConversionWorker::Fail(const QString &Code, const QString &DebugInfo, const QString &Reason)
{
    m_FailureCode = Code;
    m_FailureDebugInfo = DebugInfo;
    m_FailureReason = Reason;
    qDebug() << "[ConversionWorker] failed:" << m_InputFilePath << Code << Reason;
}

void ConversionWorker::End(Outcome Result)
{
    m_Running = false;
    emit Ended(this, Result);
}
