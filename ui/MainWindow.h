#pragma once

#include <QElapsedTimer>
#include <QMainWindow>
#include <QProcess>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

#include "ui/conversion/ConverterOutputReader.h"

class ConversionBatch;
class MainWindowForm;
class QCloseEvent;
class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QMimeData;

// The one window of the program: its construction and close flow live in MainWindow.cpp, the
// conversion slots in ui/conversion/.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // The window's top-left corner, centred on an available screen area whose own origin is
    // ignored.
    static QPoint CentredPosition(const QRect &AvailableArea, const QSize &WindowSize);
    // The open-file dialog's filter for a comma-separated list of source extensions.
    static QString SourceFileFilter(const QString &Extensions);
    // The source files that a drag carries: its local files whose extension is one of the
    // comma-separated source extensions, in any letter case, and such files in its folders.
    static QStringList DraggedSourceFiles(const QMimeData *Data, const QString &Extensions);
    // What the file field shows for a selection of several files.
    static QString SelectionText(const QStringList &Files);

    // The arguments the program was started with, Qt's own taken out: the paths (as Explorer's
    // "Open with", a drop on the program's icon or a desktop entry gives them) are chosen as a
    // drop of them would be; when they name no source file, nothing is chosen and a debug line
    // says so.
    void UseStartupArguments(const QStringList &Arguments);
    // Where a job writes: Name followed by Suffix (".mp3"); when that is taken, the first free
    // "Name (2).mp3", "Name (3).mp3", and so on, so that no file of the user's is ever replaced.
    // Reserved names count as taken: those a batch has given to jobs not yet writing.
    static QString FreeOutputPath(const QString &Name, const QString &Suffix,
                                  const QStringList &Reserved = QStringList());
    // Where the conversion of a source writes: on the desktop, named after the source up to
    // its last dot, with the output extension, at a free name (FreeOutputPath). Empty when
    // the source itself lies there under that name: it is never converted onto itself.
    static QString OutputPathFor(const QString &InputFilePath,
                                 const QStringList &Reserved = QStringList());
    // The configured homepage as an address: "http://" is added unless it has a web scheme.
    static QString HomepageAddress(const QString &Homepage);

public slots:
    // Files that another start of the program handed over. Starts that come together (one
    // per file of a selection opened from Explorer) make one selection; while a conversion
    // runs, they wait for it to end.
    void TakeHandedFiles(const QStringList &Paths);

protected:
    void closeEvent(QCloseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private slots:
    void SetupWindowsUI();
    void StartUpdate();
    void AppInitialization(QVariantMap Contents);
    void OpenHomepage();
    void SelectFile();
    void StartConversion();
    void CancelConversion();
    void OpenOutputFolder(QString OutputFilePath = QString());
    void AdLinkClicked(QUrl link);
    void ShowErrorMessageForFFMPEGMissing();
    void ConversionProcessError(QProcess::ProcessError ProcessError);
    void ReadNextPartOfConverterOutput();
    void CompleteConversion(int ExitCode);
    void ThreeSecondsElapsedNow();
    void ShowBatchProgress(int Percentage, int Done, int Total);
    void FinishBatch(bool ConverterUnusable);
    void WriteSettings();
    void ReadSettings();
    void RealClose();

private:
    void SendStartupEvents();
    void ConnectSignals();
    void PlaceOnPrimaryScreen();
    void StopConverter();
    void FailOnExitCode(int ExitCode);
    void RefuseToOverwriteSource();
    void UseSourceFiles(const QStringList &Files);
    void TakePendingFiles();
    QStringList AcceptableDrop(const QMimeData *Data) const;
    bool ConverterPresentOrReported();
    void StartBatch();
    void CancelBatch();
    void EndBatchView();
    void ShowBatchFailures(const QList<QPair<QString, QString>> &Failures, int Total);

    MainWindowForm *ui;
    QCloseEvent *m_CloseEvent = nullptr;
    QString m_InputFilePath;
    // Every file chosen; one file is converted on its own, as the window always has.
    QStringList m_InputFilePaths;
    ConversionBatch *m_Batch = nullptr;
    // Files handed over by other starts: the selection they joined, when it came, and those
    // that arrived during a conversion.
    bool m_SelectionFromStarts = false;
    QElapsedTimer m_LastHandOff;
    QStringList m_PendingHandedFiles;
    // What the drag under way carries, found as it entered.
    mutable QList<QUrl> m_DraggedUrls;
    mutable QStringList m_DraggedFiles;
    QString m_OutputFilePath;
    bool m_ThreeSecondsElapsed = false;
    int m_DurationInSeconds = 0;
    QProcess m_ConverterProcess;
    bool m_ConversionCancelledByUser = false;
    QByteArray m_ConverterOutput;
    QString m_ConversionID;
    QStringList m_CurrentFFMPEGArguments;
    // Whether a job runs, and whether its end is a cancel. A job ends once: after a failure
    // the window is idle, and whatever the converter reports later is not that job's end.
    enum class JobState { Idle, Running, Cancelling };
    JobState m_JobState = JobState::Idle;
    ConverterOutputReader m_OutputReader{m_ConverterOutput, m_DurationInSeconds};
    // Set while QProcess reports the death of the converter: closing it then would wait for
    // a child that has already been reaped.
    bool m_ReportingConverterCrash = false;
    // Monotonic clocks: a QTime would wrap after 24 hours and report a wrong running time.
    QElapsedTimer m_AppStartTime;
    QElapsedTimer m_ConversionTime;
};
