#pragma once

#include "ui/conversion/ConverterOutputReader.h"

#include <QElapsedTimer>
#include <QObject>
#include <QProcess>
#include <QStringList>

// One file of a batch, converted by a converter process of its own: follows its output for
// the file's duration and position, and ends once, as completed, failed or stopped.
class ConversionWorker : public QObject
{
    Q_OBJECT

public:
    enum class Outcome { Completed, Failed, ConverterUnusable };

    ConversionWorker(const QString &InputFilePath, const QString &OutputFilePath,
                     const QStringList &Arguments, QObject *parent = nullptr);
    // A converter still running is ended and its partial output removed, without a signal.
    ~ConversionWorker() override;

    void Start();
    // Ends the converter and removes what it wrote; nothing is reported.
    void Stop();

    QString InputFilePath() const { return m_InputFilePath; }
    QString OutputFilePath() const { return m_OutputFilePath; }
    QStringList Arguments() const { return m_Arguments; }
    bool IsRunning() const { return m_Running; }
    // The source's duration once the converter has said it, else 0.
    int DurationInSeconds() const { return m_DurationInSeconds; }
    // How far the converter has come, 0 to 100.
    int Percentage() const { return m_Percentage; }
    qint64 ElapsedSeconds() const { return m_Time.isValid() ? m_Time.elapsed() / 1000 : 0; }

    // Why the file failed, in the user's words, and the report that goes with it.
    QString FailureReason() const { return m_FailureReason; }
    QString FailureCode() const { return m_FailureCode; }
    QString FailureDebugInfo() const { return m_FailureDebugInfo; }

signals:
    void Progressed();
    void Ended(ConversionWorker *Worker, ConversionWorker::Outcome Result);

private slots:
    void ReadOutput();
    void ProcessError(QProcess::ProcessError Error);
    void ProcessFinished(int ExitCode, QProcess::ExitStatus Status);

private:
    void Take(const QByteArray &Chunk);
    void End(Outcome Result);
    void Fail(const QString &Code, const QString &DebugInfo, const QString &Reason);
    void RemoveOutput();

    QString m_InputFilePath;
    QString m_OutputFilePath;
    QStringList m_Arguments;
    QProcess m_Process;
    QByteArray m_Output;
    int m_DurationInSeconds = 0;
    int m_Percentage = 0;
    ConverterOutputReader m_Reader{m_Output, m_DurationInSeconds};
    QElapsedTimer m_Time;
    bool m_Running = false;
    // Set when the converter is stopped for never saying how long its source is.
    bool m_StoppedWithoutDuration = false;
    QString m_FailureReason;
    QString m_FailureCode;
    QString m_FailureDebugInfo;
};
