/*
 * Plays the server's start-up answer to a real main window and checks what follows: the message
 * box, the address handed to the browser, the log, and whether the application is asked to exit. A
 * local server gives the prepared answer, an answerer clicks or dismisses the box, and a recorder
 * catches addresses instead of opening them. These three live as long as the test object, so they
 * are emptied before each test and row. The server must listen and the configuration be loaded
 * before the first window is made.
 */
#include "TestEnvironment.h"
#include "ConfigurationFile.h"
#include "MessageCapture.h"
#include "ModalAnswerer.h"
#include "TelemetryServer.h"
#include "UrlRecorder.h"

#include "config/Configuration.h"
#include "ui/MainWindow.h"

#include <QEventLoop>
#include <QMessageBox>
#include <QTranslator>

#include <memory>

namespace {

// Translates every text, so that a text that should not pass through translation shows.
class EverythingTranslator : public QTranslator
{
public:
    QString translate(const char *context, const char *sourceText, const char *,
                      int) const override
    {
        // A null string means "no translation here", so texts of other contexts keep their source
        // wording.
        if (qstrcmp(context, "MainWindow") != 0)
            return QString();
        return QStringLiteral("translated: ") + QString::fromUtf8(sourceText);
    }
    // The base class reports a translator without a loaded file as empty, and installTranslator
    // returns false for an empty one.
    bool isEmpty() const override { return false; }
};

} // namespace

// The server's start-up answer offering an update, answered as a user answers the box.
class tst_UpdatePrompt : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void prompt_data();
    void prompt();
    void titleIsNotTranslated();
    void adLinkOpensInBrowser();

private:
    TelemetryServer m_Server;
    ModalAnswerer m_Answerer;
    // Every scheme an answer might try to have opened, so that an open cannot go unseen.
    UrlRecorder m_Opened{{QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("file"),
                          QStringLiteral("ms-msdt"), QStringLiteral("search-ms"),
                          QStringLiteral("javascript")}};
};

void tst_UpdatePrompt::initTestCase()
{
    QVERIFY(m_Server.listen(KELVANE_TEST_TELEMETRY_PORT));
    QVERIFY(ConfigurationFile().load(R"({"AppName":"Conv","BrandName":"Maker"})"));
    // A converter in place keeps the start-up to the events this test is about.
    QDir().mkpath(QCoreApplication::applicationDirPath() + "/ffmpeg-win");
    // Opening for writing creates the file, which stays empty: it just has to be there.
    QFile converter(Configuration::PathForFFMPEG());
    QVERIFY(converter.open(QIODevice::WriteOnly));
}

void tst_UpdatePrompt::init()
{
    // prompt() compares whole lists and counts, such as the number of boxes, the opened addresses
    // and the AppClosed requests, so anything left from an earlier row would fail the next.
    m_Server.clearAnswers();
    m_Server.clearRequests();
    m_Opened.clear();
    m_Answerer.clear();
}

void tst_UpdatePrompt::cleanup()
{
    // A required update asks the application to exit, which keeps every later event loop from
    // running until the application's own loop has run once.
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    // The timer is queued before the loop starts, so the loop runs it on its first turns and
    // returns.
    QCoreApplication::exec();
}

void tst_UpdatePrompt::prompt_data()
{
    QTest::addColumn<QByteArray>("contents");
    // Held as an int and turned back into a ModalAnswerer::BoxReply in prompt().
    QTest::addColumn<int>("reply");
    QTest::addColumn<bool>("boxShown");
    QTest::addColumn<QString>("text");
    // The buttons as one int of combined flags; 0 in the rows without a box, where it is not
    // compared.
    QTest::addColumn<int>("buttons");
    QTest::addColumn<QList<QUrl>>("opened");
    QTest::addColumn<bool>("programEnds");

    // A required update offers Ok alone, an optional one Yes and No.
    const int ok = QMessageBox::Ok;
    const int yesNo = QMessageBox::Yes | QMessageBox::No;
    const QList<QUrl> page{QUrl("https://kelvane.example/update")};
    const QList<QUrl> nothing;
    const QByteArray required =
            R"({"Update":{"Required":1,"Message":"Version 2 is required.","BrowsableURL":"https://kelvane.example/update"}})";
    const QByteArray optional =
            R"({"Update":{"Required":0,"Message":"Version 2 is out.","BrowsableURL":"https://kelvane.example/update"}})";

    QTest::newRow("no update") << QByteArray(R"({"News":1})") << int(ModalAnswerer::ClickDefault) << false
                               << "" << 0 << nothing << false;
    // Empty contents make prompt() leave the Contents key out of the answer, which is not the same
    // as an answer whose contents lack an update.
    QTest::newRow("no contents") << QByteArray() << int(ModalAnswerer::ClickDefault) << false
                                 << "" << 0 << nothing << false;
    QTest::newRow("required") << required << int(ModalAnswerer::ClickDefault) << true
                              << "Version 2 is required." << ok << page << true;
    // Dismissing the box is no way round a required update: the page opens and the program ends
    // just as after Ok.
    QTest::newRow("required, box dismissed") << required << int(ModalAnswerer::Dismiss) << true
                                             << "Version 2 is required." << ok << page << true;
    QTest::newRow("required as text")
            << QByteArray(R"({"Update":{"Required":"1","Message":"m","BrowsableURL":"https://kelvane.example/update"}})")
            << int(ModalAnswerer::ClickDefault) << true << "m" << ok << page << true;
    QTest::newRow("optional, yes") << optional << int(ModalAnswerer::ClickDefault) << true
                                   << "Version 2 is out." << yesNo << page << false;
    QTest::newRow("optional, no") << optional << int(ModalAnswerer::ClickNo) << true
                                  << "Version 2 is out." << yesNo << nothing << false;
    QTest::newRow("optional, dismissed") << optional << int(ModalAnswerer::Dismiss) << true
                                         << "Version 2 is out." << yesNo << nothing << false;
    // The number 1 and the text "1" make an update required; another number such as 2 does not, so
    // the box asks with Yes and No and the program goes on.
    QTest::newRow("required 2 is optional")
            << QByteArray(R"({"Update":{"Required":2,"Message":"m","BrowsableURL":"https://kelvane.example/update"}})")
            << int(ModalAnswerer::ClickDefault) << true << "m" << yesNo << page << false;
    // The Update key alone brings up the box, here with an empty message. The default click is
    // Yes, but there is no address to open.
    QTest::newRow("update not an object") << QByteArray(R"({"Update":"soon"})")
                                          << int(ModalAnswerer::ClickDefault) << true << "" << yesNo
                                          << nothing << false;
    // Without an address the required update must still show its message and end the program.
    QTest::newRow("no page to open")
            << QByteArray(R"({"Update":{"Required":1,"Message":"m"}})") << int(ModalAnswerer::ClickDefault)
            << true << "m" << ok << nothing << true;

    // The answer travels over plain HTTP: whoever is on the way can write it. Only a web page
    // is opened; the message still shows and a required update still ends the program.
    const auto withPage = [](int required, const QByteArray &url) {
        // withPage(0, "javascript:alert(1)") gives
        // {"Update":{"Required":0,"Message":"m","BrowsableURL":"javascript:alert(1)"}}. The
        // address goes in without JSON escaping, so one with a quote or a backslash would break
        // the answer.
        return R"({"Update":{"Required":)" + QByteArray::number(required)
                + R"(,"Message":"m","BrowsableURL":")" + url + R"("}})";
    };
    QTest::newRow("required, file share") << withPage(1, "file://host/share/setup.exe")
                                          << int(ModalAnswerer::ClickDefault) << true << "m"
                                          << ok << nothing << true;
    QTest::newRow("required, local file") << withPage(1, "file:///C:/Windows/System32/cmd.exe")
                                          << int(ModalAnswerer::ClickDefault) << true << "m"
                                          << ok << nothing << true;
    QTest::newRow("optional, ms-msdt") << withPage(0, "ms-msdt:/id PCWDiagnostic")
                                       << int(ModalAnswerer::ClickDefault) << true << "m"
                                       << yesNo << nothing << false;
    QTest::newRow("optional, search-ms")
            << withPage(0, "search-ms:query=setup&crumb=location:%5C%5Chost%5Cshare")
            << int(ModalAnswerer::ClickDefault) << true << "m" << yesNo << nothing << false;
    QTest::newRow("optional, javascript") << withPage(0, "javascript:alert(1)")
                                          << int(ModalAnswerer::ClickDefault) << true << "m"
                                          << yesNo << nothing << false;
    QTest::newRow("required, relative") << withPage(1, "/update/setup.exe")
                                        << int(ModalAnswerer::ClickDefault) << true << "m" << ok
                                        << nothing << true;
    // "https:update" has a web scheme but only a path after it, so a look at the scheme alone
    // would let it through.
    QTest::newRow("required, web scheme without a host") << withPage(1, "https:update")
                                                         << int(ModalAnswerer::ClickDefault)
                                                         << true << "m" << ok << nothing << true;
    // QUrl turns the scheme into lower case when it parses, so the recorded address equals the
    // page in lower case.
    QTest::newRow("optional, scheme in capitals")
            << withPage(0, "HTTPS://kelvane.example/update") << int(ModalAnswerer::ClickDefault)
            << true << "m" << yesNo << page << false;
    QTest::newRow("required, plain http") << withPage(1, "http://kelvane.example/update")
                                          << int(ModalAnswerer::ClickDefault) << true << "m"
                                          << ok << QList<QUrl>{QUrl("http://kelvane.example/update")}
                                          << true;
    // The tags must reach the box unchanged, and prompt() also requires its plain text format,
    // under which they are shown and not rendered.
    QTest::newRow("message with markup shown as written")
            << QByteArray(R"({"Update":{"Required":0,"Message":"<a href='file://host/x'>Get it</a> <b>now</b>","BrowsableURL":"https://kelvane.example/update"}})")
            << int(ModalAnswerer::ClickNo) << true
            << "<a href='file://host/x'>Get it</a> <b>now</b>" << yesNo << nothing << false;
}

void tst_UpdatePrompt::prompt()
{
    QFETCH(QByteArray, contents);
    QFETCH(int, reply);
    QFETCH(bool, boxShown);
    QFETCH(QList<QUrl>, opened);
    QFETCH(bool, programEnds);

    // The row "no update" becomes {"Status":"SUCCESS","Contents":{"News":1}}.
    const QByteArray answer = contents.isEmpty()
            ? QByteArray(R"({"Status":"SUCCESS"})")
            : R"({"Status":"SUCCESS","Contents":)" + contents + "}";
    // The answer and the reply are set and the log is capturing before the window exists, so
    // nothing its start-up does can come too early for them.
    m_Server.setAnswer("AppOpened", answer);
    m_Answerer.setBoxReply(ModalAnswerer::BoxReply(reply));
    MessageCapture log;
    auto window = std::make_unique<MainWindow>();
    QEventLoop loop;
    connect(&m_Server, &TelemetryServer::answered, &loop, [&loop](const QString &method) {
        // Give the answer time to be handled; an exit requested by the window wins.
        if (method == QLatin1String("AppOpened"))
            QTimer::singleShot(1000, &loop, [&loop] { loop.exit(42); });
    });
    // The loop's result tells three endings apart: 0 when the window asked the application to
    // exit, which ends this inner loop too, 42 when a second passed after the answer without such
    // a request, and 99 when no answer came within 15 seconds.
    QTimer::singleShot(15000, &loop, [&loop] { loop.exit(99); });
    const int ended = loop.exec();

    QVERIFY(ended != 99);
    QVERIFY(log.indexOf(QStringLiteral("AppInitialization:")) >= 0);
    // For a row that ends the program 42 is a failure, and for the others 0 is.
    QCOMPARE(ended == 0, programEnds);
    QCOMPARE(m_Answerer.boxes().size(), boxShown ? 1 : 0);
    if (boxShown) {
        const ModalAnswerer::Box &seen = m_Answerer.boxes().first();
        QCOMPARE(seen.title, QStringLiteral("Update Available"));
        // QTEST compares with the named column itself, so text and buttons are not fetched above.
        QTEST(seen.text, "text");
        QTEST(int(seen.buttons), "buttons");
        // Yes is the default of the optional box, which is why ClickDefault stands for accepting
        // in its rows.
        QCOMPARE(int(seen.defaultButton),
                 seen.buttons == QMessageBox::Ok ? int(QMessageBox::Ok) : int(QMessageBox::Yes));
        QCOMPARE(seen.textFormat, Qt::PlainText);
    }
    QCOMPARE(m_Opened.urls(), opened);
    // A page that is not opened says so in the log, for whoever looks into it.
    const bool pageWanted = boxShown && (programEnds || reply == ModalAnswerer::ClickDefault);
    // A required update wants its page whatever the reply, an optional one just on the default
    // Yes. For "optional, javascript" the page is wanted and nothing opened, so the log line must
    // be there; for "optional, no" no page was wanted, so it must be absent.
    const bool refused = pageWanted && opened.isEmpty();
    QCOMPARE(log.indexStartingWith(QStringLiteral("Update page not opened")) >= 0, refused);
    // A required update ends the program without the close flow's event.
    window.reset();
    QCOMPARE(m_Server.requestsFor("AppClosed").size(), 0);
}

void tst_UpdatePrompt::titleIsNotTranslated()
{
    EverythingTranslator translator;
    QVERIFY(QCoreApplication::installTranslator(&translator));
    // A failed check returns from the test early; the guard takes the translator out then too, so
    // that later tests see the untranslated texts.
    auto restore = qScopeGuard([&translator] { QCoreApplication::removeTranslator(&translator); });
    m_Server.setAnswer("AppOpened", R"({"Status":"SUCCESS","Contents":{"Update":{"Message":"m"}}})");
    m_Answerer.setBoxReply(ModalAnswerer::ClickNo);
    MainWindow window;
    // This shows that the translator is at work in the window. Without it, the untranslated title
    // below would prove nothing.
    QCOMPARE(window.findChild<QWidget *>("convertButton")->property("text").toString(),
             QStringLiteral("translated: Convert"));
    // The box comes once the server has answered, so the event loop has to run until then.
    QTRY_COMPARE_WITH_TIMEOUT(m_Answerer.boxes().size(), 1, 10000);
    QCOMPARE(m_Answerer.boxes().first().title, QStringLiteral("Update Available"));
    QCOMPARE(m_Answerer.boxes().first().text, QStringLiteral("m"));
}

void tst_UpdatePrompt::adLinkOpensInBrowser()
{
    MainWindow window;
    MessageCapture log;
    // The call goes by name and returns false when the window has no invokable method of that name
    // taking a QUrl, so a renamed slot fails here and not when compiling.
    QVERIFY(QMetaObject::invokeMethod(&window, "AdLinkClicked",
                                      Q_ARG(QUrl, QUrl("https://ads.kelvane.example/a?b=1"))));
    // The query has to arrive with the rest of the address, and the address must be opened exactly
    // once.
    QCOMPARE(m_Opened.urls(), QList<QUrl>{QUrl("https://ads.kelvane.example/a?b=1")});
    QCOMPARE(log.lines().last(),
             QStringLiteral("Link clicked: QUrl(\"https://ads.kelvane.example/a?b=1\")"));
}

KELVANE_TEST_MAIN(tst_UpdatePrompt)
#include "tst_updateprompt.moc"
