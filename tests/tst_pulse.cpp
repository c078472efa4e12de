/*
 * Drives the telemetry client through a local HTTP server and checks the bytes it sends, the log
 * lines it writes and what it does with each answer. Most tests hand an operation to
 * runToCompletion, which creates a Pulse, waits for the request to reach the server and then for
 * the Pulse to delete itself; the checks then read the recorded requests, the settings and the
 * captured log. Tests that need a signal spy, several objects at once or a blocking call create
 * the Pulse themselves. The server, the loaded configuration and the settings are shared between
 * tests, so init resets them before each test function and each data row.
 */
#include "TestEnvironment.h"
#include "ConfigurationFile.h"
#include "MessageCapture.h"
#include "TelemetryServer.h"

#include "config/Configuration.h"
#include "telemetry/AnswerDecoder.h"
#include "telemetry/Pulse.h"

#include <QElapsedTimer>
#include <QLocale>
#include <QPointer>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>

#include <functional>

#include <zlib.h>

using Operation = std::function<void(Pulse *)>;
// Test tables hold their columns by meta type, so the std::function must be registered before
// addColumn and QFETCH can carry it.
Q_DECLARE_METATYPE(Operation)

// Telemetry requests on the wire and the handling of the server's answers, against a real
// HTTP server on 127.0.0.1.
class tst_Pulse : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void exactBody();
    void eventFields_data();
    void eventFields();
    void commonFieldsWithoutConfiguration();
    void sessionAndClock();
    void resultLogLineBeforeSend_data();
    void resultLogLineBeforeSend();
    void initializeUserID();
    void registeredUserSendsNothing();
    void answers_data();
    void answers();
    void answerIsReadAsLatin1();
    void answerCodingsAndStatuses_data();
    void answerCodingsAndStatuses();
    void unreachableServer();
    void appClosedWaitsForAnswer();
    void appClosedGivesUpOnSilentServer();

private:
    // Runs one operation on a new Pulse and waits until the object has been disposed of.
    void runToCompletion(const Operation &operation);
    // Needs at least one recorded request, since last() on an empty list is invalid; call it after
    // RUN_TO_COMPLETION has succeeded.
    QVariantMap lastRequest() const { return m_Server.requests().last().json(); }

    // One server listens for the whole run. A test that closes it must open it again for the tests
    // that follow.
    TelemetryServer m_Server;
    ConfigurationFile m_Configuration;
    // Parent of every Pulse made here. A Pulse that never sends anything is not disposed of by
    // itself and would live as long as this object.
    QObject m_Window;
    const QString m_Url = QStringLiteral("http://127.0.0.1:%1/API/").arg(KELVANE_TEST_TELEMETRY_PORT);
};

// Runs once. The fixed British default locale is what makes the expected "en_GB" and "£"
// independent of the machine running the tests.
void tst_Pulse::initTestCase()
{
    QVERIFY(m_Server.listen(KELVANE_TEST_TELEMETRY_PORT));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
}

void tst_Pulse::init()
{
    // The IDs are numbers here but are expected as strings on the wire, "12" and "-3". Loading
    // again for each test also undoes commonFieldsWithoutConfiguration, which leaves no
    // configuration behind.
    QVERIFY(m_Configuration.load(R"({"AppName":"Conv","AppVersion":"2.5.1","AppID":12,"BrandID":-3,
                           "BrandName":"Maker"})"));
    // Clearing both stores removes the user ID and the "saved to server" flags, so each test and
    // each data row starts as an unregistered user with an unconfirmed installation.
    Configuration::BrandSettings->clear();
    Configuration::ApplicationSettings->clear();
    // Canned answers and recorded requests would otherwise leak into the next test, and those that
    // read requests().at(0) or compare the number of requests would see old entries.
    m_Server.clearAnswers();
    m_Server.clearRequests();
}

// A failed wait inside the helper returns from the helper only; the test must stop there too,
// before it reads a request that never came.
#define RUN_TO_COMPLETION(...)                                                                   \
    do {                                                                                         \
        runToCompletion(__VA_ARGS__);                                                            \
        if (QTest::currentTestFailed())                                                          \
            return;                                                                              \
    } while (false)

// Works in two waits: the request count must grow, then the guarded pointer must turn null, which
// happens when the Pulse is destroyed. By then the answer has been handled, so callers can check
// flags and log lines at once. Use it through RUN_TO_COMPLETION, because a failed wait does not
// stop the caller.
void tst_Pulse::runToCompletion(const Operation &operation)
{
    QPointer<Pulse> pulse = new Pulse(&m_Window);
    // Requests pile up within a test, so the wait compares with the count before the operation
    // instead of testing for a non-empty list.
    const int before = m_Server.requests().size();
    operation(pulse);
    QTRY_VERIFY_WITH_TIMEOUT(m_Server.requests().size() > before, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(pulse.isNull(), 10000);
}

// Compares the complete request byte for byte. The text passed in mixes form separators,
// characters inside and outside Latin-1, quotes and a line break, so that each kind of conversion
// shows in the body.
void tst_Pulse::exactBody()
{
    const QString userID = Configuration::GenerateUserID();
    MessageCapture log;
    RUN_TO_COMPLETION([](Pulse *pulse) {
        pulse->AppFailure(QStringLiteral("EC9"),
                          QString::fromUtf8("a&b+c=d%e f é € 😀 \"q\"\n"));
    });

    const TelemetryServer::Request &request = m_Server.requests().last();
    QCOMPARE(request.verb, QByteArray("POST"));
    QCOMPARE(request.target, QByteArray("/API/"));
    QCOMPARE(request.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    // Qt names the system's language: English for the C locale (Linux tests), the locale's
    // own name otherwise (en-US under Wine), with English after any other language.
    const auto AcceptLanguage = [] {
        // Asks for the system locale, which setDefault in initTestCase does not change. For
        // example, de_DE becomes "de-DE" and the expected header is "de-DE,en,*".
        const QString name = QLocale::system().name().replace(QLatin1Char('_'), QLatin1Char('-'));
        if (name == QLatin1String("C"))
            return QByteArray("en,*");
        if (name.startsWith(QLatin1String("en-")))
            return name.toLatin1() + ",*";
        return name.toLatin1() + ",en,*";
    };
    // Every header, in order: the same from the Qt 5 and the Qt 6 build. Qt 6.7 and later
    // write header names in lower case, which HTTP reads as the same names.
    QByteArrayList headers;
    for (const auto &header : request.headers)
        headers << header.first.toLower() + ": " + header.second;
    const QByteArrayList expectedHeaders = {
            "host: 127.0.0.1:" + QByteArray::number(KELVANE_TEST_TELEMETRY_PORT),
            "content-type: application/x-www-form-urlencoded",
            "accept-encoding: gzip, deflate",
            "content-length: " + QByteArray::number(request.body.size()),
            "connection: Keep-Alive",
            "accept-language: " + AcceptLanguage(),
            "user-agent: Mozilla/5.0"};
    // Joining both lists compares names, values, order and number of headers in one step, so an
    // additional header fails the test too.
    QCOMPARE(headers.join('\n'), expectedHeaders.join('\n'));

    // The client's clock cannot be predicted here, so the time stamp is taken from the request
    // itself; sessionAndClock checks its format and value.
    const QVariantMap sent = request.json();
    // "Win" from the Windows build, with the running Windows' version word.
    const QByteArray ExpectedOS = Configuration::IsWindows() ? "Win" : "?";
    const QByteArray expected =
            "PostData={\"APIVersion\":\"1.0\",\"AppID\":\"12\",\"AppSessionID\":\""
            + Configuration::AppSessionID().toLatin1() + "\",\"AppVersion\":\"2.5.1\","
            "\"BrandID\":\"-3\",\"DateTimeClient\":\"" + sent.value("DateTimeClient").toByteArray()
            + "\",\"DebugInfo\":\"a&b+c=d%e f \xE9 ? ?? \\\"q\\\"\\n\",\"ErrorCode\":\"EC9\","
            "\"Method\":\"AppFailed\",\"OS\":\"" + ExpectedOS + "\",\"OSVersion\":\""
            + Configuration::OSVersion().toLatin1() + "\",\"UserID\":\""
            + userID.toLatin1() + "\"}&";
    QCOMPARE(request.body, expected);
    QVERIFY(log.indexOf(QStringLiteral("[Pulse::AppFailure] Composed URL. Hitting: QUrl(\"%1\")")
                                .arg(m_Url)) >= 0);
}

// Each row gives an operation, the method name expected on the wire and the operation's own
// fields. The name can differ from the function: AppFailure is sent as "AppFailed".
void tst_Pulse::eventFields_data()
{
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QStringList>("fields"); // each own field as it stands in the JSON text

    QTest::newRow("AppInstalled") << Operation([](Pulse *p) { p->AppInstalled(); })
                                  << "AppInstalled" << QStringList{R"("OSLocale":"en_GB")"};
    // Flag is passed in but missing from the expected fields. Since eventFields compares the total
    // number of fields, the row requires that the boolean is left out while the string and the
    // integer are sent.
    QTest::newRow("AppOpened") << Operation([](Pulse *p) {
        p->AppOpened({{"Extra", "x"}, {"Count", 5}, {"Flag", true}});
    }) << "AppOpened" << QStringList{R"("Count":5)", R"("Extra":"x")"};
    QTest::newRow("AppFailure") << Operation([](Pulse *p) { p->AppFailure("EC4", "text"); })
                                << "AppFailed"
                                << QStringList{R"("DebugInfo":"text")", R"("ErrorCode":"EC4")"};
    QTest::newRow("ConversionStarted") << Operation([](Pulse *p) {
        p->ConversionStarted("abc234", "/music/My Album", "a.b.flac", "b.flac", 1234567890123LL,
                             "mp3", "-i /x.flac -y /y.mp3");
    }) << "ConversionStarted"
       << QStringList{R"("ConversionID":"abc234")", R"("FFMPEGArguments":"-i /x.flac -y /y.mp3")",
                      R"("FileExtension":"b.flac")", R"("FileName":"a.b.flac")",
                      R"("FilePath":"/music/My Album")", R"("FileSize":"1234567890123")",
                      R"("FormatToConvertTo":"mp3")"};
    // The duration and the percentage go out as JSON numbers, the converted file size as a string.
    // The quotes in the expected text are therefore part of the check.
    QTest::newRow("ConversionCancelled") << Operation([](Pulse *p) {
        p->ConversionCancelled("abc234", 12, 49, 12);
    }) << "ConversionCancelled"
       << QStringList{R"("ConversionDurationInSeconds":12)", R"("ConversionID":"abc234")",
                      R"("ConversionPercentageComplete":49)", R"("ConvertedFileSize":"12")"};
    QTest::newRow("ConversionCompleted") << Operation([](Pulse *p) {
        p->ConversionCompleted("abc234", 0, 2);
    }) << "ConversionCompleted"
       << QStringList{R"("ConversionDurationInSeconds":2)", R"("ConversionID":"abc234")",
                      R"("ConvertedFileSize":"0")"};
    // Milliseconds are cut to whole seconds, not rounded: 1999 gives "1" and 59900 gives "59".
    // Thirty days are 2592000000 ms, more than a signed 32-bit integer holds, hence the LL on the
    // first factor and the 64-bit type.
    const QList<QPair<qint64, QString>> running = {
        {999, "0"}, {1999, "1"}, {59900, "59"}, {3LL * 86400 * 1000, "259200"},
        {30LL * 86400 * 1000, "2592000"}};
    for (const auto &entry : running) {
        // The capture copies the number, because the operation runs in eventFields long after the
        // loop variable is gone.
        QTest::addRow("AppClosed after %lld ms", entry.first)
                << Operation([ms = entry.first](Pulse *p) { p->AppClosed(ms); }) << "AppClosed"
                << QStringList{QStringLiteral("\"SecondsSinceAppStarted\":\"%1\"").arg(entry.second)};
    }
}

void tst_Pulse::eventFields()
{
    QFETCH(Operation, operation);
    QFETCH(QString, method);
    QFETCH(QStringList, fields);

    RUN_TO_COMPLETION(operation);
    const QVariantMap sent = lastRequest();
    QCOMPARE(sent.value("Method").toString(), method);

    // Own fields appear with their exact JSON types; the rest are the ten common fields.
    const QString json = QString::fromLatin1(m_Server.requests().last().jsonText());
    // Searching the raw text instead of the parsed map keeps the difference between 5 and "5",
    // which a conversion with toString would hide.
    for (const QString &field : fields)
        QVERIFY2(json.contains(field), qPrintable(json));
    // The exact count catches fields that should not be there. For AppFailure it is 10 + 2 = 12,
    // the same twelve that exactBody spells out.
    QCOMPARE(sent.size(), 10 + fields.size());
    QVERIFY(json.startsWith(QLatin1String("{\"APIVersion\":\"1.0\",")));
    QStringList keys = sent.keys();
    QStringList inWireOrder;
    for (const QString &key : keys)
        inWireOrder << key;
    // Sorts the keys by where they stand in the raw JSON, since the parsed map has lost the wire
    // order. The closing quote and colon in the search keep one key from matching the start of a
    // longer one.
    std::sort(inWireOrder.begin(), inWireOrder.end(), [&json](const QString &a, const QString &b) {
        return json.indexOf('"' + a + "\":") < json.indexOf('"' + b + "\":");
    });
    QCOMPARE(inWireOrder, keys); // QVariantMap's key order is the ascending code-unit order
}

void tst_Pulse::commonFieldsWithoutConfiguration()
{
    // Without a configuration the common fields must still be present, with "0" for the two IDs
    // and an empty string for the version. The user ID is empty because this test never generates
    // one.
    QVERIFY(m_Configuration.loadWithout());
    RUN_TO_COMPLETION([](Pulse *p) { p->AppInstalled(); });
    const QString json = QString::fromLatin1(m_Server.requests().last().jsonText());
    QVERIFY2(json.contains(R"("AppID":"0")"), qPrintable(json));
    QVERIFY2(json.contains(R"("BrandID":"0")"), qPrintable(json));
    QVERIFY2(json.contains(R"("AppVersion":"")"), qPrintable(json));
    QVERIFY2(json.contains(R"("UserID":"")"), qPrintable(json));
}

// Two separate Pulse objects must report the same session ID, so it belongs to the running program
// and not to the object.
void tst_Pulse::sessionAndClock()
{
    const QDateTime before = QDateTime::currentDateTime();
    RUN_TO_COMPLETION([](Pulse *p) { p->AppInstalled(); });
    RUN_TO_COMPLETION([](Pulse *p) { p->AppFailure("EC1", ""); });
    const QDateTime after = QDateTime::currentDateTime();

    const QVariantMap first = m_Server.requests().at(0).json();
    const QVariantMap second = m_Server.requests().at(1).json();
    QCOMPARE(first.value("AppSessionID"), second.value("AppSessionID"));
    QCOMPARE(first.value("AppSessionID").toString(), Configuration::AppSessionID());

    const QString stamp = second.value("DateTimeClient").toString();
    QVERIFY2(QRegularExpression("^[0-9]{14}$").match(stamp).hasMatch(), qPrintable(stamp));
    const QDateTime sent = QDateTime::fromString(stamp, "yyyyMMddhhmmss");
    // The stamp has whole seconds only, so the lower limit drops its milliseconds. If the test
    // began at 10:00:05.700, a stamp of 10:00:05 is still accepted; without the subtraction it
    // would look too early.
    QVERIFY(sent >= before.addMSecs(-before.time().msec()) && sent <= after);
}

// The last argument is the duration in seconds. It is 3 in both rows, so the test can look for the
// same entry in either log.
void tst_Pulse::resultLogLineBeforeSend_data()
{
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<QString>("name");
    QTest::newRow("cancelled") << Operation([](Pulse *p) { p->ConversionCancelled("a", 1, 2, 3); })
                               << "ConversionCancelled";
    QTest::newRow("completed") << Operation([](Pulse *p) { p->ConversionCompleted("a", 1, 3); })
                               << "ConversionCompleted";
}

void tst_Pulse::resultLogLineBeforeSend()
{
    QFETCH(Operation, operation);
    QFETCH(QString, name);
    MessageCapture log;
    RUN_TO_COMPLETION(operation);
    // The field map is logged on a line of its own, and its index must be lower than that of the
    // "Composed URL" line.
    const int mapLine = log.indexStartingWith(QStringLiteral("QMap("));
    const int sendLine = log.indexOf(
            QStringLiteral("[Pulse::%1] Composed URL. Hitting: QUrl(\"%2\")").arg(name, m_Url));
    QVERIFY(mapLine >= 0);
    QVERIFY(sendLine > mapLine);
    // The map as Qt's debug stream renders it, the same from Qt 5 and Qt 6.
    const QString line = log.lines().at(mapLine);
    QVERIFY2(line.startsWith(QStringLiteral(
                     "QMap((\"APIVersion\", QVariant(QString, \"1.0\"))(\"AppID\", "
                     "QVariant(QString, \"12\"))")),
             qPrintable(line));
    // The printed type matters as well: the duration is held as an int and the ID as a QString, in
    // line with the number and the string found in the JSON.
    QVERIFY2(line.contains(QStringLiteral(
                     "(\"ConversionDurationInSeconds\", QVariant(int, 3))(\"ConversionID\", "
                     "QVariant(QString, \"a\"))")),
             qPrintable(line));
}

// Covers a first start, where an ID is generated and sent, and a later start with an ID that the
// server has not confirmed, where the same ID is sent again.
void tst_Pulse::initializeUserID()
{
    MessageCapture log;
    RUN_TO_COMPLETION([](Pulse *p) { p->InitializeUserID(); });
    const QString userID = Configuration::UserID();
    QVERIFY(!userID.isEmpty());

    // The log is compared by position, so the capture must begin right before the operation and
    // these must be the first two lines.
    QCOMPARE(log.lines().at(0), QStringLiteral("[Pulse::InitializeUserID] Current UserID: \"\""));
    QCOMPARE(log.lines().at(1),
             QStringLiteral("[Pulse::InitializeUserID] Generated UserID: \"%1\"").arg(userID));
    const QVariantMap sent = lastRequest();
    QCOMPARE(sent.value("Method").toString(), QStringLiteral("NewUser"));
    QCOMPARE(sent.value("UserID").toString(), userID);
    QCOMPARE(sent.value("Email").toString(), QString());
    QCOMPARE(sent.value("OSLocale").toString(), QStringLiteral("en_GB"));
    QCOMPARE(sent.value("OSCurrencySymbol").toString(), QStringLiteral("£"));
    // A missing key also converts to an empty string, so its presence is checked separately from
    // its value.
    QVERIFY(sent.contains("OSTimeZone"));
    QCOMPARE(sent.value("OSTimeZone").toString(), QString());

    // A refused registration is sent again later with the same identifier, none generated.
    Configuration::BrandSettings->remove("Pulse.NewUser.SavedToServer");
    Configuration::SetUserEmail(QStringLiteral("user@kelvane.example"));
    // Empties the capture so that index 0 is the first line of the second run.
    log.clear();
    RUN_TO_COMPLETION([](Pulse *p) { p->InitializeUserID(); });
    QCOMPARE(log.lines().at(0),
             QStringLiteral("[Pulse::InitializeUserID] Current UserID: \"%1\"").arg(userID));
    QCOMPARE(log.indexStartingWith(QStringLiteral("[Pulse::InitializeUserID] Generated")), -1);
    QCOMPARE(lastRequest().value("UserID").toString(), userID);
    QCOMPARE(lastRequest().value("Email").toString(), QStringLiteral("user@kelvane.example"));
    QCOMPARE(Configuration::UserID(), userID);
}

// An ID together with the saved flag means there is nothing to register. The AppInstalled request
// that follows gives the server something to wait for; the exact list of methods then shows that
// no NewUser came with it.
void tst_Pulse::registeredUserSendsNothing()
{
    Configuration::GenerateUserID();
    Configuration::SetNewUserSavedToServer();
    QPointer<Pulse> registration = new Pulse(&m_Window);
    registration->InitializeUserID();
    RUN_TO_COMPLETION([](Pulse *p) { p->AppInstalled(); });
    QCOMPARE(m_Server.eventMethods(), QStringList{"AppInstalled"});
    QVERIFY(registration); // sent nothing, so it waits for its parent
    // The Pulse had no answer to end its life, and its parent lasts beyond this test, so it is
    // deleted by hand.
    delete registration;
}

// Each row pairs an operation with the server's answer and the outcome expected in the log, the
// settings flags and the AppInitialization signal. For rows without a verdict line, confirmed
// still tells whether the signal is due.
void tst_Pulse::answers_data()
{
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("line");       // "" when no verdict line is expected
    QTest::addColumn<bool>("confirmed");      // the event's flag, or the signal, took effect
    QTest::addColumn<QVariantMap>("contents");

    const Operation newUser = [](Pulse *p) { p->InitializeUserID(); };
    const Operation installed = [](Pulse *p) { p->AppInstalled(); };
    const Operation opened = [](Pulse *p) { p->AppOpened({}); };
    const QVariantMap none;

    QTest::newRow("NewUser confirmed") << newUser << "NewUser" << QByteArray(R"({"Status":"SUCCESS"})")
                                       << "NewUser Success!" << true << none;
    // Confirmation requires the exact string "SUCCESS" directly under "Status". Other cases, a
    // trailing space, other JSON types, a list around it and text that is not valid JSON all count
    // as a refusal.
    const QList<QPair<const char *, QByteArray>> refusals = {
        {"lower case", R"({"Status":"success"})"},
        {"trailing space", R"({"Status":"SUCCESS "})"},
        {"number", R"({"Status":1})"},
        {"true", R"({"Status":true})"},
        {"null", R"({"Status":null})"},
        {"missing", R"({"Contents":{}})"},
        {"in a list", R"({"Status":["SUCCESS"]})"},
        {"empty body", ""},
        {"not JSON", "SUCCESS"},
        {"script", R"({Status:'SUCCESS'})"},
    };
    for (const auto &refusal : refusals) {
        QTest::addRow("NewUser refused: %s", refusal.first)
                << newUser << "NewUser" << refusal.second << "NewUser Failed!" << false << none;
    }
    // The length is given because a QByteArray built from a plain C string would stop at the zero
    // byte. The complete object takes 20 bytes, followed by the zero and a stray brace, 22 in all;
    // what is read ends before the zero and is valid JSON.
    QTest::newRow("NewUser, text after a zero byte ignored")
            << newUser << "NewUser" << QByteArray("{\"Status\":\"SUCCESS\"}\0{", 22)
            << "NewUser Success!" << true << none;
    // Here the zero byte comes after the colon, so the text that is read is {"Status": and does
    // not parse.
    QTest::newRow("NewUser, zero byte cuts the answer short")
            << newUser << "NewUser" << QByteArray("{\"Status\":\0\"SUCCESS\"}", 22)
            << "NewUser Failed!" << false << none;
    QTest::newRow("AppInstalled confirmed") << installed << "AppInstalled"
                                            << QByteArray(R"({"Status":"SUCCESS"})")
                                            << "AppInstalled Success!" << true << none;
    QTest::newRow("AppInstalled refused") << installed << "AppInstalled"
                                          << QByteArray(R"({"Status":"FAILED"})")
                                          << "AppInstalled Failed!" << false << none;
    // A successful AppOpened writes no verdict line; it shows itself through the signal, which is
    // emitted with an empty map when there are no contents.
    QTest::newRow("AppOpened without contents") << opened << "AppOpened"
                                                << QByteArray(R"({"Status":"SUCCESS"})")
                                                << "" << true << none;
    QTest::newRow("AppOpened with contents")
            << opened << "AppOpened"
            << QByteArray(R"({"Status":"SUCCESS","Contents":{"Update":{"Required":1,"Message":"m"}}})")
            << "" << true
            << QVariantMap{{"Update", QVariantMap{{"Required", 1.0}, {"Message", "m"}}}};
    QTest::newRow("AppOpened, contents not an object")
            << opened << "AppOpened" << QByteArray(R"({"Status":"SUCCESS","Contents":"x"})")
            << "" << true << none;
    // The status decides before the contents do: without it no signal is emitted, although a
    // usable object is present.
    QTest::newRow("AppOpened refused despite contents")
            << opened << "AppOpened" << QByteArray(R"({"Contents":{"Update":{"Required":1}}})")
            << "AppOpened Failed!" << false << none;
    QTest::newRow("ConversionStarted answer only logged")
            << Operation([](Pulse *p) { p->ConversionStarted("a", "", "", "", 0, "", ""); })
            << "ConversionStarted" << QByteArray(R"({"Status":"SUCCESS"})") << "" << false << none;
}

// Creates the Pulse itself instead of using runToCompletion, because the spy has to be attached
// before the operation starts.
void tst_Pulse::answers()
{
    QFETCH(Operation, operation);
    QFETCH(QString, method);
    QFETCH(QByteArray, answer);
    QFETCH(QString, line);
    QFETCH(bool, confirmed);
    QFETCH(QVariantMap, contents);

    m_Server.setAnswer(method, answer);
    MessageCapture log;
    QPointer<Pulse> pulse = new Pulse(&m_Window);
    QSignalSpy initialization(pulse.data(), &Pulse::AppInitialization);
    operation(pulse);
    // The signal is recorded by the spy, which can still be read after the Pulse has been
    // destroyed.
    QTRY_VERIFY_WITH_TIMEOUT(pulse.isNull(), 10000);

    // Rebuilds the answer as the log shows it: cut at the first zero byte, read as Latin-1, with
    // each quote escaped as debug output does. An answer of {"Status":1} is thus looked up as
    // {\"Status\":1}.
    QByteArray shown = answer;
    shown.truncate(answer.indexOf('\0') >= 0 ? answer.indexOf('\0') : answer.size());
    QString quoted = QString::fromLatin1(shown);
    quoted.replace(QLatin1Char('"'), QLatin1String("\\\""));
    const int received = log.indexOf(
            QStringLiteral("[Pulse::ReceivedResponseFromServer] Method: \"%1\" - Data: \"%2\"")
                    .arg(method, quoted));
    QVERIFY2(received >= 0, qPrintable(log.lines().join('\n')));
    const QStringList verdicts = {"NewUser Success!", "NewUser Failed!", "AppInstalled Success!",
                                  "AppInstalled Failed!", "AppOpened Failed!"};
    // Each verdict must be found exactly when it is the expected one, so a wrong or second verdict
    // fails too. An empty line matches none of them and demands that all are absent.
    for (const QString &verdict : verdicts)
        QCOMPARE(log.indexOf(verdict) >= 0, verdict == line);
    // The verdict has to follow the logged answer immediately.
    if (!line.isEmpty())
        QCOMPARE(log.indexOf(line), received + 1);

    // The flags are checked for every method, so an answer to one event that set another event's
    // flag would be noticed.
    if (method == QLatin1String("NewUser"))
        QCOMPARE(Configuration::IsNewUserSavedToServer(), confirmed);
    else
        QVERIFY(!Configuration::IsNewUserSavedToServer());
    if (method == QLatin1String("AppInstalled"))
        QCOMPARE(Configuration::IsAppInstalledSavedToServer(), confirmed);
    else
        QVERIFY(!Configuration::IsAppInstalledSavedToServer());
    if (method == QLatin1String("AppOpened") && confirmed) {
        QCOMPARE(initialization.size(), 1);
        QCOMPARE(initialization.at(0).at(0).toMap(), contents);
    } else {
        QCOMPARE(initialization.size(), 0);
    }
}

// The two bytes C3 A9 are é in UTF-8. Read as Latin-1, each byte is a character of its own, which
// gives "Ã©".
void tst_Pulse::answerIsReadAsLatin1()
{
    m_Server.setAnswer("AppOpened", "{\"Status\":\"SUCCESS\",\"Contents\":{\"Name\":\"\xC3\xA9\"}}");
    QPointer<Pulse> pulse = new Pulse(&m_Window);
    QSignalSpy initialization(pulse.data(), &Pulse::AppInitialization);
    pulse->AppOpened({});
    QTRY_COMPARE_WITH_TIMEOUT(initialization.size(), 1, 10000);
    QCOMPARE(initialization.at(0).at(0).toMap().value("Name").toString(),
             QString::fromUtf8("Ã©"));
}

namespace {

// The body compressed with zlib in the given format: 16 + 15 window bits for gzip, 15 for the
// zlib format (HTTP's "deflate"), -15 for a bare deflate stream.
QByteArray compressed(const QByteArray &body, int windowBits)
{
    // Zeroed fields leave the allocator pointers null, which tells zlib to use its own defaults.
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 9,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    // deflateBound gives the largest size the compressed data can reach, so a single deflate call
    // with Z_FINISH has enough room. It depends on the parameters set by deflateInit2 and must
    // come after it.
    QByteArray out(int(deflateBound(&stream, uLong(body.size()))), '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(body.constData()));
    stream.avail_in = uInt(body.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    // The buffer was sized for the worst case; total_out is the number of bytes really written.
    out.truncate(int(stream.total_out));
    deflateEnd(&stream);
    return out;
}

} // namespace

// Requests announce gzip and deflate themselves; the answer is decoded before it is read. A
// redirect is an answer like any other and is never followed.
void tst_Pulse::answerCodingsAndStatuses_data()
{
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("confirmed");

    const QByteArray success = R"({"Status":"SUCCESS"})";
    const QByteArray gzip = compressed(success, MAX_WBITS + 16);
    QTest::newRow("plain") << QByteArray("200 OK") << QByteArray() << success << true;
    QTest::newRow("gzip") << QByteArray("200 OK") << QByteArray("Content-Encoding: gzip\r\n")
                          << gzip << true;
    QTest::newRow("deflate, zlib format")
            << QByteArray("200 OK") << QByteArray("Content-Encoding: deflate\r\n")
            << compressed(success, MAX_WBITS) << true;
    // HTTP defines "deflate" as the zlib format, yet the same header may come with a bare stream.
    // Both forms must be decoded.
    QTest::newRow("deflate, bare stream")
            << QByteArray("200 OK") << QByteArray("Content-Encoding: deflate\r\n")
            << compressed(success, -MAX_WBITS) << true;
    // Half a gzip stream must count as a failure, even if some text could be recovered from it.
    QTest::newRow("gzip cut short") << QByteArray("200 OK")
                                    << QByteArray("Content-Encoding: gzip\r\n")
                                    << gzip.left(gzip.size() / 2) << false;
    QTest::newRow("gzip that is not") << QByteArray("200 OK")
                                      << QByteArray("Content-Encoding: gzip\r\n") << success
                                      << false;
    QTest::newRow("coding never announced")
            << QByteArray("200 OK") << QByteArray("Content-Encoding: br\r\n") << success << false;
    // The decoded text is 29 bytes longer than the bound: 27 before the padding and 2 after it. It
    // is valid JSON with a successful status, so the size alone can cause the refusal. The
    // repeated letter keeps the compressed body small.
    const QByteArray padded = R"({"Status":"SUCCESS","Pad":")"
            + QByteArray(int(AnswerDecoder::MaximumDecodedSize), 'y') + "\"}";
    QTest::newRow("gzip beyond the size bound")
            << QByteArray("200 OK") << QByteArray("Content-Encoding: gzip\r\n")
            << compressed(padded, MAX_WBITS + 16) << false;
    // The redirect's own body holds the successful status, so confirmation shows that this body
    // was read. The 308 row has an empty body and is therefore a refusal.
    QTest::newRow("redirect not followed")
            << QByteArray("302 Found")
            << QByteArray("Location: http://127.0.0.1:" + QByteArray::number(KELVANE_TEST_TELEMETRY_PORT)
                          + "/elsewhere/\r\n")
            << success << true;
    QTest::newRow("permanent redirect not followed")
            << QByteArray("308 Permanent Redirect")
            << QByteArray("Location: /elsewhere/\r\n") << QByteArray() << false;
}

void tst_Pulse::answerCodingsAndStatuses()
{
    QFETCH(QByteArray, status);
    QFETCH(QByteArray, headers);
    QFETCH(QByteArray, body);
    QFETCH(bool, confirmed);

    m_Server.setResponse("AppInstalled", status, headers, body);
    RUN_TO_COMPLETION([](Pulse *pulse) { pulse->AppInstalled(); });
    QCOMPARE(Configuration::IsAppInstalledSavedToServer(), confirmed);
    // A followed redirect would show up as a second request or as another target.
    QCOMPARE(m_Server.requests().size(), 1);
    QCOMPARE(m_Server.requests().first().target, QByteArray("/API/"));
}

void tst_Pulse::unreachableServer()
{
    m_Server.close();
    // Later tests need the server, and a failed check returns early from this function. The guard
    // opens the port again on every way out.
    auto reopen = qScopeGuard([this] { QVERIFY(m_Server.listen(KELVANE_TEST_TELEMETRY_PORT)); });
    MessageCapture log;
    // These run without RUN_TO_COMPLETION, which waits for a request to arrive at the server and
    // would time out here. The three objects must still dispose of themselves after the failure.
    QPointer<Pulse> registration = new Pulse(&m_Window);
    QPointer<Pulse> installation = new Pulse(&m_Window);
    QPointer<Pulse> opening = new Pulse(&m_Window);
    QSignalSpy initialization(opening.data(), &Pulse::AppInitialization);
    registration->InitializeUserID();
    installation->AppInstalled();
    opening->AppOpened({});
    QTRY_VERIFY_WITH_TIMEOUT(registration.isNull() && installation.isNull() && opening.isNull(),
                             10000);
    QVERIFY(log.indexOf("NewUser Failed!") >= 0);
    QVERIFY(log.indexOf("AppInstalled Failed!") >= 0);
    QVERIFY(log.indexOf("AppOpened Failed!") >= 0);
    // Each failure says why, just before its empty answer.
    for (const char *method : {"NewUser", "AppInstalled", "AppOpened"}) {
        const int failed = log.indexOf(
                QStringLiteral(R"([Pulse::ReceivedResponseFromServer] Method: "%1" - )"
                               R"(Request failed: "Connection refused")")
                        .arg(QLatin1String(method)));
        QVERIFY2(failed >= 0, method);
        // A failed request goes on as an answer with empty data, which is why the usual "Failed!"
        // verdicts appear and no flag is set.
        QCOMPARE(log.indexOf(QStringLiteral(R"([Pulse::ReceivedResponseFromServer] Method: )"
                                            R"("%1" - Data: "")")
                                     .arg(QLatin1String(method))),
                 failed + 1);
    }
    QVERIFY(!Configuration::IsNewUserSavedToServer());
    QVERIFY(!Configuration::IsAppInstalledSavedToServer());
    QCOMPARE(initialization.size(), 0);
}

// AppClosed blocks its caller until the answer arrives, unlike the other events. The answer is
// delayed by 1500 ms so that a call that returned early would find no answer counted.
void tst_Pulse::appClosedWaitsForAnswer()
{
    m_Server.setAnswer("AppClosed", R"({"Status":"SUCCESS"})", 1500);
    bool timerFired = false;
    // The timer is due long before the answer and belongs to the thread that is blocked in
    // AppClosed. It can fire in time only if the call keeps processing events while it waits.
    QTimer::singleShot(100, this, [&timerFired] { timerFired = true; });
    MessageCapture log;

    QPointer<Pulse> pulse = new Pulse(&m_Window);
    pulse->AppClosed(61000);

    // Returns only once the answer has been handled; events went on meanwhile.
    QCOMPARE(m_Server.answeredCount(), 1);
    QVERIFY(timerFired);
    const int handled = log.indexOf(
            R"([Pulse::ReceivedResponseFromServer] Method: "AppClosed" - Data: "{\"Status\":\"SUCCESS\"}")");
    const int sent = log.indexOf(
            QStringLiteral("[Pulse::AppClosed] Composed URL. Hitting: QUrl(\"%1\")").arg(m_Url));
    QVERIFY(handled >= 0);
    // The order is reversed compared with what one might expect: the answer is handled inside the
    // call's wait, and the "Composed URL" line is written afterwards.
    QVERIFY(sent > handled);
    // The object may outlive the call for a moment, so its disposal is waited for instead of being
    // checked at once.
    QTRY_VERIFY(pulse.isNull());
    QCOMPARE(lastRequest().value("SecondsSinceAppStarted").toString(), QStringLiteral("61"));
}

// With a server that never answers, the wait must end by itself so that closing the application is
// not held up for good.
void tst_Pulse::appClosedGivesUpOnSilentServer()
{
    m_Server.setAnswer("AppClosed", QByteArray(), TelemetryServer::Never);
    MessageCapture log;
    QElapsedTimer waited;
    waited.start();
    QPointer<Pulse> pulse = new Pulse(&m_Window);
    pulse->AppClosed(1000);

    // Abandoned after the bound, and handled as a failed request.
    QVERIFY(waited.elapsed() >= Pulse::AppClosedTimeoutMs - 100);
    QCOMPARE(m_Server.answeredCount(), 0);
    QVERIFY(log.indexOf(R"([Pulse::ReceivedResponseFromServer] Method: "AppClosed" - Data: "")")
            >= 0);
    // Giving up must still lead to disposal, just as a received answer does.
    QTRY_VERIFY(pulse.isNull());
}

KELVANE_TEST_MAIN(tst_Pulse)
#include "tst_pulse.moc"
