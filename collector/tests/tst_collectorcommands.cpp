// kelvane-collector run as its users run it: the commands, their options and configuration
// file, their exit statuses, and a served collector stopped by SIGTERM while answering.

#include "PasswordHash.h"
#include "Store.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Result of one finished collector process. The exit code stays -1, with both outputs empty, when
// the process could not be started or had to be killed, so a test expecting 0, 1 or 2 fails on it.
struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Blocks until the collector exits, so it suits commands that end by themselves. serveUntilSigterm
// drives its own QProcess because it has to act while the collector is running.
Run runCollector(const QStringList &arguments, const QByteArray &input = QByteArray())
{
    QProcess process;
    process.start(QStringLiteral(KELVANE_COLLECTOR_BINARY), arguments);
    Run run;
    if (!process.waitForStarted(10000))
        return run;
    process.write(input);
    // Gives the child end of file on its standard input once the pending bytes are written. A
    // command that reads its input to the end would otherwise wait until the timeout.
    process.closeWriteChannel();
    if (!process.waitForFinished(60000)) {
        process.kill();
        // Waits for the killed process to be gone before the QProcess is destroyed.
        process.waitForFinished();
        return run;
    }
    // exitCode() means something only after a normal exit, so a crash is reported as -1 too.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// Builds an event whose columns and JSON fields agree, for tests that fill the store directly. The
// caller picks the time of receipt, which lets an event be older than a retention period.
Event storedEvent(const QString &userId, qint64 receivedAtMs)
{
    Event event;
    event.method = QStringLiteral("AppOpened");
    event.appId = 7;
    event.userId = userId;
    event.appSessionId = QStringLiteral("s");
    event.receivedAtMs = receivedAtMs;
    event.fields = QJsonObject{{"Method", "AppOpened"}, {"UserID", userId}, {"AppID", "7"},
                               {"BrandID", "0"}, {"AppSessionID", "s"}};
    return event;
}

// Reads an export as one JSON object per line and returns the user ids in order, duplicates
// included. The newline at the end leaves an empty last piece, which is skipped. A line that is
// not JSON adds an empty id instead of vanishing, so an exact comparison notices it.
QStringList exportedUsers(const QByteArray &exported)
{
    QStringList users;
    for (const QByteArray &line : exported.split('\n')) {
        if (!line.isEmpty())
            users.append(QJsonDocument::fromJson(line).object().value("UserID").toString());
    }
    return users;
}

} // namespace

// Qt Test calls the private slots as tests. initTestCase runs once, init before each test function
// and each of its data rows, and a slot ending in _data supplies the rows for the test it is named
// after.
class TestCollectorCommands : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void usageErrors_data();
    void usageErrors();
    void unusableDatabase();
    void serveUntilSigterm();
    void announceAndWithdraw();
    void announceUrl_data();
    void announceUrl();
    void forget();
    void account();

private:
    QTemporaryDir m_home;
    // Replaced by init, which deletes the previous directory and the databases in it, so no row
    // sees what another one stored.
    std::unique_ptr<QTemporaryDir> m_dir;
    // In the form that both --database and Store::open take: "sqlite:" followed by a path.
    QString m_database;
};

void TestCollectorCommands::initTestCase()
{
    QVERIFY(m_home.isValid());
    // Processes started later inherit this environment, so a collector that looks at HOME finds an
    // empty temporary directory and not the files of whoever runs the tests.
    qputenv("HOME", m_home.path().toUtf8());
}

void TestCollectorCommands::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Only names the file. It comes into being when a collector or a test first opens the store.
    m_database = QStringLiteral("sqlite:") + m_dir->filePath(QStringLiteral("c.sqlite"));
}

// Each row gives the arguments, an optional configuration file and a piece of text that standard
// error must contain. A null config means no file. An empty but non-null string would still write
// one.
void TestCollectorCommands::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("config");   // written to a file passed as --config when set
    QTest::addColumn<QString>("message");

    // A relative path, so a collector that opened the database before refusing its arguments would
    // leave the file in the working directory it shares with the test, where usageErrors looks for
    // it.
    const QString db = QStringLiteral("--database=sqlite:unused.sqlite");
    QTest::newRow("no command") << QStringList() << QString() << "no command";
    QTest::newRow("unknown command") << QStringList{"start"} << QString() << "unknown command";
    QTest::newRow("option of another command")
        << QStringList{"export", db, "--user-id", "u"} << QString() << "--user-id";
    // The option has to be the last argument here. With a config in this row, usageErrors would
    // append --config after it.
    QTest::newRow("missing value") << QStringList{"forget", db, "--user-id"} << QString()
                                   << "needs a value";
    QTest::newRow("given twice") << QStringList{"export", db, db} << QString() << "twice";
    QTest::newRow("no database") << QStringList{"export"} << QString() << "--database";
    QTest::newRow("no user") << QStringList{"forget", db} << QString() << "--user-id";
    QTest::newRow("retention words")
        << QStringList{"serve", db, "--retention-days", "year"} << QString()
        << "--retention-days";
    // Zero parses as a number, so this row covers the lower limit, not the parsing.
    QTest::newRow("no connections") << QStringList{"serve", db, "--max-connections", "0"}
                                    << QString() << "--max-connections";
    QTest::newRow("listen without port") << QStringList{"serve", db, "--listen", "127.0.0.1"}
                                         << QString() << "--listen";
    QTest::newRow("base path") << QStringList{"serve", db, "--base-path", "API"} << QString()
                               << "--base-path";
    QTest::newRow("announce without url")
        << QStringList{"announce", db, "--app-id", "7", "--version", "2", "--message", "m"}
        << QString() << "--url";
    // Everything but the version is well formed, so nothing else can cause the refusal.
    QTest::newRow("announce words for version")
        << QStringList{"announce", db, "--app-id", "7", "--version", "two", "--message", "m",
                       "--url", "u"}
        << QString() << "--version";
    // 4294967296 is 2 to the power of 32. Cut down to 32 bits it would become 0 and could pass for
    // an ordinary id.
    QTest::newRow("app id beyond 32 bits")
        << QStringList{"announce", db, "--app-id", "4294967296", "--withdraw"} << QString()
        << "--app-id";
    QTest::newRow("withdraw with version")
        << QStringList{"announce", db, "--app-id", "7", "--withdraw", "--version", "2"}
        << QString() << "--withdraw";
    QTest::newRow("config unknown name") << QStringList{"export", db}
                                         << "# comment\nlisten = 127.0.0.1:1\nport = 80\n"
                                         << ":3:";
    QTest::newRow("config line without =") << QStringList{"export", db} << "database\n"
                                           << ":1:";
    QTest::newRow("config flag not yes or no") << QStringList{"serve", db}
                                               << "keep-file-names = sometimes\n"
                                               << "keep-file-names";
    // A bad value from the file is reported under the name of the command line option.
    QTest::newRow("config bad retention") << QStringList{"serve", db}
                                          << "retention-days = forever\n" << "--retention-days";
}

void TestCollectorCommands::usageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, config);
    QFETCH(QString, message);

    // Tests for null, not empty, to tell rows without a file from rows that have one.
    if (!config.isNull()) {
        const QString path = m_dir->filePath(QStringLiteral("collector.conf"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(config.toUtf8());
        // Closing flushes the text to disk before the collector reads it.
        file.close();
        arguments << QStringLiteral("--config") << path;
    }
    const Run run = runCollector(arguments);
    // Status 2 stands for wrong usage. A database that cannot be opened gives 1, as
    // unusableDatabase checks.
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(message.toUtf8()), run.err.constData());
    QVERIFY(!QFile::exists(QStringLiteral("unused.sqlite")));
}

void TestCollectorCommands::unusableDatabase()
{
    // SQLite creates a missing file but not missing folders, so opening this path fails.
    const QString missing = QStringLiteral("sqlite:") + m_dir->filePath("no/such/folder/c.db");
    for (const QStringList &arguments :
         {QStringList{"export", "--database", missing},
          QStringList{"forget", "--database", missing, "--user-id", "u"},
          QStringList{"serve", "--database", missing, "--listen", "127.0.0.1:0"}}) {
        const Run run = runCollector(arguments);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("database"), run.err.constData());
    }
}

// Covers one life of a server: old events expire, settings from file and command line combine,
// requests are answered, and a stop signal arrives in the middle. The final export is then
// compared with the answers the clients got.
void TestCollectorCommands::serveUntilSigterm()
{
    // An event past the retention period and one inside it, stored before the start.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    {
        QString error;
        std::unique_ptr<Store> store = Store::open(m_database, &error);
        QVERIFY2(store, qPrintable(error));
        // A day has 86400000 ms. With the 30 days from the command line, the event aged 31 days
        // goes and the one aged 29 stays. Under the file's single day both would go, so finding
        // "recent" later proves which setting won.
        QVERIFY(store->append({storedEvent("old", now - 31LL * 86400000),
                               storedEvent("recent", now - 29LL * 86400000)}).ok());
    }
    // The file's database is overridden on the command line; its other settings apply.
    const QString config = m_dir->filePath(QStringLiteral("collector.conf"));
    QFile file(config);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Port 0 lets the system pick a free port, which the test then reads from the collector's
    // output.
    file.write("# a test collector\n\nlisten = 127.0.0.1:0\n"
               "database = sqlite:" + m_dir->filePath("other.sqlite").toUtf8() + "\n"
               "keep-file-names = yes\nretention-days = 1\n");
    file.close();

    QProcess collector;
    collector.start(QStringLiteral(KELVANE_COLLECTOR_BINARY),
                    {"serve", "--config", config, "--database", m_database,
                     "--retention-days", "30"});
    QVERIFY(collector.waitForStarted(10000));
    QRegularExpressionMatch listening;
    // peek leaves the output in the buffer, so each retry sees it from the start even if it
    // arrives in pieces. The pattern requires "/API/" after the digits, so a half-received port
    // cannot match.
    QTRY_VERIFY_WITH_TIMEOUT(
        (listening = QRegularExpression(QStringLiteral("http://127\\.0\\.0\\.1:(\\d+)/API/"))
                         .match(QString::fromUtf8(collector.peek(4096))))
            .hasMatch(),
        20000);
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/API/").arg(listening.captured(1)));

    // Many requests in flight; the stop signal comes with the first answer. Whatever was
    // answered SUCCESS must be stored.
    QNetworkAccessManager network;
    // Keeps a proxy configured on the machine from catching requests meant for the loopback
    // address.
    network.setProxy(QNetworkProxy::NoProxy);
    QList<QNetworkReply *> replies;
    for (int i = 0; i < 40; ++i) {
        // The JSON is sent without percent-encoding. Splitting the body at each "&" would cut the
        // file name, and decoding "+" would turn it into a space. The number in UserID links a
        // stored event to its reply: replies[5] belongs to "u-5".
        const QByteArray body =
            "PostData={\"APIVersion\":\"1.0\",\"AppID\":\"7\",\"AppSessionID\":\"s\","
            "\"AppVersion\":\"1.0\",\"BrandID\":\"0\",\"ConversionID\":\"c\","
            "\"FileName\":\"a&b+c.flac\",\"FileSize\":\"1\",\"Method\":\"ConversionStarted\","
            "\"UserID\":\"u-" + QByteArray::number(i) + "\"}&";
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader,
                          QByteArrayLiteral("application/x-www-form-urlencoded"));
        replies.append(network.post(request, body));
    }
    // Made before the event loop runs again, so the signal cannot have been missed.
    QSignalSpy first(replies.first(), &QNetworkReply::finished);
    QVERIFY(first.wait(20000));
    collector.terminate();   // SIGTERM
    QVERIFY(collector.waitForFinished(30000));
    // A process killed by the signal itself would count as crashed, so a normal exit with 0 shows
    // that the collector handled SIGTERM.
    QCOMPARE(collector.exitStatus(), QProcess::NormalExit);
    QCOMPARE(collector.exitCode(), 0);
    for (QNetworkReply *reply : replies) {
        // Waiting for the process does not run the event loop, so replies may still be pending
        // here. Those already finished are passed over, since a new spy would wait in vain for
        // their signal.
        if (!reply->isFinished())
            QVERIFY(QSignalSpy(reply, &QNetworkReply::finished).wait(10000));
    }

    const Run exported = runCollector({"export", "--database", m_database});
    QCOMPARE(exported.exitCode, 0);
    const QStringList users = exportedUsers(exported.out);
    QVERIFY2(users.contains("recent") && !users.contains("old"), exported.out.constData());
    int succeeded = 0;
    for (int i = 0; i < replies.size(); ++i) {
        const QJsonObject answer = QJsonDocument::fromJson(replies[i]->readAll()).object();
        // A request cut off by the stop has no such status and is not counted. An event that was
        // stored but not answered is no failure either; only the reverse is.
        if (answer.value("Status").toString() == QLatin1String("SUCCESS")) {
            ++succeeded;
            QVERIFY2(users.contains(QStringLiteral("u-%1").arg(i)), qPrintable(users.join(' ')));
        }
    }
    // Without this the loop would also pass if no request had succeeded.
    QVERIFY(succeeded >= 1);
    // keep-file-names came from the file.
    QVERIFY2(exported.out.contains("\"FileName\":\"a&b+c.flac\""), exported.out.constData());
    QVERIFY(!QFile::exists(m_dir->filePath("other.sqlite")));
    qDeleteAll(replies);
}

// Two announcements for the same app, one for brand 3 and one without a brand, must be stored side
// by side and withdrawn separately.
void TestCollectorCommands::announceAndWithdraw()
{
    const Run announced = runCollector(
        {"announce", "--database", m_database, "--app-id", "7", "--brand-id", "3",
         "--version", "2.1", "--message", QString::fromUtf8("Neu — schön"), "--url",
         "https://example.org/?a=1&b=2", "--required"});
    QCOMPARE(announced.exitCode, 0);
    const Run everyBrand = runCollector({"announce", "--database", m_database, "--app-id", "7",
                                         "--version", "2.0", "--message", "m", "--url",
                                         "http://example.org"});
    QCOMPARE(everyBrand.exitCode, 0);
    {
        QString error;
        std::unique_ptr<Store> store = Store::open(m_database, &error);
        QVERIFY2(store, qPrintable(error));
        const std::vector<Announcement> all = store->announcements().value();
        QCOMPARE(all.size(), size_t(2));
        // Picks the entry by its brand, so the test does not depend on the order in which the
        // store returns them.
        const Announcement &brand = all[0].brandId ? all[0] : all[1];
        QCOMPARE(brand.brandId, std::optional<qint32>(3));
        QCOMPARE(brand.version, QStringLiteral("2.1"));
        QCOMPARE(brand.message, QString::fromUtf8("Neu — schön"));
        QCOMPARE(brand.url, QStringLiteral("https://example.org/?a=1&b=2"));
        QVERIFY(brand.required);
    }

    const QStringList withdraw{"announce", "--database", m_database, "--app-id", "7",
                               "--brand-id", "3", "--withdraw"};
    const Run withdrawn = runCollector(withdraw);
    QCOMPARE(withdrawn.exitCode, 0);
    QVERIFY2(withdrawn.out.contains("withdrawn"), withdrawn.out.constData());
    // Withdrawing again is not an error: the status stays 0 and only the message differs.
    const Run again = runCollector(withdraw);
    QCOMPARE(again.exitCode, 0);
    QVERIFY2(again.out.contains("nothing to withdraw"), again.out.constData());
    QString error;
    std::unique_ptr<Store> store = Store::open(m_database, &error);
    QVERIFY2(store, qPrintable(error));
    const std::vector<Announcement> left = store->announcements().value();
    QCOMPARE(left.size(), size_t(1));
    // The announcement without a brand is left, so --brand-id 3 withdrew that brand's entry alone.
    QVERIFY(!left[0].brandId);
}

void TestCollectorCommands::announceUrl_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("accepted");
    // The program hands the address to the desktop, which opens whatever it names.
    QTest::newRow("file on a share") << "file://host/share/setup.exe" << false;
    QTest::newRow("another program's scheme") << "ms-msdt:foo" << false;
    QTest::newRow("script") << "javascript:alert(1)" << false;
    QTest::newRow("relative") << "/update" << false;
    // The scheme is right but the host between the slashes is empty.
    QTest::newRow("no host") << "https:///update" << false;
    QTest::newRow("empty") << "" << false;
    // 20 characters of address plus 2000 of path, 2020 in all.
    QTest::newRow("too long") << "https://example.org/" + QString(2000, QLatin1Char('a'))
                              << false;
    // Accepted, and announceUrl expects the stored address to keep its capitals.
    QTest::newRow("scheme in capitals") << "HTTPS://example.org/x" << true;
    QTest::newRow("http without a path") << "http://example.org" << true;
}

// The other arguments are valid, so the address alone decides. The store is read after a refusal
// as well, to show that nothing was written before the address was checked.
void TestCollectorCommands::announceUrl()
{
    QFETCH(QString, url);
    QFETCH(bool, accepted);

    const Run run = runCollector({"announce", "--database", m_database, "--app-id", "7",
                                  "--version", "2.0", "--message", "m", "--url", url});
    QString error;
    std::unique_ptr<Store> store = Store::open(m_database, &error);
    QVERIFY2(store, qPrintable(error));
    const std::vector<Announcement> stored = store->announcements().value();
    if (accepted) {
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(stored.size(), size_t(1));
        QCOMPARE(stored.front().url, url);
    } else {
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains("--url must be an absolute http or https address"),
                 run.err.constData());
        QVERIFY(stored.empty());
    }
}

// Two of the three events belong to u-1, one on either side of u-2's, so the count must be 2 and
// the export must still hold u-2.
void TestCollectorCommands::forget()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    {
        QString error;
        std::unique_ptr<Store> store = Store::open(m_database, &error);
        QVERIFY2(store, qPrintable(error));
        QVERIFY(store->append({storedEvent("u-1", now), storedEvent("u-2", now),
                               storedEvent("u-1", now)}).ok());
    }
    const Run forgotten = runCollector({"forget", "--database", m_database, "--user-id", "u-1"});
    QCOMPARE(forgotten.exitCode, 0);
    QVERIFY2(forgotten.out.contains("2 events deleted"), forgotten.out.constData());
    const Run exported = runCollector({"export", "--database", m_database});
    QCOMPARE(exported.exitCode, 0);
    QCOMPARE(exportedUsers(exported.out), QStringList{"u-2"});
}

// The password comes from the first line of standard input, without its newline, and must not be
// echoed. What is stored is a hash, so the test checks it with PasswordHash::verify.
void TestCollectorCommands::account()
{
    const Run saved = runCollector({"account", "--database", m_database, "--name", "admin"},
                                   "correct horse\nsecond line\n");
    QCOMPARE(saved.exitCode, 0);
    QVERIFY(!saved.out.contains("correct horse"));
    QString error;
    std::unique_ptr<Store> store = Store::open(m_database, &error);
    QVERIFY2(store, qPrintable(error));
    const std::optional<QByteArray> hash = store->passwordHash(QStringLiteral("admin"));
    QVERIFY(hash);
    QVERIFY(PasswordHash::verify(*hash, "correct horse"));
    QVERIFY(!PasswordHash::verify(*hash, "second line"));

    // Empty input ends at once and gives no password, which counts as wrong usage.
    const Run empty = runCollector({"account", "--database", m_database, "--name", "b"}, "");
    QCOMPARE(empty.exitCode, 2);
}

// Provides a main with a QCoreApplication, which gives the network requests and signal spies an
// event loop without needing a display.
QTEST_GUILESS_MAIN(TestCollectorCommands)
#include "tst_collectorcommands.moc"
