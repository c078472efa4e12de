#pragma once

#include "ui/conversion/ConversionWorker.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QStringList>

// Several files converted side by side, as many at a time as the machine has processor
// cores: each by a worker of its own, each reported to the server as a conversion of its own.
// Its parent (the window) owns the events it sends.
class ConversionBatch : public QObject
{
    Q_OBJECT

public:
    ConversionBatch(const QStringList &InputFilePaths, QObject *parent);
    // Running converters are ended and their partial outputs removed, without reports.
    ~ConversionBatch() override;

    // How many converters run at once for this many files on this many cores.
    static int ParallelJobs(int Files, int Cores);
    // The batch's percentage: each file's share weighed by its duration where known; while
    // some are not, by its size (scaled to seconds by the files whose durations are known).
    struct Share
    {
        qint64 size = 0;
        int durationInSeconds = 0;  // 0 while unknown
        double done = 0;            // 0 to 1
    };
    static int Percentage(const QList<Share> &Shares);

    void Start();
    // Ends every running converter, removes their partial outputs and reports each of those
    // jobs as cancelled; the files already finished stay.
    void Cancel();

    int Total() const { return m_Inputs.size(); }
    int Done() const { return m_Done; }
    int Written() const { return m_Written; }
    // Each failed file with the reason, in the user's words, in the batch's order (not in the
    // order the side-by-side jobs happened to fail).
    QList<QPair<QString, QString>> Failures() const { return m_Failures.values(); }

signals:
    void Progressed(int Percentage, int Done, int Total);
    // Every file has ended, or the converter cannot be run at all.
    void Finished(bool ConverterUnusable);

private slots:
    void WorkerEnded(ConversionWorker *Worker, ConversionWorker::Outcome Result);
    void UpdateProgress();

private:
    void StartNext();
    void StartWhatFits();
    void StopAll();

    QStringList m_Inputs;
    QList<qint64> m_Sizes;
    QList<ConversionWorker *> m_Workers;  // by input, null until that file starts
    QHash<ConversionWorker *, QString> m_ConversionIDs;
    QStringList m_Outputs;                // every name this batch has given out
    int m_Next = 0;
    int m_Running = 0;
    int m_Done = 0;
    int m_Written = 0;
    int m_Parallel = 1;
    int m_LastPercentage = 0;
    bool m_Stopped = false;
    QMap<int, QPair<QString, QString>> m_Failures;  // by input
};
