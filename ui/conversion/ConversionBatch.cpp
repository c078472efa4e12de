/*
 * Converts a list of files side by side and sums them up as one batch. StartWhatFits() fills the
 * free places through StartNext(), and each worker's Ended signal comes back to WorkerEnded(),
 * which frees a place and fills it again until no file is left. Sizes, workers and failures are
 * all keyed by a file's position in the input list, which lets UpdateProgress() build one share
 * per file. Finished may be emitted from inside Start(), so receivers must be connected before
 * that call and must not delete the batch directly in their slot.
 */
#include "ui/conversion/ConversionBatch.h"

#include "config/Configuration.h"
#include "telemetry/Pulse.h"
#include "ui/MainWindow.h"
#include "ui/conversion/FFmpegConverter.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <utility>
#include <cmath>

ConversionBatch::ConversionBatch(const QStringList &InputFilePaths, QObject *parent)
    : QObject(parent)
    , m_Inputs(InputFilePaths)
{
    // Both lists grow in step with m_Inputs, so one index fits all three.
    for (const QString &input : m_Inputs) {
        m_Sizes << QFileInfo(input).size();
        m_Workers << nullptr;
    }
    m_Parallel = ParallelJobs(m_Inputs.size(), QThread::idealThreadCount());
}

ConversionBatch::~ConversionBatch()
{
    StopAll();
}

int ConversionBatch::ParallelJobs(int Files, int Cores)
{
    // The lower bound of 1 keeps a place open whatever the core count; with none, no file would
    // start and Finished would never come. 3 files on 8 cores give 3 jobs, 20 files on 8 cores
    // give 8.
    return std::max(1, std::min(Files, Cores));
}

// Example: a 100-byte file of 50 s, half done, and a 200-byte file of unknown duration, not begun.
// The second weighs 200 * 50 / 100 = 100, so the result is 25 of 150, floored to 16.
int ConversionBatch::Percentage(const QList<Share> &Shares)
{
    qint64 knownSize = 0;
    qint64 knownSeconds = 0;
    qint64 allSize = 0;
    for (const Share &share : Shares) {
        allSize += share.size;
        if (share.durationInSeconds > 0) {
            knownSize += share.size;
            knownSeconds += share.durationInSeconds;
        }
    }
    double whole = 0;
    double done = 0;
    for (const Share &share : Shares) {
        double weight;
        if (share.durationInSeconds > 0)
            weight = share.durationInSeconds;
        else if (knownSize > 0)
            weight = double(share.size) * double(knownSeconds) / double(knownSize);
        else
            weight = double(share.size);
        // Empty files, or sizes that cannot be read, weigh as much as an average file.
        if (weight <= 0)
            weight = Shares.isEmpty() || allSize == 0 ? 1.0 : double(allSize) / Shares.size();
        whole += weight;
        done += weight * std::clamp(share.done, 0.0, 1.0);
    }
    if (whole <= 0)
        return 0;
    // Rounding down keeps 100 for a batch whose files have all ended: 99.9 shows as 99.
    return std::clamp(int(std::floor(100.0 * done / whole)), 0, 100);
}

void ConversionBatch::Start()
{
    // A desktop folder that does not exist yet would make every conversion fail.
    QDir().mkpath(Configuration::PathForDesktopFolder());
    StartWhatFits();
}

// Starts files while cores are free; once none is left to start or running, the batch ends.
// Files refused before they start (a source on the desktop under the output's own name) end
// a batch too.
void ConversionBatch::StartWhatFits()
{
    // A refused file leaves m_Running as it was, so the loop goes straight on to the next one.
    while (!m_Stopped && m_Running < m_Parallel && m_Next < m_Inputs.size())
        StartNext();
    if (m_Stopped)
        return;
    UpdateProgress();
    if (m_Running == 0 && m_Next >= m_Inputs.size()) {
        // Set before the signal, so that a Cancel() from a receiver does nothing and Finished is
        // not sent twice.
        m_Stopped = true;
        emit Finished(false);
    }
}

void ConversionBatch::StartNext()
{
    const int index = m_Next++;
    const QFileInfo input(m_Inputs.at(index));
    qDebug() << "Converting file:" << input.filePath();
    // The names already given out go along, because a converter just started may not have created
    // its file yet.
    const QString output = MainWindow::OutputPathFor(input.filePath(), m_Outputs);
    if (output.isEmpty()) {
        m_Failures.insert(index, qMakePair(input.fileName(),
                                           tr("The converted file would replace this file. "
                                              "Move it out of your desktop folder to convert "
                                              "it.")));
        ++m_Done;
        return;
    }
    m_Outputs << output;
    qDebug() << "Output file:" << output;

    const QStringList arguments = FFmpegConverter::Arguments(
            input.filePath(), Configuration::ConfigurationText(QStringLiteral("FFMPEGArguments")),
            output);
    auto *worker = new ConversionWorker(input.filePath(), output, arguments, this);
    // The worker and its ID are stored, and the running count raised, before Start():
    // WorkerEnded() may run inside that call and relies on them.
    m_Workers[index] = worker;
    const QString conversionID = Configuration::GenerateConversionID();
    m_ConversionIDs.insert(worker, conversionID);
    connect(worker, &ConversionWorker::Progressed, this, &ConversionBatch::UpdateProgress);
    connect(worker, &ConversionWorker::Ended, this, &ConversionBatch::WorkerEnded);
    ++m_Running;
    worker->Start();
    // A converter that cannot be run may say so from inside its start: the batch has ended.
    if (m_Stopped)
        return;
    (new Pulse(parent()))->ConversionStarted(
            conversionID, input.absolutePath(), input.fileName(), input.completeSuffix(),
            input.size(), QFileInfo(output).suffix(), arguments.join(QLatin1Char(' ')));
}

void ConversionBatch::WorkerEnded(ConversionWorker *Worker, ConversionWorker::Outcome Result)
{
    if (m_Stopped)
        return;
    --m_Running;
    ++m_Done;
    const QString conversionID = m_ConversionIDs.value(Worker);
    switch (Result) {
    case ConversionWorker::Outcome::Completed:
        ++m_Written;
        (new Pulse(parent()))->ConversionCompleted(conversionID,
                                                   QFileInfo(Worker->OutputFilePath()).size(),
                                                   int(Worker->ElapsedSeconds()));
        break;
    case ConversionWorker::Outcome::Failed:
        (new Pulse(parent()))->AppFailure(Worker->FailureCode(), Worker->FailureDebugInfo());
        // The map sorts by input index, so a third file that fails before the first is still
        // listed after it.
        m_Failures.insert(int(m_Workers.indexOf(Worker)),
                          qMakePair(QFileInfo(Worker->InputFilePath()).fileName(),
                                    Worker->FailureReason()));
        break;
    case ConversionWorker::Outcome::ConverterUnusable:
        // No file can be converted: the others stop now, reported as cancelled.
        if (!Worker->FailureCode().isEmpty())
            (new Pulse(parent()))->AppFailure(Worker->FailureCode(), Worker->FailureDebugInfo());
        // The worker that reported this is no longer running, so Cancel() passes over it and
        // reports only the others.
        Cancel();
        emit Finished(true);
        return;
    }
    StartWhatFits();
}

void ConversionBatch::UpdateProgress()
{
    QList<Share> shares;
    for (int i = 0; i < m_Inputs.size(); ++i) {
        Share share;
        share.size = m_Sizes.at(i);
        if (const ConversionWorker *worker = m_Workers.at(i)) {
            share.durationInSeconds = worker->DurationInSeconds();
            // A worker that has ended counts as fully done even if it failed; otherwise a batch
            // with failures would never reach 100.
            share.done = worker->IsRunning() ? worker->Percentage() / 100.0 : 1.0;
        } else if (i < m_Next) {
            share.done = 1.0;  // refused before it started
        }
        shares << share;
    }
    // Learning a file's duration may weigh the files anew; the bar never goes back for it.
    m_LastPercentage = std::max(m_LastPercentage, Percentage(shares));
    emit Progressed(m_LastPercentage, m_Done, Total());
}

void ConversionBatch::Cancel()
{
    if (m_Stopped)
        return;
    m_Stopped = true;
    for (ConversionWorker *worker : std::as_const(m_Workers)) {
        if (!worker || !worker->IsRunning())
            continue;
        // Size is read before Stop(), which deletes the partial output.
        const qint64 written = QFileInfo(worker->OutputFilePath()).size();
        (new Pulse(parent()))->ConversionCancelled(m_ConversionIDs.value(worker), written,
                                                   worker->Percentage(),
                                                   int(worker->ElapsedSeconds()));
        worker->Stop();
    }
    m_Running = 0;
}

void ConversionBatch::StopAll()
{
    m_Stopped = true;
    // Workers that have already ended ignore Stop(), so their finished outputs stay.
    for (ConversionWorker *worker : std::as_const(m_Workers)) {
        if (worker)
            worker->Stop();
    }
}
