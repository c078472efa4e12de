#include "TestEnvironment.h"
#include "ConfigurationFile.h"
#include "ConverterStandIn.h"
#include "MessageCapture.h"
#include "ModalAnswerer.h"
#include "PendingRequests.h"
#include "TelemetryServer.h"
#include "UrlRecorder.h"

#include "config/Configuration.h"
#include "ui/MainWindow.h"
#include "ui/conversion/ConversionBatch.h"

#include <QDataStream>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

namespace {

const QString Homepage = QStringLiteral("conv.kelvane.example/help");
const QString ConverterErrorText = QStringLiteral(
        "The built-in converter is missing. This app may not have been installed correctly."
        "\n\nPlease reinstall the app from the official website: http://%1").arg(Homepage);

QByteArray progressLine(const QByteArray &time, char end = '\r')
{
    return "size=     256kB time=" + time + " bitrate= 192.0kbits/s speed=  1x    " + end;
}

QByteArray durationLine(const QByteArray &clock)
{
    return "Input #0, flac, from 'a.b.flac':\n  Duration: " + clock
            + ", start: 0.000000, bitrate: 98 kb/s\n";
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// A 440 Hz tone as 16-bit mono PCM in a WAV file, which any FFmpeg build reads.
QByteArray toneWav(int seconds)
{
    const quint32 rate = 44100;
    QByteArray samples;
    QDataStream out(&samples, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    for (quint32 i = 0; i < rate * quint32(seconds); ++i)
        out << qint16(qRound(12000 * std::sin(2 * 3.14159265358979 * 440 * i / rate)));

    QByteArray wav;
    QDataStream header(&wav, QIODevice::WriteOnly);
    header.setByteOrder(QDataStream::LittleEndian);
    header.writeRawData("RIFF", 4);
    header << quint32(36 + samples.size());
    header.writeRawData("WAVEfmt ", 8);
    header << quint32(16) << quint16(1) << quint16(1) << rate << quint32(rate * 2) << quint16(2)
           << quint16(16);
    header.writeRawData("data", 4);
    header << quint32(samples.size());
    return wav + samples;
}

// The codec of the first audio stream, as the real FFmpeg describes its input.
QString audioCodec(const QString &path)
{
    QProcess ffmpeg;
    ffmpeg.start(ConverterStandIn::realFFmpeg(), {"-nostdin", "-hide_banner", "-i", path});
    if (!ffmpeg.waitForFinished(30000))
        return QString();
    const QRegularExpression audio(QStringLiteral("Stream #0:\\d+\\S*: Audio: (\\w+)"));
    return audio.match(QString::fromUtf8(ffmpeg.readAllStandardError())).captured(1);
}

} // namespace

// The conversion job driven through the window as a user drives it: the real file dialog,
// the buttons, the message boxes, with the system's FFmpeg or a stand-in converter, and the
// telemetry it sends to a real HTTP server on 127.0.0.1.
class tst_Conversion : public QObject
{
    Q_OBJECT

public:
    tst_Conversion()
    {
        // A window waiting forever on its converter fails its test within minutes. QtTest's
        // watchdog keeps its deadline when it misses the short pause between two rows, which
        // it often does under Wine: its limit must hold the whole run there (about five
        // minutes), within the test's own limit in ctest.
        if (qEnvironmentVariableIsEmpty("QTEST_FUNCTION_TIMEOUT"))
            qputenv("QTEST_FUNCTION_TIMEOUT", "1200000");
    }

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void realConversion();
    void progressFollowsConverter();
    void cancel();
    void cancelAsConverterEnds();
    void converterOutcomes_data();
    void converterOutcomes();
    void converterVanishedBeforeItsError();
    void lateOutputAsConverterEnds_data();
    void lateOutputAsConverterEnds();
    void sourceNeverReplaced_data();
    void sourceNeverReplaced();
    void nothingDeletedWithoutConverter();
    void outputNeverTakesAFile_data();
    void outputNeverTakesAFile();
    void durationFromCurrentJobOnly();
    void durationWaitBelongsToItsJob();
    void outputPathAndArguments_data();
    void outputPathAndArguments();
    void closedWhileConverting_data();
    void closedWhileConverting();
    void sourceFileFilter_data();
    void sourceFileFilter();
    void fileDialog_data();
    void fileDialog();
    void cancelledDialogChangesNothing();
    void dialogStartsAtLastChoice();
    void nothingChosen();
    void showFiles();

    void batchOutcomes_data();
    void batchOutcomes();
    void batchRunsAsManyAsCores();
    void batchCancelledOrClosed_data();
    void batchCancelledOrClosed();
    void batchConverterUnusable_data();
    void batchConverterUnusable();
    void batchOutputNames();
    void batchSourcesOnTheDesktop_data();
    void batchSourcesOnTheDesktop();
    void severalChosenInDialog();
    void handedFiles();

private:
    // Sources for a batch, each converted by its own stand-in steps; their paths in order.
    QStringList batchSources(const QList<ConverterStandIn::Script> &scripts,
                             const QString &folder = QString());
    void chooseFiles(const QStringList &paths);
    int desktopFolderOpenings() const;
    QSet<QString> conversionIDs(const QString &method) const;
    // The window's configuration: these fields plus a name, a brand, a homepage and, unless
    // given, the source format FLAC.
    void configure(const QByteArray &fields = R"("OutputFormatExtension":"mp3",
                                                 "FFMPEGArguments":"-y")");
    void openWindow();
    void chooseFile(const QString &path);
    void convert();
    void waitForEvents(const QString &method, int count, int timeoutMs = 10000);
    void settleTelemetry();
    void verifyIdle();
    void verifyConverterErrorShown();
    void verifyNothingShown();
    QList<QVariantMap> events(const QString &method) const;
    QList<QVariantMap> failures() const;
    bool openedDesktopFolder() const;
    QString desktopPath(const QString &name) const { return m_Desktop + '/' + name; }

    QPushButton *button(const char *name) const
    {
        return m_Window->findChild<QPushButton *>(QLatin1String(name));
    }
    QLabel *statusLabel() const { return m_Window->findChild<QLabel *>("statusLabel"); }
    QProgressBar *progressBar() const
    {
        return m_Window->findChild<QProgressBar *>("progressBar");
    }
    QLineEdit *selectedFile() const
    {
        return m_Window->findChild<QLineEdit *>("selectedFileLineEdit");
    }

    TelemetryServer m_Server;
    ModalAnswerer m_Answerer;
    UrlRecorder m_Opened{{QStringLiteral("http"), QStringLiteral("file")}};
    std::unique_ptr<MainWindow> m_Window;
    QTemporaryDir m_Sources;
    QString m_SpecialFolder;
    QString m_Source;
    QString m_Desktop;
};

void tst_Conversion::configure(const QByteArray &fields)
{
    QByteArray configuration = R"({"AppName":"Conv","BrandName":"Maker","AppHomepage":")"
            + Homepage.toUtf8() + '"';
    if (!fields.contains("SourceFormatExtension"))
        configuration += R"(,"SourceFormatExtension":"FLAC")";
    configuration += (fields.isEmpty() ? QByteArray() : ',' + fields) + '}';
    QVERIFY(ConfigurationFile().load(configuration));
}

void tst_Conversion::openWindow()
{
    m_Window = std::make_unique<MainWindow>();
}

void tst_Conversion::chooseFile(const QString &path)
{
    m_Answerer.queueFile(path);
    QTest::mouseClick(button("selectFileButton"), Qt::LeftButton);
    QCOMPARE(selectedFile()->text(), path);
}

void tst_Conversion::convert()
{
    QTest::mouseClick(button("convertButton"), Qt::LeftButton);
}

// Waits for the events, and for the requests sent before them, which travel over other
// connections and may land later.
void tst_Conversion::waitForEvents(const QString &method, int count, int timeoutMs)
{
    QTRY_COMPARE_WITH_TIMEOUT(m_Server.requestsFor(method).size(), count, timeoutMs);
    settleTelemetry();
}

// Requests still on their way land before anything is concluded from their absence.
void tst_Conversion::settleTelemetry()
{
    QTRY_VERIFY_WITH_TIMEOUT(AllRequestsFinished(), 10000);
}

void tst_Conversion::verifyIdle()
{
    QCOMPARE(button("convertButton")->text(), QStringLiteral("Convert"));
    QVERIFY(!progressBar()->isVisible());
    QCOMPARE(statusLabel()->text(), QString());
}

// The one message every converter failure shows, followed by the homepage.
void tst_Conversion::verifyConverterErrorShown()
{
    QCOMPARE(m_Answerer.boxes().size(), 1);
    QCOMPARE(m_Answerer.boxes().first().title, QStringLiteral("Converter error"));
    QCOMPARE(m_Answerer.boxes().first().text, ConverterErrorText);
    QCOMPARE(m_Opened.urls().count(QUrl("http://" + Homepage)), 1);
}

void tst_Conversion::verifyNothingShown()
{
    QVERIFY(m_Answerer.boxes().isEmpty());
    QVERIFY(!m_Opened.urls().contains(QUrl("http://" + Homepage)));
}

QList<QVariantMap> tst_Conversion::events(const QString &method) const
{
    QList<QVariantMap> found;
    for (const TelemetryServer::Request &request : m_Server.requestsFor(method))
        found << request.json();
    return found;
}

// Failures reported by conversions; the window's construction reports a missing converter
// on its own.
QList<QVariantMap> tst_Conversion::failures() const
{
    QList<QVariantMap> found = events(QStringLiteral("AppFailed"));
    found.erase(std::remove_if(found.begin(), found.end(),
                               [](const QVariantMap &event) {
                                   return event.value("ErrorCode") == QLatin1String("EC1");
                               }),
                found.end());
    return found;
}

int tst_Conversion::desktopFolderOpenings() const
{
    int count = 0;
    for (const QUrl &url : m_Opened.urls()) {
        if (url.scheme() == QLatin1String("file")
            && QDir::cleanPath(url.toLocalFile()) == m_Desktop)
            ++count;
    }
    return count;
}

bool tst_Conversion::openedDesktopFolder() const
{
    for (const QUrl &url : m_Opened.urls()) {
        if (url.scheme() == QLatin1String("file")
            && QDir::cleanPath(url.toLocalFile()) == m_Desktop)
            return true;
    }
    return false;
}

void tst_Conversion::initTestCase()
{
    QVERIFY(m_Server.listen(KELVANE_TEST_TELEMETRY_PORT));

    m_Desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    QVERIFY(m_Desktop.startsWith(QDir::homePath()));

    // A folder name that breaks anything passing the path through a shell or an URL.
    m_SpecialFolder = m_Sources.path() + QString::fromUtf8("/My Mix & Co + 'é'");
    QVERIFY(QDir().mkpath(m_SpecialFolder));
    m_Source = m_SpecialFolder + QStringLiteral("/a.b.flac");
    if (ConverterStandIn::realFFmpeg().isEmpty()) {
        // Only stand-ins convert here, and they never read their source.
        QVERIFY(writeFile(m_Source, "fLaC, a source no one reads"));
        return;
    }
    // Five seconds of stereo FLAC, made by the real FFmpeg.
    const QString tone = m_Sources.filePath(QStringLiteral("tone.wav"));
    QVERIFY(writeFile(tone, toneWav(5)));
    QProcess ffmpeg;
    ffmpeg.setWorkingDirectory(m_SpecialFolder);
    ffmpeg.start(ConverterStandIn::realFFmpeg(),
                 {"-nostdin", "-v", "error", "-i", tone, "-ac", "2", "a.b.flac"});
    QVERIFY(ffmpeg.waitForFinished(30000));
    QCOMPARE(ffmpeg.exitCode(), 0);
    QVERIFY(QFileInfo(m_Source).size() > 0);
    QCOMPARE(audioCodec(m_Source), QStringLiteral("flac"));
}

void tst_Conversion::init()
{
    configure();
    Configuration::BrandSettings->clear();
    Configuration::ApplicationSettings->clear();
    m_Server.clearAnswers();
    m_Server.clearRequests();
    m_Opened.clear();
    m_Answerer.clear();
    ConverterStandIn::remove();
    // Emptied, not removed: under Wine the desktop is a link into the home folder, which
    // removing the folder would leave dangling.
    QDir desktop(m_Desktop);
    const QDir::Filters everything = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden
            | QDir::System;
    for (const QFileInfo &entry : desktop.entryInfoList(everything)) {
        if (entry.isDir() && !entry.isSymLink())
            QDir(entry.filePath()).removeRecursively();
        else
            QFile::remove(entry.filePath());
    }
    QVERIFY(QDir().mkpath(m_Desktop));
    QVERIFY(desktop.entryList(everything).isEmpty());
}

void tst_Conversion::cleanup()
{
    m_Window.reset();
    settleTelemetry();
    ConverterStandIn::remove();
}

void tst_Conversion::realConversion()
{
    configure(R"("OutputFormatExtension":"mp3",
                 "FFMPEGArguments":"-y -vn -codec:a libmp3lame -b:a 192k")");
    if (ConverterStandIn::realFFmpeg().isEmpty())
        QSKIP("No real FFmpeg to convert with: set KELVANE_TEST_FFMPEG to an ffmpeg.exe");
    QVERIFY(ConverterStandIn::linkSystemFFmpeg());
    openWindow();
    chooseFile(m_Source);
    convert();
    waitForEvents("ConversionCompleted", 1, 30000);

    const QString output = desktopPath("a.b.mp3");
    QCOMPARE(audioCodec(output), QStringLiteral("mp3"));

    QCOMPARE(events("ConversionStarted").size(), 1);
    const QVariantMap started = events("ConversionStarted").value(0);
    const QString id = started.value("ConversionID").toString();
    QVERIFY2(QRegularExpression("^[abcdefghjkmnpqrstuvwxyz23456789]{6}$").match(id).hasMatch(),
             qPrintable(id));
    QCOMPARE(started.value("FilePath").toString(), m_SpecialFolder);
    QCOMPARE(started.value("FileName").toString(), QStringLiteral("a.b.flac"));
    QCOMPARE(started.value("FileExtension").toString(), QStringLiteral("b.flac"));
    QCOMPARE(started.value("FileSize").toString(), QString::number(QFileInfo(m_Source).size()));
    QCOMPARE(started.value("FormatToConvertTo").toString(), QStringLiteral("mp3"));
    QCOMPARE(started.value("FFMPEGArguments").toString(),
             QStringLiteral("-i %1 -y -vn -codec:a libmp3lame -b:a 192k %2")
                     .arg(m_Source, output));

    const QVariantMap completed = events("ConversionCompleted").value(0);
    QCOMPARE(completed.value("ConversionID").toString(), id);
    QCOMPARE(completed.value("ConvertedFileSize").toString(),
             QString::number(QFileInfo(output).size()));
    QVERIFY(openedDesktopFolder());
    verifyIdle();
    QCOMPARE(Configuration::ApplicationSettings->value("LastSelectFolder").toString(), m_Source);
    QCOMPARE(failures().size(), 0);
}

// The status label and the bar follow the converter's clock-style positions once the duration
// has arrived, even split across two chunks and after a duration that is not a time; a chunk
// completing the duration is not read for a position, and positions that are not a time give 0 %.
void tst_Conversion::progressFollowsConverter()
{
    ConverterStandIn::Script script;
    script.say("Input #0, flac, from 'pipe:':\n  Duration: N/A, start: 0.000000, bitrate: N/A\n"
               "Input #1, flac, from 'a.b.flac':\n  Durat").pause(0.4)
            .say("ion: 00:00:10.00, start: 0.000000\n" + progressLine("00:00:09.00")).pause(0.4)
            .say(progressLine("-00:00:00.02")).pause(0.4)
            .say(progressLine("00:00:02.50")).pause(0.4)
            .say(progressLine("00:00:05.00")).pause(0.4)
            .say(progressLine("8.90")).pause(0.4)
            .say(progressLine("00:00:10.00", '\n')).pause(0.4).exitWith(0);
    QVERIFY(ConverterStandIn::install(script));
    openWindow();
    chooseFile(m_Source);

    QList<QPair<int, QString>> steps;
    connect(progressBar(), &QProgressBar::valueChanged, this,
            [&](int value) { steps << qMakePair(value, statusLabel()->text()); });
    QStringList labels;
    const std::function<void()> recordLabel = [&] {
        if (labels.isEmpty() || labels.last() != statusLabel()->text())
            labels << statusLabel()->text();
    };
    QTimer labelWatch;
    connect(&labelWatch, &QTimer::timeout, this, recordLabel);

    convert();
    labelWatch.start(10);
    QCOMPARE(button("convertButton")->text(), QStringLiteral("Cancel"));
    QVERIFY(progressBar()->isVisible());
    QCOMPARE(statusLabel()->text(), QStringLiteral("Converting..."));
    waitForEvents("ConversionCompleted", 1);
    labelWatch.stop();
    recordLabel();

    const auto percent = [](int value) {
        return QStringLiteral("Converting... %1% complete").arg(value);
    };
    const QList<QPair<int, QString>> expectedSteps{
            {20, percent(20)}, {50, percent(50)}, {80, percent(80)}, {100, percent(100)}};
    QCOMPARE(steps, expectedSteps);
    QCOMPARE(labels, QStringList({"Converting...", percent(0), percent(20), percent(50),
                                  percent(80), percent(100), ""}));
    verifyIdle();
}

void tst_Conversion::cancel()
{
    ConverterStandIn::Script script;
    script.say(durationLine("00:01:00.00")).pause(0.3).writeOutput("partial")
            .say(progressLine("00:00:30.00")).hang();
    QVERIFY(ConverterStandIn::install(script));
    openWindow();
    chooseFile(m_Source);
    QElapsedTimer running;
    running.start();
    convert();
    QTRY_COMPARE(statusLabel()->text(), QStringLiteral("Converting... 50% complete"));
    const QString output = desktopPath("a.b.mp3");
    QVERIFY(QFile::exists(output));
    QVERIFY(ConverterStandIn::isRunning());

    convert();
    const qint64 elapsedSeconds = running.elapsed() / 1000;
    QVERIFY(!ConverterStandIn::isRunning());
    QVERIFY(!QFile::exists(output));
    verifyIdle();
    QVERIFY(m_Answerer.boxes().isEmpty());

    waitForEvents("ConversionCancelled", 1);
    waitForEvents("ConversionCompleted", 1);
    const QString id = events("ConversionStarted").value(0).value("ConversionID").toString();
    const QVariantMap cancelled = events("ConversionCancelled").value(0);
    QCOMPARE(cancelled.value("ConversionID").toString(), id);
    QCOMPARE(cancelled.value("ConvertedFileSize").toString(), QStringLiteral("7"));
    QCOMPARE(cancelled.value("ConversionPercentageComplete").toInt(), 50);
    QVERIFY(cancelled.value("ConversionDurationInSeconds").toLongLong() <= elapsedSeconds);
    // The close ends the process before the partial file is deleted.
    const QVariantMap completed = events("ConversionCompleted").value(0);
    QCOMPARE(completed.value("ConversionID").toString(), id);
    QCOMPARE(completed.value("ConvertedFileSize").toString(), QStringLiteral("7"));
    // Nothing is left to show: the cancel opens no folder.
    QVERIFY(m_Opened.urls().isEmpty());
    QCOMPARE(failures().size(), 0);
    QVERIFY(m_Answerer.boxes().isEmpty());
}

// Cancel pressed when the converter has just ended, before the window has heard of it: the
// cancel's close then finds a finished process and no crash echoes it. The next job's
// failure must still be told and reported, not taken for that echo.
void tst_Conversion::cancelAsConverterEnds()
{
    QVERIFY(ConverterStandIn::install(ConverterStandIn::Script()
                                              .say(durationLine("00:00:05.00"))
                                              .writeOutput("converted").exitWith(0)));
    openWindow();
    chooseFile(m_Source);
    convert();
    // Waits without running the event loop, so that the window learns nothing meanwhile.
    QElapsedTimer waiting;
    waiting.start();
    while (readAll(desktopPath("a.b.mp3")) != "converted" && waiting.elapsed() < 15000)
        QThread::msleep(20);
    QCOMPARE(readAll(desktopPath("a.b.mp3")), QByteArray("converted"));
    QThread::msleep(500);
    QCOMPARE(button("convertButton")->text(), QStringLiteral("Cancel"));
    convert();
    verifyIdle();
    waitForEvents("ConversionCancelled", 1);
    QCOMPARE(events("ConversionCompleted").size(), 1);
    QVERIFY(!openedDesktopFolder());

    ConverterStandIn::Script crash;
    crash.say(durationLine("00:00:05.00")).writeOutput().pause(0.2).crash();
    QVERIFY(ConverterStandIn::install(crash));
    convert();
    QTRY_COMPARE_WITH_TIMEOUT(m_Answerer.boxes().size(), 1, 15000);
    settleTelemetry();
    verifyConverterErrorShown();
    QCOMPARE(failures().size(), 1);
    QCOMPARE(failures().first().value("ErrorCode").toString(), QStringLiteral("EC4"));
    QCOMPARE(events("ConversionCompleted").size(), 1);
    QVERIFY(!QFile::exists(desktopPath("a.b.mp3")));
    verifyIdle();
}

enum class Converter { Missing, NotExecutable, Script, Real };
Q_DECLARE_METATYPE(Converter)

void tst_Conversion::converterOutcomes_data()
{
    QTest::addColumn<Converter>("converter");
    QTest::addColumn<ConverterStandIn::Script>("script");
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("desktopUnwritable");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("debugInfo");
    // What the user is told the converter said, as the end of the message's second paragraph.
    QTest::addColumn<QString>("reason");

    using Script = ConverterStandIn::Script;
    const QString crashed = QStringLiteral("QProcess::Crashed when calling FFMPEG at this path: "
                                           "<converter>\nWith these parameters: <arguments>\n");
    const QString exited = QStringLiteral("Exit code %1 when calling FFMPEG at this path: "
                                          "<converter>\nWith these parameters: <arguments>\n"
                                          "Last error line: %2\n");
    const QString tone = QStringLiteral("<tone>");
    const QString invalid = QStringLiteral("Invalid data found when processing input");

    QTest::newRow("converter missing")
            << Converter::Missing << Script() << tone << false << "EC2"
            << "Failed to start FFMPEG. Looked for FFMPEG at this path: <converter>\n"
               "Configuration::PathForApplicationFolder() = <folder>\n"
            << "";
    QTest::newRow("not executable")
            << Converter::NotExecutable << Script().exitWith(0) << tone << false << "EC3"
            << "QProcess::FailedToStart. Insufficient permissions for FFMPEG at this path: "
               "<converter>\n"
            << "";
    QTest::newRow("crashes")
            << Converter::Script
            << Script().say(durationLine("00:00:05.00")).writeOutput().pause(0.2).crash()
            << tone << false << "EC4" << crashed << "";
    QTest::newRow("no duration within three seconds")
            << Converter::Script
            << Script().writeOutput().repeat("Press [q] to stop, [?] for help\n", 0.25) << tone
            << false << "EC4" << crashed << "";
    QTest::newRow("floods its output without a duration")
            << Converter::Script << Script().writeOutput().repeat("Press [q] to stop\n", 0)
            << tone << false << "EC4" << crashed << "";
    QTest::newRow("duration after one second")
            << Converter::Script
            << Script().writeOutput().repeat("Stream mapping:\n", 0.25, 4)
                       .say(durationLine("00:00:10.00"))
                       .repeat(progressLine("00:00:01.00"), 0.25, 12).exitWith(0)
            << tone << false << "" << "" << "";
    QTest::newRow("exit code 1, not audio")
            << Converter::Script
            << Script().writeOutput()
                       .say("[in#0 @ 0x55d0c1a2b3c0] Error opening input: " + invalid.toUtf8()
                            + "\nError opening input file a.b.flac.\n"
                              "Error opening input files: " + invalid.toUtf8() + '\n')
                       .exitWith(1)
            << tone << false << "EC9"
            << exited.arg(1).arg("Error opening input files: " + invalid)
            << "The converter reported: Error opening input files: " + invalid;
    QTest::newRow("exit code 1, disk full after progress")
            << Converter::Script
            << Script().say(durationLine("00:00:05.00")).writeOutput()
                       .say(progressLine("00:00:01.00"))
                       .say("\n[mp3 @ 0x5581] av_interleaved_write_frame(): No space left on "
                            "device\n" + progressLine("00:00:02.00", '\n')
                            + "video:0kB audio:31kB subtitle:0kB\nConversion failed!\n")
                       .exitWith(1)
            << tone << false << "EC9"
            << exited.arg(1).arg("av_interleaved_write_frame(): No space left on device")
            << "The converter reported: av_interleaved_write_frame(): No space left on device";
    QTest::newRow("exit code 1, cover copied along, progress last")
            << Converter::Script
            << Script().say(durationLine("00:00:05.00")).writeOutput()
                       .say("[mp3 @ 0x5581] Invalid packet\n"
                            "frame=    1 fps=0.0 q=-1.0 size=     2kB time=00:00:01.00 "
                            "bitrate= 192.0kbits/s speed=  1x    \n")
                       .exitWith(1)
            << tone << false << "EC9"
            << exited.arg(1).arg("Invalid packet")
            << "The converter reported: Invalid packet";
    QTest::newRow("exit code 69, nothing said")
            << Converter::Script << Script().writeOutput().exitWith(69) << tone << false
            << "EC9" << exited.arg(69).arg(QString())
            << "The converter stopped with exit code 69 and gave no reason.";
    // What a real FFmpeg says differs between its versions ("Invalid data found when
    // processing input", "Error marking filters as finished"); the test reads it off the report.
    QTest::newRow("real converter, not audio")
            << Converter::Real << Script() << "broken.flac" << false << "EC9" << "<real>" << "";
    QTest::newRow("real converter, desktop cannot be written to")
            << Converter::Real << Script() << tone << true << "EC9" << "<real>" << "";
}

// Every way a converter can end, as the user and telemetry see it: a job that fails says so
// once, leaves nothing at the output path, opens no folder and is never reported completed.
void tst_Conversion::converterOutcomes()
{
    QFETCH(Converter, converter);
    QFETCH(ConverterStandIn::Script, script);
    QFETCH(QString, source);
    QFETCH(bool, desktopUnwritable);
    QFETCH(QString, failure);
    QFETCH(QString, reason);

    if (converter == Converter::Real) {
        if (ConverterStandIn::realFFmpeg().isEmpty())
            QSKIP("No real FFmpeg to convert with: set KELVANE_TEST_FFMPEG to an ffmpeg.exe");
        QVERIFY(ConverterStandIn::linkSystemFFmpeg());
    } else if (converter != Converter::Missing) {
        QVERIFY(ConverterStandIn::install(script, converter == Converter::Script));
    }
    if (source == QLatin1String("<tone>")) {
        source = m_Source;
    } else {
        // Text where the source's audio should be.
        source = m_SpecialFolder + '/' + source;
        QVERIFY(writeFile(source, "This is not a FLAC file, only text that says so.\n"));
    }
    if (desktopUnwritable) {
#ifdef Q_OS_WIN
        QSKIP("Under Wine the desktop is a link into the home folder that the test cannot "
              "replace");
#endif
        // A file where the desktop folder should be: no permission bit stops root from
        // writing, but nobody can create a file inside a file.
        QVERIFY(QDir(m_Desktop).removeRecursively());
        QVERIFY(writeFile(m_Desktop, "not a folder"));
    }
    auto restoreDesktop = qScopeGuard([&] {
        if (desktopUnwritable) {
            QFile::remove(m_Desktop);
            QDir().mkpath(m_Desktop);
        }
    });

    openWindow();
    chooseFile(source);
    convert();
    if (failure.isEmpty())
        waitForEvents("ConversionCompleted", 1, 15000);
    else
        QTRY_COMPARE_WITH_TIMEOUT(m_Answerer.boxes().size(), 1, 30000);
    settleTelemetry();

    const QString output = m_Desktop + '/' + QFileInfo(source).completeBaseName() + ".mp3";
    const QString arguments = QStringLiteral("-i %1 -y %2").arg(source, output);
    const bool started = converter != Converter::Missing;
    QCOMPARE(events("ConversionStarted").size(), started ? 1 : 0);
    QCOMPARE(events("ConversionCompleted").size(), failure.isEmpty() ? 1 : 0);
    QCOMPARE(openedDesktopFolder(), failure.isEmpty());
    if (converter == Converter::Script)
        QCOMPARE(ConverterStandIn::arguments(), QStringList({"-i", source, "-y", output}));
    QVERIFY(!ConverterStandIn::isRunning());

    verifyIdle();
    const QList<QVariantMap> reported = failures();
    if (failure.isEmpty()) {
        QCOMPARE(reported.size(), 0);
        verifyNothingShown();
        QCOMPARE(readAll(output), QByteArray("partial"));
        return;
    }
    QCOMPARE(reported.size(), 1);
    QCOMPARE(reported.first().value("ErrorCode").toString(), failure);
    QVERIFY(!QFileInfo::exists(output));
    if (!desktopUnwritable)
        QCOMPARE(QDir(m_Desktop).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList());

    QFETCH(QString, debugInfo);
    debugInfo.replace("<converter>", ConverterStandIn::path())
            .replace("<folder>", Configuration::PathForApplicationFolder())
            .replace("<arguments>", arguments);
    const QString sent = reported.first().value("DebugInfo").toString();
    if (converter != Converter::Real)
        QCOMPARE(sent, debugInfo);
    if (failure != QLatin1String("EC9")) {
        verifyConverterErrorShown();
        return;
    }

    // The converter ran and refused the job: the message is about the file, not the
    // installation, and sends nobody to the homepage.
    QVERIFY(m_Opened.urls().isEmpty());
    const ModalAnswerer::Box box = m_Answerer.boxes().first();
    QCOMPARE(box.title, QStringLiteral("Conversion failed"));
    QCOMPARE(box.textFormat, Qt::PlainText);
    const QStringList paragraphs = box.text.split("\n\n");
    QCOMPARE(paragraphs.size(), 3);
    QCOMPARE(paragraphs.at(0),
             QStringLiteral("The conversion of %1 failed.").arg(QFileInfo(source).fileName()));
    QVERIFY2(paragraphs.at(1).endsWith(reason), qPrintable(paragraphs.at(1)));
    QCOMPARE(paragraphs.at(2),
             QStringLiteral("Check that the file plays in a media player, and that your desktop "
                            "folder has free space and can be written to. Then try again, or "
                            "choose another file."));
    if (converter == Converter::Real) {
        // A real FFmpeg's own words differ between its versions; they are what the user
        // was told.
        const QRegularExpression sentByReal(
                QStringLiteral("^Exit code [1-9]\\d* when calling FFMPEG at this path: (.*)\n"
                               "With these parameters: (.*)\nLast error line: (.+)\n$"));
        const QRegularExpressionMatch match = sentByReal.match(sent);
        QVERIFY2(match.hasMatch(), qPrintable(sent));
        QCOMPARE(match.captured(1), ConverterStandIn::path());
        QCOMPARE(match.captured(2), arguments);
        QCOMPARE(paragraphs.at(1), QStringLiteral("The converter reported: ") + match.captured(3));
    }
}

// A converter that cannot start and is gone by the time its failure arrives: there is nothing
// left to blame for it, so the user is told but no failure is reported.
void tst_Conversion::converterVanishedBeforeItsError()
{
#ifdef Q_OS_WIN
    QSKIP("On Windows QProcess reports a failed start from within start(), before the "
          "converter could vanish");
#endif
    QVERIFY(ConverterStandIn::install(ConverterStandIn::Script().exitWith(0), false));
    openWindow();
    chooseFile(m_Source);
    convert();
    // The failure to start arrives from the event loop, after the click has been handled.
    QVERIFY(QFile::remove(ConverterStandIn::path()));
    QTRY_COMPARE(m_Answerer.boxes().size(), 1);
    settleTelemetry();

    verifyConverterErrorShown();
    QCOMPARE(events("ConversionStarted").size(), 1);
    QCOMPARE(failures().size(), 0);
    QCOMPARE(events("ConversionCompleted").size(), 0);
    verifyIdle();
}

void tst_Conversion::lateOutputAsConverterEnds_data()
{
    QTest::addColumn<bool>("crashes");

    QTest::newRow("exits") << false;
    QTest::newRow("crashes") << true;
}

// Words without a duration after three seconds, written just before the converter ends, reach
// the window while QProcess reports that end. The window must not wait there for a converter
// that is already gone; it completes the job, with a failure only when the converter crashed.
void tst_Conversion::lateOutputAsConverterEnds()
{
    QFETCH(bool, crashes);

    ConverterStandIn::Script script;
    script.writeOutput().pause(3.2).say("Conversion failed!\n");
    if (crashes)
        script.crash();
    else
        script.exitWith(0);
    QVERIFY(ConverterStandIn::install(script));
    openWindow();
    chooseFile(m_Source);
    convert();
    // The job ends either way: completed, or failed and reported.
    QTRY_COMPARE_WITH_TIMEOUT(events("ConversionCompleted").size() + failures().size(), 1, 15000);
    settleTelemetry();

    const QList<QVariantMap> reported = failures();
    if (crashes)
        QCOMPARE(reported.size(), 1);
    // A converter that exits on its own is normally gone before it could be stopped.
    QVERIFY(reported.size() <= 1);
    if (reported.isEmpty()) {
        verifyNothingShown();
    } else {
        QCOMPARE(reported.first().value("ErrorCode").toString(), QStringLiteral("EC4"));
        verifyConverterErrorShown();
        QVERIFY(!QFile::exists(desktopPath("a.b.mp3")));
    }
    QCOMPARE(events("ConversionCompleted").size(), reported.isEmpty() ? 1 : 0);
    QVERIFY(!ConverterStandIn::isRunning());
    verifyIdle();
}

void tst_Conversion::sourceNeverReplaced_data()
{
    QTest::addColumn<QString>("outputExtension");
    QTest::addColumn<bool>("throughLinkedFolder");

    QTest::newRow("same name and extension") << "mp3" << false;
    QTest::newRow("output extension in capitals") << "MP3" << false;
    QTest::newRow("desktop reached through a linked folder") << "mp3" << true;
}

// A source on the desktop whose output path is the source itself is left alone.
void tst_Conversion::sourceNeverReplaced()
{
    QFETCH(QString, outputExtension);
    QFETCH(bool, throughLinkedFolder);

    configure(R"("FFMPEGArguments":"-y","OutputFormatExtension":")" + outputExtension.toUtf8()
              + '"');
    QVERIFY(ConverterStandIn::install(ConverterStandIn::Script().exitWith(0)));
    const QByteArray music("ID3\x04 the user's own recording", 29);
    QVERIFY(writeFile(desktopPath("song.mp3"), music));
    QString folder = m_Desktop;
    if (throughLinkedFolder) {
#ifdef Q_OS_WIN
        QSKIP("A Windows shortcut is a file of its own, not a folder that paths pass through");
#endif
        folder = m_Sources.path() + "/desk";
        QVERIFY(QFile::link(m_Desktop, folder));
    }

    openWindow();
    chooseFile(folder + "/song.mp3");
    convert();
    settleTelemetry();
    QFile::remove(m_Sources.path() + "/desk");

    QCOMPARE(m_Answerer.boxes().size(), 1);
    QCOMPARE(m_Answerer.boxes().first().title, QStringLiteral("Cannot convert this file"));
    QVERIFY2(m_Answerer.boxes().first().text.contains("song.mp3"),
             qPrintable(m_Answerer.boxes().first().text));
    QCOMPARE(readAll(desktopPath("song.mp3")), music);
    QVERIFY(!ConverterStandIn::wasStarted());
    QCOMPARE(events("ConversionStarted").size(), 0);
    QCOMPARE(failures().size(), 0);
    QVERIFY(m_Opened.urls().isEmpty());
    verifyIdle();
}

// Without a converter no job can start, so the user's file at the output path stays.
void tst_Conversion::nothingDeletedWithoutConverter()
{
    QVERIFY(writeFile(desktopPath("a.b.mp3"), "earlier conversion"));
    openWindow();
    chooseFile(m_Source);
    convert();

    verifyConverterErrorShown();
    QCOMPARE(readAll(desktopPath("a.b.mp3")), QByteArray("earlier conversion"));
    waitForEvents("AppFailed", 2);
    QCOMPARE(failures().value(0).value("ErrorCode").toString(), QStringLiteral("EC2"));
    verifyIdle();
}

void tst_Conversion::outputNeverTakesAFile_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QString>("outputName");

    QTest::newRow("dots in the name")
            << "J.S. Bach - Air.flac" << QStringList{"J.mp3"} << "J.S. Bach - Air.mp3";
    QTest::newRow("track number") << "01. Intro.flac" << QStringList{"01.mp3"}
                                  << "01. Intro.mp3";
    QTest::newRow("output exists") << "J.S. Bach - Air.flac"
                                   << QStringList{"J.S. Bach - Air.mp3"}
                                   << "J.S. Bach - Air (2).mp3";
    QTest::newRow("several exist") << "a.b.flac"
                                   << QStringList{"a.b.mp3", "a.b (2).mp3", "a.b (3).mp3",
                                                  "a.b (5).mp3"}
                                   << "a.b (4).mp3";
    QTest::newRow("a folder has the name") << "song.flac" << QStringList{"song.mp3/"}
                                           << "song (2).mp3";
    QTest::newRow("same name in another case")
            << "Song.flac" << QStringList{"song.mp3"}
            << (Configuration::IsWindows() ? "Song (2).mp3" : "Song.mp3");
}

// The output goes to a name that no file has: whatever the user keeps on the desktop, an
// earlier conversion's result included, stays as it is.
void tst_Conversion::outputNeverTakesAFile()
{
    QFETCH(QString, source);
    QFETCH(QStringList, existing);
    QFETCH(QString, outputName);

    QVERIFY(ConverterStandIn::install(ConverterStandIn::Script().writeOutput("converted")
                                              .exitWith(0)));
    const QString input = m_Sources.path() + '/' + source;
    QVERIFY(writeFile(input, "fLaC"));
    for (const QString &name : existing) {
        if (name.endsWith('/'))
            QVERIFY(QDir().mkpath(desktopPath(name)));
        else
            QVERIFY(writeFile(desktopPath(name), "the user's " + name.toUtf8()));
    }
    openWindow();
    chooseFile(input);
    convert();
    waitForEvents("ConversionCompleted", 1);

    QCOMPARE(ConverterStandIn::arguments().value(3), desktopPath(outputName));
    QVERIFY(!QFile::exists(ConverterStandIn::outputExistedFile()));
    QCOMPARE(readAll(desktopPath(outputName)), QByteArray("converted"));
    for (const QString &name : existing) {
        if (name.endsWith('/'))
            QVERIFY(QFileInfo(desktopPath(name)).isDir());
        else
            QCOMPARE(readAll(desktopPath(name)), "the user's " + name.toUtf8());
    }
    // The name goes to the server as the file has it; only the output's name changes.
    const QVariantMap started = events("ConversionStarted").value(0);
    QCOMPARE(started.value("FileName").toString(), source);
    QCOMPARE(started.value("FileExtension").toString(), source.section('.', 1));
}

// A job that completed normally leaves its output behind; the next job must find its own
// duration or be stopped, never take the earlier one.
void tst_Conversion::durationFromCurrentJobOnly()
{
    ConverterStandIn::Script first;
    first.say(durationLine("00:00:05.00")).pause(0.3).say(progressLine("00:00:02.00"))
            .pause(0.3).say(progressLine("00:00:05.00", '\n')).exitWith(0);
    QVERIFY(ConverterStandIn::install(first));
    openWindow();
    chooseFile(m_Source);
    QSignalSpy values(progressBar(), &QProgressBar::valueChanged);
    convert();
    waitForEvents("ConversionCompleted", 1);
    QCOMPARE(values.count(), 2);
    QCOMPARE(values.at(0).at(0).toInt(), 40);

    ConverterStandIn::Script second;
    second.repeat(progressLine("00:00:02.00"), 0.25);
    QVERIFY(ConverterStandIn::install(second));
    values.clear();
    QStringList labels;
    QTimer labelWatch;
    connect(&labelWatch, &QTimer::timeout, this, [&] { labels << statusLabel()->text(); });
    labelWatch.start(10);
    convert();
    QTRY_COMPARE_WITH_TIMEOUT(m_Answerer.boxes().size(), 1, 10000);
    labelWatch.stop();

    verifyConverterErrorShown();
    // Only the start's reset to 0, nothing shown as a percentage.
    for (const QList<QVariant> &value : values)
        QCOMPARE(value.at(0).toInt(), 0);
    QVERIFY2(labels.filter("%").isEmpty(), qPrintable(labels.filter("%").join('|')));
    settleTelemetry();
    QCOMPARE(events("ConversionCompleted").size(), 1);
    QCOMPARE(failures().size(), 1);
    QCOMPARE(failures().first().value("ErrorCode").toString(), QStringLiteral("EC4"));
    QVERIFY(!ConverterStandIn::isRunning());
    verifyIdle();
}

// Each job has its own three seconds to report a duration: those of a job that ended sooner do
// not run out during the next one and stop a converter that is working.
void tst_Conversion::durationWaitBelongsToItsJob()
{
    ConverterStandIn::Script quick;
    quick.say(durationLine("00:00:05.00")).say(progressLine("00:00:05.00", '\n')).exitWith(0);
    QVERIFY(ConverterStandIn::install(quick));
    openWindow();
    chooseFile(m_Source);
    QElapsedTimer sinceFirstStart;
    sinceFirstStart.start();
    convert();
    waitForEvents("ConversionCompleted", 1);

    // The second job starts two seconds after the first; its converter sends a chunk without
    // a duration once the first job's three seconds are over, well within its own.
    const QString poke = m_Sources.filePath("poke");
    const QString go = m_Sources.filePath("go");
    QFile::remove(poke);
    QFile::remove(go);
    ConverterStandIn::Script second;
    second.say("Stream mapping:\n").waitForFile(poke).say("Press [q] to stop\n")
            .waitForFile(go).say(durationLine("00:00:05.00"))
            .say(progressLine("00:00:05.00", '\n')).exitWith(0);
    QVERIFY(ConverterStandIn::install(second));
    QTest::qWait(int(qMax<qint64>(0, 2000 - sinceFirstStart.elapsed())));
    MessageCapture log;
    QElapsedTimer sinceSecondStart;
    sinceSecondStart.start();
    convert();
    QTest::qWait(int(qMax<qint64>(0, 3400 - sinceFirstStart.elapsed())));
    QVERIFY(writeFile(poke, QByteArray()));
    QTRY_VERIFY_WITH_TIMEOUT(!log.lines().filter("Press [q] to stop").isEmpty(), 10000);
    // Read near the end of its own three seconds, the chunk would prove nothing either way.
    if (sinceSecondStart.elapsed() > 2800)
        QSKIP("The machine was too busy to read the chunk early in the second job");

    QCOMPARE(log.lines().filter("Did not find a duration").size(), 0);
    QVERIFY(writeFile(go, QByteArray()));
    waitForEvents("ConversionCompleted", 2);
    QCOMPARE(failures().size(), 0);
    verifyNothingShown();
    verifyIdle();
}

void tst_Conversion::outputPathAndArguments_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QByteArray>("fields");
    QTest::addColumn<QString>("outputName");
    QTest::addColumn<QStringList>("middle");
    QTest::addColumn<QString>("fileExtension");
    QTest::addColumn<QString>("format");

    QTest::newRow("name kept up to its last dot")
            << "a.b.flac" << QByteArray(R"("OutputFormatExtension":"ogg","FFMPEGArguments":"-y")")
            << "a.b.ogg" << QStringList{"-y"} << "b.flac" << "ogg";
    QTest::newRow("extension lower-cased")
            << "song.flac" << QByteArray(R"("OutputFormatExtension":"OGG","FFMPEGArguments":"-y")")
            << "song.ogg" << QStringList{"-y"} << "flac" << "ogg";
    QTest::newRow("extension missing")
            << "song.flac" << QByteArray(R"("FFMPEGArguments":"-y")") << "song."
            << QStringList{"-y"} << "flac" << "";
    QTest::newRow("empty arguments")
            << "song.flac" << QByteArray(R"("OutputFormatExtension":"mp3","FFMPEGArguments":"")")
            << "song.mp3" << QStringList() << "flac" << "mp3";
    QTest::newRow("arguments missing")
            << "song.flac" << QByteArray(R"("OutputFormatExtension":"mp3")") << "song.mp3"
            << QStringList() << "flac" << "mp3";
    QTest::newRow("two spaces keep an empty argument")
            << "song.flac"
            << QByteArray(R"("OutputFormatExtension":"mp3","FFMPEGArguments":"-ab  192k")")
            << "song.mp3" << QStringList{"-ab", "", "192k"} << "flac" << "mp3";
    QTest::newRow("paths passed unchanged")
            << QString::fromUtf8("My Mix & Co + 'é'/x y $(z).flac")
            << QByteArray(R"("OutputFormatExtension":"mp3","FFMPEGArguments":"-b:a 192k -y")")
            << "x y $(z).mp3" << QStringList{"-b:a", "192k", "-y"} << "flac" << "mp3";
}

void tst_Conversion::outputPathAndArguments()
{
    QFETCH(QString, source);
    QFETCH(QByteArray, fields);
    QFETCH(QString, outputName);
    QFETCH(QStringList, middle);

    configure(fields);
    QVERIFY(ConverterStandIn::install(ConverterStandIn::Script().exitWith(0)));
    const QString input = m_Sources.path() + '/' + source;
    QVERIFY(writeFile(input, "fLaC"));
    openWindow();
    chooseFile(input);
    convert();
    waitForEvents("ConversionCompleted", 1);

    const QStringList expected = QStringList{"-i", input} + middle
            + QStringList{desktopPath(outputName)};
    QCOMPARE(ConverterStandIn::arguments(), expected);
    const QVariantMap started = events("ConversionStarted").value(0);
    QTEST(started.value("FileExtension").toString(), "fileExtension");
    QTEST(started.value("FormatToConvertTo").toString(), "format");
    QCOMPARE(started.value("FileSize").toString(), QStringLiteral("4"));
    QCOMPARE(started.value("FFMPEGArguments").toString(), expected.join(' '));
}

// Closing the window during a conversion ends the converter without running any of the
// conversion's slots on the dying window, and removes the truncated output as a cancel does.
// A job that finishes while the close waits for the server's answer completes as usual and
// keeps its file.
void tst_Conversion::closedWhileConverting_data()
{
    QTest::addColumn<bool>("finishesDuringClose");
    QTest::addColumn<QByteArray>("outputLeft");

    QTest::newRow("converter still running at teardown") << false << QByteArray();
    QTest::newRow("converter finishes while the close waits") << true << QByteArray("complete");
}

void tst_Conversion::closedWhileConverting()
{
    QFETCH(bool, finishesDuringClose);
    QFETCH(QByteArray, outputLeft);

    // The converter reports its progress until a go file appears, then finishes its output.
    const QString go = ConverterStandIn::folder() + QStringLiteral("/go");
    QFile::remove(go);
    ConverterStandIn::Script script;
    script.say(durationLine("00:01:00.00")).writeOutput("partial")
            .repeatUntilFile(progressLine("00:00:30.00"), 0.05, go)
            .writeOutput("complete").exitWith(0);
    if (finishesDuringClose) {
        // The converter finishes once the close has begun; the close then stops waiting as it
        // does for a silent server, once the completion has been reported.
        m_Server.setAnswer("AppClosed", R"({"Status":"SUCCESS"})", TelemetryServer::Never);
        connect(&m_Server, &TelemetryServer::requestReceived, this,
                [go](const TelemetryServer::Request &request) {
                    if (request.eventMethod() == QLatin1String("AppClosed"))
                        QFile(go).open(QIODevice::WriteOnly);
                    if (request.eventMethod() == QLatin1String("ConversionCompleted"))
                        AbortRequestsInFlight();
                });
    }
    QVERIFY(ConverterStandIn::install(script));
    openWindow();
    chooseFile(m_Source);
    convert();
    QTRY_COMPARE(statusLabel()->text(), QStringLiteral("Converting... 50% complete"));
    QVERIFY(ConverterStandIn::isRunning());

    MessageCapture log;
    QVERIFY(m_Window->close());
    m_Window.reset();
    m_Server.disconnect(this);
    QVERIFY(!ConverterStandIn::isRunning());
    QCoreApplication::processEvents();
    settleTelemetry();

    QCOMPARE(QFile::exists(desktopPath("a.b.mp3")), !outputLeft.isEmpty());
    QCOMPARE(readAll(desktopPath("a.b.mp3")), outputLeft);
    QCOMPARE(events("ConversionCompleted").size(), finishesDuringClose ? 1 : 0);
    QCOMPARE(events("ConversionCancelled").size(), 0);
    QCOMPARE(failures().size(), 0);
    QVERIFY(m_Answerer.boxes().isEmpty());
    QCOMPARE(m_Opened.urls().size(), finishesDuringClose ? 1 : 0);
    QCOMPARE(log.indexStartingWith("[ConversionProcessError]"), -1);
}

void tst_Conversion::sourceFileFilter_data()
{
    QTest::addColumn<QString>("extensions");
    QTest::addColumn<QString>("filter");

    QTest::newRow("one extension") << "FLAC" << "FLAC file (*.flac)";
    QTest::newRow("one extension kept as written") << "Flac" << "Flac file (*.flac)";
    QTest::newRow("list") << "flac,wav" << "FLAC file (*.flac *.wav)";
    QTest::newRow("list of three") << "WAV,aiff,Aif" << "WAV file (*.wav *.aiff *.aif)";
    QTest::newRow("trailing comma") << "flac," << "FLAC file (*.flac *.)";
    QTest::newRow("empty") << "" << " file (*.)";
}

void tst_Conversion::sourceFileFilter()
{
    QFETCH(QString, extensions);
    QTEST(MainWindow::SourceFileFilter(extensions), "filter");
}

void tst_Conversion::fileDialog_data()
{
    QTest::addColumn<QByteArray>("extensions");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("filter");

    QTest::newRow("one extension")
            << QByteArray("FLAC") << "Select a FLAC file to convert" << "FLAC file (*.flac)";
    QTest::newRow("list") << QByteArray("flac,wav") << "Select a flac file to convert"
                          << "FLAC file (*.flac *.wav)";
}

void tst_Conversion::fileDialog()
{
    QFETCH(QByteArray, extensions);
    configure(R"("SourceFormatExtension":")" + extensions + '"');
    openWindow();
    chooseFile(m_Source);

    QCOMPARE(m_Answerer.fileDialogs().size(), 1);
    const ModalAnswerer::FileDialogVisit dialog = m_Answerer.fileDialogs().first();
    QTEST(dialog.title, "title");
    QFETCH(QString, filter);
    QCOMPARE(dialog.filters, QStringList{filter});
    QCOMPARE(dialog.directory, m_Desktop);
    QCOMPARE(Configuration::ApplicationSettings->value("LastSelectFolder").toString(), m_Source);
}

void tst_Conversion::cancelledDialogChangesNothing()
{
    QVERIFY(ConverterStandIn::install(ConverterStandIn::Script().exitWith(0)));
    openWindow();
    chooseFile(m_Source);
    QTest::mouseClick(button("selectFileButton"), Qt::LeftButton);

    QCOMPARE(m_Answerer.fileDialogs().size(), 2);
    QCOMPARE(selectedFile()->text(), m_Source);
    QCOMPARE(Configuration::ApplicationSettings->value("LastSelectFolder").toString(), m_Source);
    convert();
    waitForEvents("ConversionCompleted", 1);
    QCOMPARE(ConverterStandIn::arguments().value(1), m_Source);
}

// The dialog opens at the file chosen last, also after a restart.
void tst_Conversion::dialogStartsAtLastChoice()
{
    openWindow();
    chooseFile(m_Source);
    QTest::mouseClick(button("selectFileButton"), Qt::LeftButton);
    m_Window.reset();
    Configuration::Initialize();
    openWindow();
    QTest::mouseClick(button("selectFileButton"), Qt::LeftButton);

    QCOMPARE(m_Answerer.fileDialogs().size(), 3);
    QCOMPARE(m_Answerer.fileDialogs().at(0).directory, m_Desktop);
    for (int visit : {1, 2}) {
        QCOMPARE(m_Answerer.fileDialogs().at(visit).directory, m_SpecialFolder);
        QCOMPARE(m_Answerer.fileDialogs().at(visit).preselected, QStringLiteral("a.b.flac"));
    }
}

void tst_Conversion::nothingChosen()
{
    configure(R"("SourceFormatExtension":"FLAC,WAV","OutputFormatExtension":"mp3")");
    QVERIFY(ConverterStandIn::install(ConverterStandIn::Script().exitWith(0)));
    openWindow();
    convert();

    QCOMPARE(m_Answerer.boxes().size(), 1);
    QCOMPARE(m_Answerer.boxes().first().title, QStringLiteral("Select a file"));
    QCOMPARE(m_Answerer.boxes().first().text,
             QStringLiteral("Select an FLAC,WAV file from your computer first."));
    settleTelemetry();
    QVERIFY(!ConverterStandIn::wasStarted());
    QCOMPARE(events("ConversionStarted").size(), 0);
    verifyIdle();
}

void tst_Conversion::showFiles()
{
    openWindow();
    QTest::mouseClick(button("showFilesButton"), Qt::LeftButton);
    QCOMPARE(m_Opened.urls().size(), 1);
    QVERIFY(openedDesktopFolder());
}

QStringList tst_Conversion::batchSources(const QList<ConverterStandIn::Script> &scripts,
                                         const QString &folder)
{
    const QString where = folder.isEmpty() ? m_SpecialFolder + QStringLiteral("/batch") : folder;
    QStringList sources;
    for (int i = 0; i < scripts.size(); ++i) {
        const QString source = where + QStringLiteral("/%1 track.flac").arg(i + 1, 2, 10,
                                                                               QLatin1Char('0'));
        if (!writeFile(source, "fLaC, a source the stand-in never reads")
            || !ConverterStandIn::installFor(source, scripts.at(i)))
            return QStringList();
        // What an earlier row's stand-in noted about a source of the same name is gone.
        QFile::remove(ConverterStandIn::argumentsFileFor(source));
        QFile::remove(ConverterStandIn::pidFileFor(source));
        sources << source;
    }
    return sources;
}

void tst_Conversion::chooseFiles(const QStringList &paths)
{
    m_Answerer.queueFiles(paths);
    QTest::mouseClick(button("selectFileButton"), Qt::LeftButton);
    QCOMPARE(selectedFile()->text(), MainWindow::SelectionText(paths));
}

QSet<QString> tst_Conversion::conversionIDs(const QString &method) const
{
    QSet<QString> ids;
    for (const QVariantMap &event : events(method))
        ids.insert(event.value("ConversionID").toString());
    return ids;
}

namespace {

ConverterStandIn::Script convertsFile()
{
    return ConverterStandIn::Script().say(durationLine("00:01:00.00")).writeOutput("partial")
            .say(progressLine("00:00:30.00")).writeOutput("done")
            .say(progressLine("00:01:00.00")).exitWith(0);
}

// Refuses its source, after `after` seconds.
ConverterStandIn::Script refusesFile(double after = 0)
{
    return ConverterStandIn::Script()
            .pause(after)
            .say("[flac @ 0x5581] Invalid data found\nx.flac: Invalid data found when processing "
                 "input\n")
            .exitWith(1);
}

ConverterStandIn::Script crashesMidway()
{
    return ConverterStandIn::Script().say(durationLine("00:01:00.00")).writeOutput("partial")
            .crash();
}

// Talks, but never says how long its source is.
ConverterStandIn::Script neverSaysDuration()
{
    return ConverterStandIn::Script().repeat("Stream mapping:\n", 0.2);
}

// Converts until the go file appears.
ConverterStandIn::Script convertsUntil(const QString &go)
{
    return ConverterStandIn::Script().say(durationLine("00:01:00.00")).writeOutput("partial")
            .repeatUntilFile(progressLine("00:00:15.00"), 0.05, go).writeOutput("done")
            .exitWith(0);
}

} // namespace

// Every file of a batch is converted by its own converter and reported as a conversion of its
// own; a file that fails does not stop the others, and one box at the end names each failure.
void tst_Conversion::batchOutcomes_data()
{
    QTest::addColumn<QList<ConverterStandIn::Script>>("scripts");
    QTest::addColumn<QStringList>("failureCodes");   // of the files that fail, in order
    QTest::addColumn<QStringList>("reasons");        // what the box says about each

    const QString crashed = QStringLiteral("The converter stopped unexpectedly.");
    const QString refused = QStringLiteral(
            "The converter reported: x.flac: Invalid data found when processing input");
    QTest::newRow("every file converted")
            << QList<ConverterStandIn::Script>{convertsFile(), convertsFile(), convertsFile()}
            << QStringList() << QStringList();
    QTest::newRow("one file is not audio")
            << QList<ConverterStandIn::Script>{convertsFile(), refusesFile(), convertsFile()}
            << QStringList{"EC9"} << QStringList{refused};
    QTest::newRow("a converter crashes")
            << QList<ConverterStandIn::Script>{crashesMidway(), convertsFile(), convertsFile()}
            << QStringList{"EC4"} << QStringList{crashed};
    QTest::newRow("a converter never says the duration")
            << QList<ConverterStandIn::Script>{convertsFile(), neverSaysDuration()}
            << QStringList{"EC4"}
            << QStringList{"The converter did not say how long the file is, so it was stopped."};
    // The second fails first: the box still lists the files in the batch's order.
    QTest::newRow("every file fails")
            << QList<ConverterStandIn::Script>{refusesFile(1.0), crashesMidway()}
            << QStringList{"EC9", "EC4"} << QStringList{refused, crashed};
}

void tst_Conversion::batchOutcomes()
{
    QFETCH(QList<ConverterStandIn::Script>, scripts);
    QFETCH(QStringList, failureCodes);
    QFETCH(QStringList, reasons);

    QVERIFY(ConverterStandIn::install(convertsFile()));
    const QStringList sources = batchSources(scripts);
    QCOMPARE(sources.size(), scripts.size());
    openWindow();
    chooseFiles(sources);
    convert();
    QCOMPARE(button("convertButton")->text(), QStringLiteral("Cancel"));
    const int converted = sources.size() - failureCodes.size();
    waitForEvents("ConversionStarted", sources.size(), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(button("convertButton")->text(), QStringLiteral("Convert"), 30000);
    waitForEvents("ConversionCompleted", converted);
    verifyIdle();

    // Each file has its own conversion: started once, ended once.
    const QSet<QString> started = conversionIDs("ConversionStarted");
    QCOMPARE(started.size(), sources.size());
    QVERIFY(conversionIDs("ConversionCompleted").size() == converted);
    QVERIFY(started.contains(conversionIDs("ConversionCompleted")));
    QVERIFY(events("ConversionCancelled").isEmpty());
    QStringList codes;
    for (const QVariantMap &failure : failures())
        codes << failure.value("ErrorCode").toString();
    codes.sort();
    QStringList expectedCodes = failureCodes;
    expectedCodes.sort();
    QCOMPARE(codes, expectedCodes);

    QStringList failedNames;
    for (int i = 0, failed = 0; i < sources.size(); ++i) {
        const QString name = QFileInfo(sources.at(i)).completeBaseName();
        const QString output = desktopPath(name + QStringLiteral(".mp3"));
        const QStringList arguments =
                ConverterStandIn::arguments(ConverterStandIn::argumentsFileFor(sources.at(i)));
        QCOMPARE(arguments, QStringList({"-i", sources.at(i), "-y", output}));
        if (!QFile::exists(output)) {
            failedNames << QFileInfo(sources.at(i)).fileName() + QStringLiteral(": ")
                            + reasons.value(failed++);
        } else {
            QCOMPARE(readAll(output), QByteArray("done"));
        }
        QVERIFY(!ConverterStandIn::isRunning(ConverterStandIn::pidFileFor(sources.at(i))));
    }
    QCOMPARE(failedNames.size(), failureCodes.size());

    // The folder opens once, after the batch, when something was written.
    QCOMPARE(desktopFolderOpenings(), converted > 0 ? 1 : 0);
    if (failureCodes.isEmpty()) {
        QVERIFY(m_Answerer.boxes().isEmpty());
        return;
    }
    QCOMPARE(m_Answerer.boxes().size(), 1);
    const ModalAnswerer::Box box = m_Answerer.boxes().constFirst();
    QCOMPARE(box.title, QStringLiteral("Conversion failed"));
    QCOMPARE(box.textFormat, Qt::PlainText);
    QCOMPARE(box.text,
             QStringLiteral("%1 of %2 files could not be converted:\n\n")
                     .arg(failureCodes.size())
                     .arg(sources.size())
                     + failedNames.join('\n')
                     + QStringLiteral("\n\nCheck that these files play in a media player, and "
                                      "that your desktop folder has free space and can be "
                                      "written to. Then try again."));
}

// As many converters run at once as the machine has processor cores, never more than files;
// the window shows the whole batch's percentage and how many files are done.
void tst_Conversion::batchRunsAsManyAsCores()
{
    const QString go = m_SpecialFolder + QStringLiteral("/go");
    QFile::remove(go);
    QList<ConverterStandIn::Script> scripts;
    for (int i = 0; i < 5; ++i)
        scripts << convertsUntil(go);
    QVERIFY(ConverterStandIn::install(convertsFile()));
    const QStringList sources = batchSources(scripts);
    QCOMPARE(sources.size(), 5);
    openWindow();
    chooseFiles(sources);
    convert();

    const int parallel = ConversionBatch::ParallelJobs(5, QThread::idealThreadCount());
    const auto running = [&sources] {
        int count = 0;
        for (const QString &source : sources)
            count += ConverterStandIn::isRunning(ConverterStandIn::pidFileFor(source)) ? 1 : 0;
        return count;
    };
    QTRY_COMPARE_WITH_TIMEOUT(running(), parallel, 20000);
    // Each converter is at 25 %: the batch at a quarter of the files that run.
    const int percentage = 25 * parallel / 5;
    QTRY_COMPARE(progressBar()->value(), percentage);
    QCOMPARE(statusLabel()->text(), QStringLiteral("Converting... 0 of 5 files done"));
    QTest::qWait(300);
    QCOMPARE(running(), parallel);
    QCOMPARE(m_Server.requestsFor("ConversionStarted").size(), parallel);

    QVERIFY(writeFile(go, ""));
    waitForEvents("ConversionCompleted", 5, 30000);
    QTRY_COMPARE(button("convertButton")->text(), QStringLiteral("Convert"));
    verifyIdle();
    QFile::remove(go);
}

// Cancel, and a close of the window, end every running converter and remove what they wrote;
// a file already converted stays; each job that was running is reported cancelled.
void tst_Conversion::batchCancelledOrClosed_data()
{
    QTest::addColumn<bool>("close");
    QTest::newRow("Cancel") << false;
    QTest::newRow("window closed") << true;
}

void tst_Conversion::batchCancelledOrClosed()
{
    QFETCH(bool, close);

    const QString never = m_SpecialFolder + QStringLiteral("/never");
    QVERIFY(ConverterStandIn::install(convertsFile()));
    const QStringList sources = batchSources(
            {convertsFile(), convertsUntil(never), convertsUntil(never), convertsUntil(never)});
    QCOMPARE(sources.size(), 4);
    openWindow();
    chooseFiles(sources);
    convert();
    waitForEvents("ConversionCompleted", 1, 20000);
    const int parallel = ConversionBatch::ParallelJobs(4, QThread::idealThreadCount());
    const int running = std::min(parallel, 3);
    QTRY_COMPARE_WITH_TIMEOUT(m_Server.requestsFor("ConversionStarted").size(), 1 + running,
                              20000);
    // Every running converter has said where it is: a quarter through its file.
    QTRY_COMPARE(progressBar()->value(), 100 * (4 + running) / 16);
    QCOMPARE(statusLabel()->text(), QStringLiteral("Converting... 1 of 4 files done"));

    if (close) {
        QVERIFY(m_Window->close());
        m_Window.reset();
        waitForEvents("AppClosed", 1);
    } else {
        convert();
        verifyIdle();
    }
    waitForEvents("ConversionCancelled", running);

    const QSet<QString> cancelled = conversionIDs("ConversionCancelled");
    QCOMPARE(cancelled.size(), running);
    QVERIFY(conversionIDs("ConversionStarted").contains(cancelled));
    QVERIFY(!cancelled.intersects(conversionIDs("ConversionCompleted")));
    for (const QVariantMap &event : events("ConversionCancelled"))
        QCOMPARE(event.value("ConversionPercentageComplete").toInt(), 25);
    QCOMPARE(readAll(desktopPath("01 track.mp3")), QByteArray("done"));
    for (int i = 1; i < sources.size(); ++i) {
        QVERIFY(!ConverterStandIn::isRunning(ConverterStandIn::pidFileFor(sources.at(i))));
        QVERIFY(!QFile::exists(desktopPath(QStringLiteral("0%1 track.mp3").arg(i + 1))));
    }
    QCOMPARE(events("ConversionStarted").size(), 1 + running);
    QVERIFY(m_Answerer.boxes().isEmpty());
    QCOMPARE(desktopFolderOpenings(), 0);
    QVERIFY(failures().isEmpty());
}

// A converter that is missing or cannot run stops the whole batch at once, with the message
// one file gets.
void tst_Conversion::batchConverterUnusable_data()
{
    QTest::addColumn<bool>("present");
    QTest::newRow("missing") << false;
    QTest::newRow("not executable") << true;
}

void tst_Conversion::batchConverterUnusable()
{
    QFETCH(bool, present);

    QStringList sources;
    for (const QString name : {"u1.flac", "u2.flac", "u3.flac"}) {
        sources << m_SpecialFolder + '/' + name;
        QVERIFY(writeFile(sources.last(), "fLaC"));
    }
    if (present)
        QVERIFY(ConverterStandIn::install(convertsFile(), false));
    openWindow();
    chooseFiles(sources);
    convert();
    QTRY_COMPARE_WITH_TIMEOUT(m_Answerer.boxes().size(), 1, 20000);
    settleTelemetry();
    verifyConverterErrorShown();
    verifyIdle();
    QStringList codes;
    for (const QVariantMap &failure : failures())
        codes << failure.value("ErrorCode").toString();
    QCOMPARE(codes, QStringList{present ? "EC3" : "EC2"});
    QVERIFY(events("ConversionCompleted").isEmpty());
    QVERIFY(events("ConversionStarted").size()
            <= (present ? ConversionBatch::ParallelJobs(3, QThread::idealThreadCount()) : 0));
    QCOMPARE(QDir(m_Desktop).entryList(QDir::Files), QStringList());
}

// Files of the same name from different folders, beside a file of the user's with that name:
// each output gets a free name, and nothing of the user's is replaced.
void tst_Conversion::batchOutputNames()
{
    QVERIFY(ConverterStandIn::install(convertsFile()));
    const QStringList first = batchSources({convertsFile()}, m_SpecialFolder + "/CD1");
    const QStringList second = batchSources({convertsFile()}, m_SpecialFolder + "/CD2");
    QVERIFY(writeFile(desktopPath("01 track.mp3"), "mine"));
    openWindow();
    m_Window->UseStartupArguments(first + second);
    QCOMPARE(selectedFile()->text(), QStringLiteral("2 files: 01 track.flac, 01 track.flac"));
    convert();
    waitForEvents("ConversionCompleted", 2, 20000);
    QCOMPARE(readAll(desktopPath("01 track.mp3")), QByteArray("mine"));
    QStringList outputs;
    for (const QString &source : first + second) {
        outputs << ConverterStandIn::arguments(ConverterStandIn::argumentsFileFor(source))
                           .value(3);
    }
    outputs.sort();
    QCOMPARE(outputs, QStringList({desktopPath("01 track (2).mp3"),
                                   desktopPath("01 track (3).mp3")}));
    for (const QString &output : outputs)
        QCOMPARE(readAll(output), QByteArray("done"));
}

// Sources on the desktop under the output's own name are never converted onto themselves: each
// is named in the box at the end, the others are converted, and the batch ends even when no
// file could start.
void tst_Conversion::batchSourcesOnTheDesktop_data()
{
    QTest::addColumn<bool>("oneElsewhere");
    QTest::newRow("every source on the desktop") << false;
    QTest::newRow("one source elsewhere") << true;
}

void tst_Conversion::batchSourcesOnTheDesktop()
{
    QFETCH(bool, oneElsewhere);

    configure(R"("SourceFormatExtension":"MP3","OutputFormatExtension":"mp3",
                 "FFMPEGArguments":"-y")");
    QVERIFY(ConverterStandIn::install(convertsFile()));
    QStringList sources{desktopPath("a.mp3"), desktopPath("b.mp3")};
    for (const QString &source : sources)
        QVERIFY(writeFile(source, "ID3 the user's own"));
    if (oneElsewhere) {
        sources << m_SpecialFolder + QStringLiteral("/c.mp3");
        QVERIFY(writeFile(sources.last(), "ID3"));
    }
    openWindow();
    m_Window->UseStartupArguments(sources);
    convert();
    QTRY_COMPARE_WITH_TIMEOUT(m_Answerer.boxes().size(), 1, 20000);
    verifyIdle();
    const QString reason = QStringLiteral(": The converted file would replace this file. Move it "
                                          "out of your desktop folder to convert it.");
    QVERIFY2(m_Answerer.boxes().constFirst().text.startsWith(
                     QStringLiteral("2 of %1 files could not be converted:\n\na.mp3%2\nb.mp3%2\n")
                             .arg(sources.size())
                             .arg(reason)),
             qPrintable(m_Answerer.boxes().constFirst().text));
    for (const QString name : {"a.mp3", "b.mp3"})
        QCOMPARE(readAll(desktopPath(name)), QByteArray("ID3 the user's own"));
    settleTelemetry();
    QCOMPARE(events("ConversionCompleted").size(), oneElsewhere ? 1 : 0);
    QCOMPARE(desktopFolderOpenings(), oneElsewhere ? 1 : 0);
}

// Several files picked together in the dialog make the selection; one file stays as always.
void tst_Conversion::severalChosenInDialog()
{
    QVERIFY(ConverterStandIn::install(convertsFile()));
    const QStringList sources = batchSources({convertsFile(), convertsFile()});
    openWindow();
    chooseFiles(sources);
    QCOMPARE(selectedFile()->toolTip(),
             QDir::toNativeSeparators(sources.at(0)) + '\n'
                     + QDir::toNativeSeparators(sources.at(1)));
    QCOMPARE(Configuration::LastSelectFolder(), sources.at(0));
    convert();
    waitForEvents("ConversionCompleted", 2, 20000);

    chooseFile(sources.at(1));
    QCOMPARE(selectedFile()->toolTip(), QString());
    m_Server.clearRequests();
    convert();
    waitForEvents("ConversionCompleted", 1, 20000);
    QCOMPARE(events("ConversionStarted").size(), 1);
    QCOMPARE(events("ConversionStarted").constFirst().value("FileName").toString(),
             QFileInfo(sources.at(1)).fileName());
}

// Files handed over by other starts: starts that come together make one selection, a later
// one after a choice of the user's is a new selection, and those that come during a
// conversion wait for its end.
void tst_Conversion::handedFiles()
{
    QStringList sources;
    for (const QString name : {"h1.flac", "h2.flac", "h3.flac", "h4.flac", "h5.flac"}) {
        sources << m_SpecialFolder + '/' + name;
        QVERIFY(writeFile(sources.last(), "fLaC"));
    }
    openWindow();
    m_Window->UseStartupArguments({sources.at(0)});
    m_Window->TakeHandedFiles({sources.at(1), sources.at(0), m_SpecialFolder + "/none.flac"});
    QCOMPARE(selectedFile()->text(), MainWindow::SelectionText(sources.mid(0, 2)));

    chooseFile(sources.at(2));
    m_Window->TakeHandedFiles({sources.at(3)});
    QCOMPARE(selectedFile()->text(), sources.at(3));

    QVERIFY(ConverterStandIn::install(ConverterStandIn::Script().hang()));
    convert();
    QTRY_VERIFY(ConverterStandIn::isRunning());
    m_Window->TakeHandedFiles({sources.at(4)});
    QCOMPARE(selectedFile()->text(), sources.at(3));
    convert();  // Cancel
    QCOMPARE(selectedFile()->text(), sources.at(4));
}

KELVANE_TEST_MAIN(tst_Conversion)
#include "tst_conversion.moc"
