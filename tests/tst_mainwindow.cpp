/*
 * Runs the real main window against a local telemetry server and checks its texts, the events it
 * sends on start and close, the addresses it opens and its place on the screen. The server, the
 * stored settings and the URL recorder are shared by the whole class, so init() resets them before
 * each test and cleanup() waits for late requests to finish. Tests about start-up events build the
 * window through startWindowAndWaitForAnswers(), which returns once the expected answers have been
 * handled. Whether the converter file exists decides if a failure event joins them, so that file
 * must be set up before the window is made.
 */
#include "TestEnvironment.h"
#include "ConfigurationFile.h"
#include "MessageCapture.h"
#include "ModalAnswerer.h"
#include "PendingRequests.h"
#include "TelemetryServer.h"
#include "UrlRecorder.h"

#include "config/Configuration.h"
#include "ui/MainWindow.h"
#include "ui/QLabelClickable.h"

#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>

#include <memory>

// The window's construction, start-up events, links, placement and close flow, against a real
// HTTP server on 127.0.0.1.
class tst_MainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void textsFromConfiguration_data();
    void textsFromConfiguration();
    void windowsLayoutShift();
    void homepageLink_data();
    void homepageLink();
    void firstStart();
    void startAfterConfirmations();
    void startAfterRefusals_data();
    void startAfterRefusals();
    void centredPosition_data();
    void centredPosition();
    void placedOnPrimaryScreen();
    void closeWaitsForAnswer();
    void closeGivesUpOnSilentServer();
    void closingEndsEventLoopWithZero();

private:
    void setConverterPresent(bool present);
    std::unique_ptr<MainWindow> startWindowAndWaitForAnswers();
    // Searches all descendants by object name and gives null when the name or the type does not
    // match. The tests use the result without a check, so renaming a widget in the form means
    // renaming it here too.
    template<typename T> T *child(MainWindow &window, const char *name)
    {
        return window.findChild<T *>(QString::fromLatin1(name));
    }

    TelemetryServer m_Server;
    ConfigurationFile m_Configuration;
    UrlRecorder m_Opened{{QStringLiteral("http"), QStringLiteral("https")}};
};

// Only the file's existence counts here, so an empty file stands in for the converter. The folder
// is made first because opening a file for writing does not create missing folders. Removing a
// file that is not there is no error, which lets init() and cleanup() call this freely.
void tst_MainWindow::setConverterPresent(bool present)
{
    const QString path = Configuration::PathForFFMPEG();
    if (present) {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else {
        QFile::remove(path);
    }
}

void tst_MainWindow::initTestCase()
{
    // If the port is already taken, the failure here keeps every test of the class from running.
    QVERIFY(m_Server.listen(KELVANE_TEST_TELEMETRY_PORT));
}

void tst_MainWindow::init()
{
    QVERIFY(m_Configuration.load(
            R"({"AppName":"Conv","BrandName":"Maker","AppHomepage":"conv.kelvane.example/help",
                "SourceFormatExtension":"WAV,AIFF","OutputFormatExtension":"ogg"})"));
    // The stored user ID and the "saved to server" flags live across windows. Left over from an
    // earlier test, they would turn a first start into a restart and change the number of events.
    Configuration::BrandSettings->clear();
    Configuration::ApplicationSettings->clear();
    setConverterPresent(false);
    m_Server.clearAnswers();
    m_Server.clearRequests();
    m_Opened.clear();
}

void tst_MainWindow::cleanup()
{
    // Requests of a destroyed window still go out; let them land before the next test.
    QTRY_VERIFY_WITH_TIMEOUT(AllRequestsFinished(), 10000);
    QVERIFY(m_Configuration.remove());
    setConverterPresent(false);
}

std::unique_ptr<MainWindow> tst_MainWindow::startWindowAndWaitForAnswers()
{
    // Counted before the window exists, because the answers to its own requests set the two flags.
    // The 2 stands for AppOpened and AppFailed; an existing converter takes AppFailed away again.
    // A first start without converter gives 0 + 2 + 1 + 1 - 0 = 4, a confirmed restart with
    // converter 0 + 2 + 0 + 0 - 1 = 1.
    const int expected = m_Server.requests().size() + 2
            + (Configuration::IsAppInstalledSavedToServer() ? 0 : 1)
            + (Configuration::IsNewUserSavedToServer() ? 0 : 1)
            - (QFile::exists(Configuration::PathForFFMPEG()) ? 1 : 0);
    auto window = std::make_unique<MainWindow>();
    // On failure the QTRY macros leave the enclosing function with a plain return, which a
    // function returning a pointer cannot contain. The lambda gives them a void function to leave;
    // the failure is still recorded.
    [&] { QTRY_COMPARE_WITH_TIMEOUT(m_Server.answeredCount(), expected, 10000); }();
    // Answered on the wire is not yet read here: a reply finishes once the window has handled
    // its answer (on a loaded machine that can take more than one pass of the event loop).
    [&] { QTRY_VERIFY_WITH_TIMEOUT(AllRequestsFinished(), 10000); }();
    return window;
}

void tst_MainWindow::textsFromConfiguration_data()
{
    QTest::addColumn<QByteArray>("configuration");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("selectLabel");
    QTest::addColumn<QString>("outputItem");

    // The label names only the first source format, while the output list becomes a single item
    // with its comma.
    QTest::newRow("several source formats")
            << QByteArray(R"({"AppName":"Conv","SourceFormatExtension":"WAV,AIFF",
                              "OutputFormatExtension":"ogg"})")
            << "Conv" << "Select a WAV file from your computer:" << "ogg";
    QTest::newRow("output list kept whole")
            << QByteArray(R"({"AppName":"Conv","SourceFormatExtension":"FLAC",
                              "OutputFormatExtension":"mp3,ogg"})")
            << "Conv" << "Select a FLAC file from your computer:" << "mp3,ogg";
    QTest::newRow("no configuration")
            << QByteArray() << "" << "Select a  file from your computer:" << "";
}

void tst_MainWindow::textsFromConfiguration()
{
    QFETCH(QByteArray, configuration);
    // An empty value selects the case without any configuration, where the missing format leaves
    // two blanks in a row in the label.
    QVERIFY(configuration.isEmpty() ? m_Configuration.loadWithout()
                                    : m_Configuration.load(configuration));

    MainWindow window;
    // Nothing here calls show(), so the constructor itself has to make the window visible.
    QVERIFY(window.isVisible());
    QTEST(window.windowTitle(), "title");
    QTEST(child<QLabel>(window, "selectFileLabel")->text(), "selectLabel");
    auto *output = child<QComboBox>(window, "outputFormatComboBox");
    QCOMPARE(output->count(), 1);
    QTEST(output->itemText(0), "outputItem");
    QVERIFY(output->itemIcon(0).isNull());
    QVERIFY(!output->itemData(0).isValid());
    auto *quality = child<QComboBox>(window, "qualityComboBox");
    QCOMPARE(quality->count(), 1);
    QCOMPARE(quality->itemText(0), QStringLiteral("Always use highest quality"));
    QVERIFY(!child<QProgressBar>(window, "progressBar")->isVisible());
    QCOMPARE(child<QPushButton>(window, "convertButton")->text(), QStringLiteral("Convert"));
    // The Windows build moves the two labels up as it builds the window; others keep them.
    const int labelTop = Configuration::IsWindows() ? 68 : 74;
    QCOMPARE(child<QLabel>(window, "outputFormatLabel")->y(), labelTop);
    QCOMPARE(child<QLabel>(window, "qualityLabel")->y(), labelTop);
}

// Both labels go from y = 74 in the form to y = 68; their x and size stay. The method is called by
// name through the meta-object, so it has to remain a slot or be marked invokable.
void tst_MainWindow::windowsLayoutShift()
{
    MainWindow window;
    // Elsewhere the shift is made here by hand; the Windows build made it while constructing.
    if (!Configuration::IsWindows())
        QVERIFY(QMetaObject::invokeMethod(&window, "SetupWindowsUI"));
    QCOMPARE(child<QLabel>(window, "outputFormatLabel")->geometry(), QRect(13, 68, 101, 21));
    QCOMPARE(child<QLabel>(window, "qualityLabel")->geometry(), QRect(353, 68, 121, 21));
}

void tst_MainWindow::homepageLink_data()
{
    QTest::addColumn<QByteArray>("homepage");
    QTest::addColumn<QString>("address");
    QTest::newRow("host and path") << QByteArray("conv.kelvane.example/help")
                                   << "http://conv.kelvane.example/help";
    QTest::newRow("http kept") << QByteArray("http://conv.kelvane.example")
                               << "http://conv.kelvane.example";
    QTest::newRow("https kept") << QByteArray("https://www.example.org")
                                << "https://www.example.org";
    // QUrl lowers the case of a scheme, so comparing the opened URL would not notice a rewritten
    // "HTTPS". The check of the error text in homepageLink() compares the letters themselves.
    QTest::newRow("scheme in capitals kept") << QByteArray("HTTPS://www.example.org/Help")
                                             << "HTTPS://www.example.org/Help";
    // Starting with "https" is not enough: without "://" it is a host name and still gets the
    // prefix.
    QTest::newRow("host that begins like a scheme") << QByteArray("https.example.org")
                                                    << "http://https.example.org";
    QTest::newRow("missing") << QByteArray() << "http://";
}

// The Help link and the converter error's advice send the user to the same address.
void tst_MainWindow::homepageLink()
{
    QFETCH(QByteArray, homepage);
    QFETCH(QString, address);
    QVERIFY(m_Configuration.load(homepage.isEmpty() ? QByteArray("{}")
                                                    : R"({"AppHomepage":")" + homepage + R"("})"));
    MainWindow window;
    auto *help = child<QLabelClickable>(window, "HelpLabel");
    QTest::mouseClick(help, Qt::LeftButton);
    QCOMPARE(m_Opened.urls(), QList<QUrl>{QUrl(address)});

    ModalAnswerer answerer;
    // The slot lives in this thread, so it runs to its end within the call, and the answerer
    // already holds the box's text on the next line.
    QVERIFY(QMetaObject::invokeMethod(&window, "ShowErrorMessageForFFMPEGMissing"));
    QCOMPARE(answerer.boxes().size(), 1);
    QVERIFY2(answerer.boxes().first().text.endsWith("\n\nPlease reinstall the app from the "
                                                     "official website: " + address),
             qPrintable(answerer.boxes().first().text));
    // The first entry came from the click on the link, the second from the error box.
    QCOMPARE(m_Opened.urls(), QList<QUrl>({QUrl(address), QUrl(address)}));
}

void tst_MainWindow::firstStart()
{
    MessageCapture log;
    auto window = startWindowAndWaitForAnswers();

    QCOMPARE(m_Server.requests().size(), 4);
    QStringList methods = m_Server.eventMethods();
    std::sort(methods.begin(), methods.end());
    QCOMPARE(methods, QStringList({"AppFailed", "AppInstalled", "AppOpened", "NewUser"}));

    // Sent in this order (they may reach the server over parallel connections in any order).
    int previous = -1;
    for (const char *operation : {"InitializeUserID", "AppInstalled", "AppOpened", "AppFailure"}) {
        const int line = log.indexStartingWith(
                QStringLiteral("[Pulse::%1] Composed URL.").arg(QLatin1String(operation)));
        // A message that was not logged has index -1, which is not greater than the starting value
        // of previous, so a missing line fails just as a misplaced one does.
        QVERIFY2(line > previous, operation);
        previous = line;
    }

    const QString userID = Configuration::UserID();
    QVERIFY(!userID.isEmpty());
    for (const TelemetryServer::Request &request : m_Server.requests()) {
        QCOMPARE(request.json().value("UserID").toString(), userID);
        QCOMPARE(request.json().value("AppSessionID").toString(), Configuration::AppSessionID());
    }
    const QVariantMap failure = m_Server.requestsFor("AppFailed").first().json();
    QCOMPARE(failure.value("ErrorCode").toString(), QStringLiteral("EC1"));
    const QString folder = QCoreApplication::applicationDirPath();
    QCOMPARE(failure.value("DebugInfo").toString(),
             QStringLiteral("Looked for FFMPEG at this path: %1/ffmpeg-win/ffmpeg.exe\n"
                            "Configuration::PathForApplicationFolder() = %1\n").arg(folder));
    QVERIFY(Configuration::IsNewUserSavedToServer());
    QVERIFY(Configuration::IsAppInstalledSavedToServer());
}

void tst_MainWindow::startAfterConfirmations()
{
    // The returned window is dropped at once, which ends the first run; only what it stored
    // carries over to the second.
    startWindowAndWaitForAnswers();
    const QString userID = Configuration::UserID();
    m_Server.clearRequests();
    setConverterPresent(true);

    // A restart reads the stores afresh, where the flags are now the text "true".
    Configuration::Initialize();
    startWindowAndWaitForAnswers();
    QCOMPARE(m_Server.eventMethods(), QStringList{"AppOpened"});
    QCOMPARE(m_Server.requests().first().json().value("UserID").toString(), userID);
}

// An explicit refusal and an empty body must both leave the flags unset, so that the next start
// sends AppInstalled and NewUser again.
void tst_MainWindow::startAfterRefusals_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("refused") << QByteArray(R"({"Status":"FAILURE"})");
    QTest::newRow("empty") << QByteArray();
}

void tst_MainWindow::startAfterRefusals()
{
    QFETCH(QByteArray, answer);
    m_Server.setDefaultAnswer(answer);
    setConverterPresent(true);
    startWindowAndWaitForAnswers();
    const QString userID = Configuration::UserID();
    QVERIFY(!userID.isEmpty());
    m_Server.clearRequests();

    MessageCapture log;
    Configuration::Initialize();
    startWindowAndWaitForAnswers();
    QStringList methods = m_Server.eventMethods();
    std::sort(methods.begin(), methods.end());
    QCOMPARE(methods, QStringList({"AppInstalled", "AppOpened", "NewUser"}));
    // Sending NewUser again must repeat the stored ID. A fresh one would make the same user count
    // twice, hence also the check that no "Generated" line was logged.
    QCOMPARE(m_Server.requestsFor("NewUser").first().json().value("UserID").toString(), userID);
    QCOMPARE(Configuration::UserID(), userID);
    QCOMPARE(log.indexStartingWith("[Pulse::InitializeUserID] Generated UserID:"), -1);
}

void tst_MainWindow::centredPosition_data()
{
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QPoint>("position");
    QTest::newRow("full HD") << QRect(0, 0, 1920, 1040) << QPoint(660, 425);
    QTest::newRow("origin ignored") << QRect(0, 40, 1920, 1040) << QPoint(660, 425);
    QTest::newRow("second screen origin ignored") << QRect(1920, 0, 1366, 728)
                                                  << QPoint(383, 269);
    QTest::newRow("odd sizes truncated") << QRect(0, 0, 1025, 769) << QPoint(212, 289);
    // The expected values fit halving each length first: 500/2 - 600/2 = -50 and 101/2 - 190/2 =
    // 50 - 95 = -45. Halving the difference instead, (101 - 190)/2, would truncate to -44.
    QTest::newRow("smaller than the window") << QRect(0, 0, 500, 101) << QPoint(-50, -45);
}

void tst_MainWindow::centredPosition()
{
    QFETCH(QRect, available);
    QTEST(MainWindow::CentredPosition(available, QSize(600, 190)), "position");
}

void tst_MainWindow::placedOnPrimaryScreen()
{
    MainWindow window;
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // Only the use of the function is checked here; centredPosition() covers its arithmetic.
    QCOMPARE(window.pos(), MainWindow::CentredPosition(available, QSize(600, 190)));
}

void tst_MainWindow::closeWaitsForAnswer()
{
    setConverterPresent(true);
    QElapsedTimer sinceBeforeStart;
    sinceBeforeStart.start();
    auto window = startWindowAndWaitForAnswers();
    m_Server.clearRequests();
    m_Server.setAnswer("AppClosed", R"({"Status":"SUCCESS"})", 1000);
    // Starts as true so that the test also fails if the signal never comes.
    bool visibleWhenSent = true;
    connect(&m_Server, &TelemetryServer::requestReceived, window.get(),
            [&visibleWhenSent, &window] { visibleWhenSent = window->isVisible(); });

    QVERIFY(window->close());
    // No event loop runs between close() and these checks, so close() itself must have waited for
    // the delayed answer.
    QCOMPARE(m_Server.eventMethods(), QStringList{"AppClosed"});
    QCOMPARE(m_Server.answeredCount(), 1);
    QVERIFY(!visibleWhenSent);
    QVERIFY(!window->isVisible());
    // Whole seconds since the window was made: no more than have passed since just before.
    bool isNumber = false;
    const int seconds = m_Server.requests().first().json().value("SecondsSinceAppStarted")
                                .toString().toInt(&isNumber);
    QVERIFY(isNumber);
    QVERIFY(seconds >= 0);
    // The window is younger than this timer, so its whole seconds cannot exceed the timer's: 1999
    // ms still allows 1 at most.
    QVERIFY2(seconds <= sinceBeforeStart.elapsed() / 1000,
             qPrintable(QString::number(seconds)));
}

void tst_MainWindow::closeGivesUpOnSilentServer()
{
    setConverterPresent(true);
    auto window = startWindowAndWaitForAnswers();
    m_Server.setAnswer("AppClosed", QByteArray(), TelemetryServer::Never);
    QElapsedTimer waited;
    waited.start();
    QVERIFY(window->close());
    // Shows that close() really waited for an answer before it gave up and let the window go.
    QVERIFY(waited.elapsed() >= 4000);
    QVERIFY(!window->isVisible());
}

void tst_MainWindow::closingEndsEventLoopWithZero()
{
    setConverterPresent(true);
    auto window = startWindowAndWaitForAnswers();
    // The zero timer fires only once exec() is running. Closing earlier would leave no event loop
    // for the last window to end.
    QTimer::singleShot(0, window.get(), &QWidget::close);
    QCOMPARE(QApplication::exec(), 0);
    QCOMPARE(m_Server.requestsFor("AppClosed").size(), 1);
}

KELVANE_TEST_MAIN(tst_MainWindow)
#include "tst_mainwindow.moc"
