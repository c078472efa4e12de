// Both storage backends against the same cases: what goes in comes back byte for byte, the
// roll-ups a small known data set gives, announcements, forgetting and retention, schema
// versions, and writes that fail leaving nothing behind.

#include "PostgresCluster.h"
#include "PostgresStore.h"
#include "RollUpCache.h"
#include "SqliteStore.h"
#include "Store.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

// 08:00 leaves room on both sides: tests add up to two hours or take two away and stay on 11
// December. The second value is the last millisecond of 12 December, so a roll-up that cut days in
// another time zone or rounded up would book it elsewhere.
const qint64 day1 = 1765440000000;          // 2025-12-11 08:00 UTC
const qint64 day2 = 1765583999999;          // 2025-12-12 23:59:59.999 UTC
const qint64 hour = 3600 * 1000;

// Fills the event twice from the same arguments: the members and the JSON in fields, where the
// numbers are strings. The two have to agree, as the expected roll-ups use the application and
// version given here while the round trip compares the JSON.
Event makeEvent(const QString &method, const QString &userId, qint64 receivedAtMs,
            const QJsonObject &own = {}, qint32 appId = 7,
            const QString &appVersion = QStringLiteral("1.2.3"))
{
    // DateTimeClient stays at 11 December whatever receivedAtMs says. Events received at day2 are
    // still expected under 12 December, which shows that the roll-up day comes from the time of
    // receipt.
    QJsonObject fields{{"APIVersion", "1.0"},
                       {"AppID", QString::number(appId)},
                       {"AppSessionID", "s-" + userId},
                       {"AppVersion", appVersion},
                       {"BrandID", "-3"},
                       {"DateTimeClient", "20251211080000"},
                       {"Method", method},
                       {"OS", "Linux"},
                       {"OSVersion", "Debian 12"},
                       {"UserID", userId}};
    // insert() replaces a key that is there, so a test can override a default: {"OSVersion",
    // "Windows 11"} takes the place of "Debian 12". Overrides reach the JSON alone, not the
    // members set below, so application and version are changed through their own parameters.
    for (auto it = own.begin(); it != own.end(); ++it)
        fields.insert(it.key(), it.value());
    Event e;
    e.method = method;
    e.brandId = -3;
    e.appId = appId;
    e.appVersion = appVersion;
    e.userId = userId;
    e.appSessionId = "s-" + userId;
    e.receivedAtMs = receivedAtMs;
    e.fields = fields;
    return e;
}

// The exact bytes a store has to give back for the event. QJsonObject keeps its keys sorted, so
// the compact text doesn't depend on the order in which makeEvent() inserted them, and two equal
// events give equal bytes.
QByteArray stored(const Event &e)
{
    return QJsonDocument(e.fields).toJson(QJsonDocument::Compact);
}

// Collects events in the order forEachEvent() hands them over and doesn't sort, so comparisons
// against it also check that events come back in the order they were appended. A failed read is
// logged and gives what had arrived by then, which explains a mismatch in the comparison that
// follows.
QList<QByteArray> allEvents(Store *store)
{
    QList<QByteArray> list;
    const StoreResult result = store->forEachEvent([&](const QByteArray &json) {
        list.append(json);
    });
    if (!result.ok())
        qWarning("forEachEvent: %s", qPrintable(result.reason));
    return list;
}

// Turns each row into "DAY APP VERSION METRIC KEY COUNT" and sorts the text, because the backends
// needn't agree on row order. Expected lists must therefore be written in text order.
QStringList countRows(const std::vector<DailyCount> &counts)
{
    QStringList rows;
    for (const DailyCount &c : counts)
        rows << QStringLiteral("%1 %2 %3 %4 %5 %6")
                    .arg(c.day.toString(Qt::ISODate))
                    .arg(c.appId)
                    .arg(c.appVersion, c.metric, c.key)
                    .arg(c.count);
    rows.sort();
    return rows;
}

// Rows read "DAY APP VERSION FORMAT SECONDS COUNT" and are sorted as text too: "?" comes before
// any letter, so the unknown format stands ahead of "mp3" or "ogg" on the same day.
QStringList durationRows(const std::vector<DurationBucket> &buckets)
{
    QStringList rows;
    for (const DurationBucket &b : buckets)
        rows << QStringLiteral("%1 %2 %3 %4 %5 %6")
                    .arg(b.day.toString(Qt::ISODate))
                    .arg(b.appId)
                    .arg(b.appVersion, b.format)
                    .arg(b.seconds)
                    .arg(b.count);
    rows.sort();
    return rows;
}

// The number of events as the roll-ups have it, independent of the stored events themselves, over
// a range wide enough for all test data. Comparing it before and after a deletion or a failed
// write shows whether the roll-ups moved.
qint64 eventTotal(Store *store)
{
    qint64 total = 0;
    const std::vector<DailyCount> counts =
        store->dailyCounts(QDate(2000, 1, 1), QDate(2100, 1, 1), {}).value();
    for (const DailyCount &c : counts)
        if (c.metric == QLatin1String("Event"))
            total += c.count;
    return total;
}

// One step of users' conversions: "USER started ID FORMAT", "USER cancelled ID",
// "USER completed ID SECONDS" or "USER failed CODE"; an ID of "-" is sent empty.
Event jobStep(const QString &text, qint64 receivedAtMs)
{
    // value() gives an empty string for a word that isn't there, so short steps such as "u1
    // cancelled c1" need no length check.
    const QStringList words = text.split(QLatin1Char(' '));
    const QString &user = words.value(0);
    const QString &what = words.value(1);
    const QString id = words.value(2) == QLatin1String("-") ? QString() : words.value(2);
    if (what == QLatin1String("started"))
        return makeEvent("ConversionStarted", user, receivedAtMs,
                         {{"ConversionID", id}, {"FormatToConvertTo", words.value(3)}});
    // The one second sent here must never show up in the durations, since a cancelled job isn't
    // timed.
    if (what == QLatin1String("cancelled"))
        return makeEvent("ConversionCancelled", user, receivedAtMs,
                         {{"ConversionID", id}, {"ConversionDurationInSeconds", 1}});
    if (what == QLatin1String("completed"))
        return makeEvent("ConversionCompleted", user, receivedAtMs,
                         {{"ConversionID", id},
                          {"ConversionDurationInSeconds", words.value(3).toInt()}});
    // A failure carries no ConversionID. The store has to work out from the user's running jobs
    // which one it ended, and that is what most of the jobOutcomes cases are about.
    if (what == QLatin1String("failed"))
        return makeEvent("AppFailed", user, receivedAtMs,
                         {{"ErrorCode", words.value(2)}, {"DebugInfo", "exit"}});
    // A mistyped step ends the whole run instead of testing an event nobody meant.
    qFatal("unknown step %s", qPrintable(text));
}

// The status is the index into names, so this list has to keep the order and the length of the
// enumeration in StoreResult; a value added there needs its name here.
QString statusName(const StoreResult &result)
{
    static const char *const names[] = {"Ok", "Unavailable", "Busy", "Full", "Failed"};
    return QString::fromLatin1(names[result.status]) + QStringLiteral(": ") + result.reason;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, initTestCase() first, and calls
// each NAME_data() slot before NAME() to get its rows. The helpers sit in a plain private section
// so that they aren't taken for tests. Tests share the temporary folder and the PostgreSQL cluster
// but each asks freshDatabase() for a database of its own, so none depends on what another stored.
class tst_Store : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void roundTrip_data();
    void roundTrip();
    void rollUps_data() { backends(); }
    void rollUps();
    void jobOutcomes_data();
    void jobOutcomes();
    void announcements_data() { backends(); }
    void announcements();
    void accountsAndSessions_data() { backends(); }
    void accountsAndSessions();
    void forgetAndRetention_data() { backends(); }
    void forgetAndRetention();
    void schemaVersions_data() { backends(); }
    void schemaVersions();
    void concurrentOpen_data() { backends(); }
    void concurrentOpen();
    void openErrors_data();
    void openErrors();
    void concurrentWriters_data() { backends(); }
    void concurrentWriters();
    void sqliteOpenedTwiceAtOnce();
    void sqliteFullStoresNothing();
    void sqliteBusyStoresNothing();
    void postgresUnavailableStoresNothing();
    void postgresFailedBatchStoresNothing();
    void appendThroughput_data() { backends(); }
    void appendThroughput();

private:
    static QStringList backendNames();
    static void backends();
    // A new, empty database of the backend, or empty with m_error set.
    QString freshDatabase(const QString &backend);
    // The first column of the first row the SQL gives, through a connection of our own.
    QString rawQuery(const QString &backend, const QString &database, const QByteArray &sql);

    // Declared before the cluster, and members are destroyed in reverse order, so the cluster goes
    // first and the folder is removed after it.
    QTemporaryDir m_home;
    std::unique_ptr<PostgresCluster> m_postgres;
    // Numbers the SQLite files so that no two calls of freshDatabase() share one.
    int m_sqliteFiles = 0;
    QString m_error;
};

QStringList tst_Store::backendNames()
{
    return {QStringLiteral("sqlite"), QStringLiteral("postgresql")};
}

// Gives the test one row per backend. Tests that vary something else as well build their own rows
// from backendNames().
void tst_Store::backends()
{
    QTest::addColumn<QString>("backend");
    for (const QString &name : backendNames())
        QTest::newRow(qPrintable(name)) << name;
}

void tst_Store::initTestCase()
{
    QVERIFY(m_home.isValid());
    // Code that looks into the home folder finds this empty one instead of the developer's. It has
    // to be set before the first PostgreSQL test, as processes inherit the environment they are
    // started with.
    qputenv("HOME", QFile::encodeName(m_home.path()));
}

// For SQLite this only makes up a path: the file doesn't exist until a store opens it. For
// PostgreSQL the cluster is created on first use, so a run limited to SQLite rows doesn't start a
// server.
QString tst_Store::freshDatabase(const QString &backend)
{
    if (backend == QLatin1String("sqlite"))
        return QStringLiteral("sqlite:%1/db-%2.sqlite").arg(m_home.path()).arg(++m_sqliteFiles);
    if (!m_postgres)
        m_postgres = std::make_unique<PostgresCluster>();
    // Asked on every call, not only after creating the cluster. postgresUnavailableStoresNothing()
    // stops the server, and if one of its checks fails before the restart, the next test gets the
    // server back here.
    if (!m_postgres->start(&m_error))
        return {};
    return m_postgres->createDatabase(&m_error);
}

// Goes round the Store so that a test can look at or damage the tables directly. The result is
// empty for a statement that gives no row, for a NULL and for an error alike, so statements that
// change something are confirmed by a later query or by what the store then does.
QString tst_Store::rawQuery(const QString &backend, const QString &database,
                            const QByteArray &sql)
{
    QString value;
    if (backend == QLatin1String("sqlite")) {
        sqlite3 *db = nullptr;
        sqlite3_stmt *statement = nullptr;
        // mid(7) takes off the "sqlite:" prefix, seven characters, and leaves the path. The
        // chained conditions stop at the first step that fails. A DROP or UPDATE is carried out by
        // the single sqlite3_step(), which then reports that it is done, not a row.
        if (sqlite3_open(database.mid(7).toUtf8().constData(), &db) == SQLITE_OK
            && sqlite3_prepare_v2(db, sql.constData(), -1, &statement, nullptr) == SQLITE_OK
            && sqlite3_step(statement) == SQLITE_ROW)
            value = QString::fromUtf8(
                reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
        // The statement has to go before the connection, because sqlite3_close() refuses while one
        // is left. Finalizing a null pointer does nothing, so this also holds when the open or the
        // prepare failed.
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return value;
    }
    PGconn *conn = PQconnectdb(database.toUtf8().constData());
    PGresult *result = PQexec(conn, sql.constData());
    // A DROP, ALTER or UPDATE has run by now but has another status than PGRES_TUPLES_OK, so it
    // leaves the value empty.
    if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0)
        value = QString::fromUtf8(PQgetvalue(result, 0, 0));
    // Result and connection are freed whatever the status was; a connection that failed has to be
    // finished as well.
    PQclear(result);
    PQfinish(conn);
    return value;
}

void tst_Store::roundTrip_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QJsonObject>("own");
    // Each case aims at one way to lose bytes: text outside Latin-1 including a character that
    // takes two UTF-16 units, quotes and the placeholder styles of both databases, empty strings
    // beside numbers, control characters that JSON escapes, and a value of 100000 characters. Six
    // cases for two backends make twelve rows.
    const QList<QPair<const char *, QJsonObject>> cases = {
        {"plain", {{"OSLocale", "de_DE"}}},
        {"latin-1 and beyond",
         {{"Email", QString::fromUtf8("jürgen@exämple.de")},
          {"DebugInfo", QString::fromUtf8("日本語 ✓ 🎵 Ω")}}},
        {"sql-looking text",
         {{"FileExtension", "'); DROP TABLE events;--"},
          {"FFMPEGArguments", "-i \"a b\" \\ ; -- ' '' %s %n ?1 :name $1"}}},
        {"empty values and numbers",
         {{"Email", ""}, {"ConversionPercentageComplete", 100},
          {"ConversionDurationInSeconds", 0}}},
        {"control characters", {{"DebugInfo", QString::fromUtf8("a\nb\tc\u0001d\"e")}}},
        {"large", {{"DebugInfo", QString(100000, QLatin1Char('x'))}}},
    };
    for (const QString &backend : backendNames())
        for (const auto &c : cases)
            QTest::addRow("%s: %s", qPrintable(backend), c.first) << backend << c.second;
}

void tst_Store::roundTrip()
{
    QFETCH(QString, backend);
    QFETCH(QJsonObject, own);
    const QString database = freshDatabase(backend);
    QVERIFY2(!database.isEmpty(), qPrintable(m_error));
    QString error;
    std::unique_ptr<Store> store = Store::open(database, &error);
    QVERIFY2(store, qPrintable(error));

    // Two events in one append and a third in the next one: the order has to hold within a batch
    // and across batches.
    const std::vector<Event> batch = {
        makeEvent("AppFailed", "u-1", day1, own),
        makeEvent("NewUser", QString::fromUtf8("ü-2"), day1 + 1, own)};
    const StoreResult result = store->append(batch);
    QVERIFY2(result.ok(), qPrintable(statusName(result)));
    QVERIFY(store->append({makeEvent("AppClosed", "u-3", day1 + 2, own)}).ok());

    const QList<QByteArray> expected = {stored(batch[0]), stored(batch[1]),
                                        stored(makeEvent("AppClosed", "u-3", day1 + 2, own))};
    QCOMPARE(allEvents(store.get()), expected);

    // What was committed is there for the next connection too.
    store.reset();
    store = Store::open(database, &error);
    QVERIFY2(store, qPrintable(error));
    QCOMPARE(allEvents(store.get()), expected);
}

// Three batches with two users, two days and two applications, then the complete expected
// roll-ups. Any row too many fails as surely as one missing, so a new metric in the store means
// new lines here.
void tst_Store::rollUps()
{
    QFETCH(QString, backend);
    const QString database = freshDatabase(backend);
    QVERIFY2(!database.isEmpty(), qPrintable(m_error));
    QString error;
    std::unique_ptr<Store> store = Store::open(database, &error);
    QVERIFY2(store, qPrintable(error));

    const std::vector<Event> first = {
        makeEvent("NewUser", "u1", day1, {{"OSLocale", "de_DE"}, {"Email", ""}}),
        makeEvent("AppInstalled", "u1", day1, {{"OSLocale", "de_DE"}}),
        makeEvent("AppOpened", "u1", day1),
        makeEvent("ConversionStarted", "u1", day1,
              {{"ConversionID", "c1"}, {"FormatToConvertTo", "mp3"}}),
        makeEvent("ConversionCompleted", "u1", day1,
              {{"ConversionID", "c1"}, {"ConversionDurationInSeconds", 12}}),
        makeEvent("ConversionStarted", "u1", day1,
              {{"ConversionID", "c2"}, {"FormatToConvertTo", "flac"}}),
        // The program sends Completed after Cancelled: one cancelled job, not a completed one.
        makeEvent("ConversionCancelled", "u1", day1,
              {{"ConversionID", "c2"}, {"ConversionDurationInSeconds", 3}}),
        makeEvent("ConversionCompleted", "u1", day1,
              {{"ConversionID", "c2"}, {"ConversionDurationInSeconds", 3}}),
        makeEvent("AppFailed", "u1", day1, {{"ErrorCode", "EC3"}}),
        makeEvent("AppFailed", "u1", day1, {{"ErrorCode", "EC1"}}),
    };
    // Same conversion ID from another user: another job.
    const std::vector<Event> second = {makeEvent("ConversionStarted", "u2", day1 + hour,
                                             {{"ConversionID", "c1"},
                                              {"FormatToConvertTo", "ogg"}})};
    // Jobs of the earlier batches end a day later. The job u2 started on 11 December counts as
    // started there and as completed on 12 December, with the format remembered from its start.
    // Nobody started c9, so its format is "?". The job c2 of u1 was cancelled the day before, so
    // this completion is an event but no outcome.
    const std::vector<Event> third = {
        makeEvent("ConversionCompleted", "u2", day2,
              {{"ConversionID", "c1"}, {"ConversionDurationInSeconds", 7}}),
        makeEvent("ConversionCompleted", "u3", day2,
              {{"ConversionID", "c9"}, {"ConversionDurationInSeconds", 5}}),
        makeEvent("ConversionCompleted", "u1", day2,
              {{"ConversionID", "c2"}, {"ConversionDurationInSeconds", 3}}),
        makeEvent("AppOpened", "u1", day2, {{"OSVersion", "Windows 11"}}, 8, "2.0"),
    };
    for (const auto *batch : {&first, &second, &third}) {
        const StoreResult result = store->append(*batch);
        QVERIFY2(result.ok(), qPrintable(statusName(result)));
    }

    // Thirteen events were received that day. EC3 counts as a failed conversion and EC1 doesn't,
    // so AppFailed is 2 and failed is 1. ConversionCompleted is 2 but completed is 1, as c2 was
    // cancelled first. All the events carry an OSVersion, yet it is counted once, for the
    // AppOpened. OSLocale is 2, from NewUser and AppInstalled.
    const QStringList day1App7 = {
        "2025-12-11 7 1.2.3 ConversionOutcome cancelled 1",
        "2025-12-11 7 1.2.3 ConversionOutcome completed 1",
        "2025-12-11 7 1.2.3 ConversionOutcome failed 1",
        "2025-12-11 7 1.2.3 ConversionOutcome started 3",
        "2025-12-11 7 1.2.3 ErrorCode EC1 1",
        "2025-12-11 7 1.2.3 ErrorCode EC3 1",
        "2025-12-11 7 1.2.3 Event AppFailed 2",
        "2025-12-11 7 1.2.3 Event AppInstalled 1",
        "2025-12-11 7 1.2.3 Event AppOpened 1",
        "2025-12-11 7 1.2.3 Event ConversionCancelled 1",
        "2025-12-11 7 1.2.3 Event ConversionCompleted 2",
        "2025-12-11 7 1.2.3 Event ConversionStarted 3",
        "2025-12-11 7 1.2.3 Event NewUser 1",
        "2025-12-11 7 1.2.3 OSLocale de_DE 2",
        "2025-12-11 7 1.2.3 OSVersion Debian 12 1",
    };
    // Three completions arrived but two count, those of c1 and c9; the third belongs to the
    // cancelled c2.
    const QStringList day2App7 = {
        "2025-12-12 7 1.2.3 ConversionOutcome completed 2",
        "2025-12-12 7 1.2.3 Event ConversionCompleted 3",
    };
    const QStringList day2App8 = {
        "2025-12-12 8 2.0 Event AppOpened 1",
        "2025-12-12 8 2.0 OSVersion Windows 11 1",
    };
    const QDate d1(2025, 12, 11), d2(2025, 12, 12);
    // The three lists can simply be joined because day, then application, lead each row, so the
    // result is still in the sorted order countRows() gives.
    QCOMPARE(countRows(store->dailyCounts(d1, d2, {}).value()), day1App7 + day2App7 + day2App8);
    QCOMPARE(countRows(store->dailyCounts(d1, d1, {}).value()), day1App7);
    QCOMPARE(countRows(store->dailyCounts(d1, d2, 8).value()), day2App8);
    QCOMPARE(countRows(store->dailyCounts(d2, d2, 7).value()), day2App7);
    // Days without data give an empty list, which is a successful answer and not a failed read.
    QVERIFY(store->dailyCounts(d2.addDays(1), d2.addDays(9), {}).value().empty());

    const QStringList durations = {
        "2025-12-11 7 1.2.3 mp3 12 1",
        "2025-12-12 7 1.2.3 ? 5 1",
        "2025-12-12 7 1.2.3 ogg 7 1",
    };
    QCOMPARE(durationRows(store->durations(d1, d2, {}).value()), durations);
    // mid(1) drops the one row of 11 December. Application 8 only sent an AppOpened, so it has no
    // durations at all.
    QCOMPARE(durationRows(store->durations(d2, d2, 7).value()), durations.mid(1));
    QVERIFY(store->durations(d1, d2, 8).value().empty());

    // Counts add up across batches rather than being replaced.
    QVERIFY(store->append({makeEvent("AppOpened", "u4", day2, {{"OSVersion", "Windows 11"}}, 8,
                                 "2.0")})
                .ok());
    QCOMPARE(countRows(store->dailyCounts(d2, d2, 8).value()),
             QStringList({"2025-12-12 8 2.0 Event AppOpened 2",
                          "2025-12-12 8 2.0 OSVersion Windows 11 2"}));
}

// Describes each job history as short steps with the outcomes and durations it should leave. Ten
// written cases and seven generated ones, for two backends and two ways of batching, make 68 rows.
// The expected lists must be in text order, since the test sorts what it read but not these.
void tst_Store::jobOutcomes_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<bool>("batchEach");         // every step in a batch of its own
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("outcomes");   // "KEY COUNT" of ConversionOutcome
    QTest::addColumn<QStringList>("durations");  // "FORMAT SECONDS COUNT"

    struct Case
    {
        QString name;
        QStringList steps;
        QStringList outcomes;
        QStringList durations;
    };
    // "failed" counts failures reported and is kept apart from whether a job was ended by one.
    // With EC2 both "completed 1" and "failed 1" come out of a single job, because the failure is
    // counted but leaves the job running. With EC1 nothing is counted as failed. With EC6 after c1
    // and c2 have started, c2 is the job ended: its 9 seconds are dropped while c1 still completes
    // with 4.
    QList<Case> cases = {
        {"ran to its end", {"u1 started c1 mp3", "u1 completed c1 12"},
         {"completed 1", "started 1"}, {"mp3 12 1"}},
        {"cancelled, then completed as the program sends it",
         {"u1 started c1 mp3", "u1 cancelled c1", "u1 completed c1 3"},
         {"cancelled 1", "started 1"}, {}},
        {"EC9 and no completion",
         {"u1 started c1 mp3", "u1 failed EC9"}, {"failed 1", "started 1"}, {}},
        {"EC2 fails no job: it comes before any starts",
         {"u1 started c1 mp3", "u1 failed EC2", "u1 completed c1 5"},
         {"completed 1", "failed 1", "started 1"}, {"mp3 5 1"}},
        {"EC1 is no conversion's",
         {"u1 started c1 mp3", "u1 failed EC1", "u1 completed c1 5"},
         {"completed 1", "started 1"}, {"mp3 5 1"}},
        {"the failure is the job started last",
         {"u1 started c1 mp3", "u1 started c2 flac", "u1 failed EC6", "u1 completed c2 9",
          "u1 completed c1 4"},
         {"completed 1", "failed 1", "started 2"}, {"mp3 4 1"}},
        {"a job started without an ID is the one that failed",
         {"u1 started c1 mp3", "u1 started - flac", "u1 failed EC4", "u1 completed c1 4"},
         {"completed 1", "failed 1", "started 2"}, {"mp3 4 1"}},
        {"another user's failure",
         {"u1 started c1 mp3", "u2 failed EC4", "u1 completed c1 8"},
         {"completed 1", "failed 1", "started 1"}, {"mp3 8 1"}},
        {"another user's job of the same ID",
         {"u1 started c1 mp3", "u2 started c1 ogg", "u1 failed EC5", "u2 completed c1 6",
          "u1 completed c1 8"},
         {"completed 1", "failed 1", "started 2"}, {"ogg 6 1"}},
        {"a failure ends the job: the next one completes",
         {"u1 started c1 mp3", "u1 failed EC4", "u1 completed c1 2", "u1 started c2 mp3",
          "u1 completed c2 7"},
         {"completed 1", "failed 1", "started 2"}, {"mp3 7 1"}},
    };
    // Programs before EC9 send ConversionCompleted after each of these.
    for (int code = 3; code <= 9; ++code) {
        cases.append({QStringLiteral("EC%1, then completed").arg(code),
                      {"u1 started c1 mp3", QStringLiteral("u1 failed EC%1").arg(code),
                       "u1 completed c1 30"},
                      {"failed 1", "started 1"}, {}});
    }
    for (const QString &backend : backendNames()) {
        // In one batch the store has to follow a job through events it is only just writing; with
        // a batch each it has to find the job again from what earlier appends saved. Both ways
        // must give the same result.
        for (const bool batchEach : {false, true}) {
            for (const Case &c : cases) {
                QTest::addRow("%s, %s: %s", qPrintable(backend),
                              batchEach ? "a batch each" : "one batch", qPrintable(c.name))
                    << backend << batchEach << c.steps << c.outcomes << c.durations;
            }
        }
    }
}

void tst_Store::jobOutcomes()
{
    QFETCH(QString, backend);
    QFETCH(bool, batchEach);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, outcomes);
    QFETCH(QStringList, durations);
    const QString database = freshDatabase(backend);
    QVERIFY2(!database.isEmpty(), qPrintable(m_error));
    QString error;
    std::unique_ptr<Store> store = Store::open(database, &error);
    QVERIFY2(store, qPrintable(error));

    std::vector<Event> events;
    // One millisecond apart keeps the steps in order and all on the same day.
    for (int i = 0; i < steps.size(); ++i)
        events.push_back(jobStep(steps[i], day1 + i));
    if (batchEach) {
        for (const Event &event : events) {
            const StoreResult result = store->append({event});
            QVERIFY2(result.ok(), qPrintable(statusName(result)));
        }
    } else {
        const StoreResult result = store->append(events);
        QVERIFY2(result.ok(), qPrintable(statusName(result)));
    }

    const QDate d1(2025, 12, 11);
    QStringList counted;
    const std::vector<DailyCount> counts = store->dailyCounts(d1, d1, {}).value();
    // The steps also raise Event and ErrorCode rows; those are covered by rollUps() and left out
    // here.
    for (const DailyCount &c : counts) {
        if (c.metric == QLatin1String("ConversionOutcome"))
            counted << QStringLiteral("%1 %2").arg(c.key).arg(c.count);
    }
    counted.sort();
    QCOMPARE(counted, outcomes);
    QStringList timed;
    const std::vector<DurationBucket> buckets = store->durations(d1, d1, {}).value();
    for (const DurationBucket &b : buckets)
        timed << QStringLiteral("%1 %2 %3").arg(b.format).arg(b.seconds).arg(b.count);
    timed.sort();
    QCOMPARE(timed, durations);
    // The events themselves are kept as they came, the completion of a failed job too.
    QList<QByteArray> expected;
    for (const Event &event : events)
        expected << stored(event);
    QCOMPARE(allEvents(store.get()), expected);
}

void tst_Store::announcements()
{
    QFETCH(QString, backend);
    const QString database = freshDatabase(backend);
    QVERIFY2(!database.isEmpty(), qPrintable(m_error));
    QString error;
    std::unique_ptr<Store> store = Store::open(database, &error);
    QVERIFY2(store, qPrintable(error));
    QVERIFY(store->announcements().value().empty());

    auto make = [](qint32 app, std::optional<qint32> brand, const QString &version,
                   bool required) {
        Announcement a;
        a.appId = app;
        a.brandId = brand;
        a.version = version;
        a.message = QString::fromUtf8("Version %1 is out — «neu» '); DROP TABLE x;--")
                        .arg(version);
        a.url = "https://example.org/download?v=" + version + "&a=1";
        a.required = required;
        // The time depends on the length of the version: "2.0" gives day1 + 3 and "2.2.10" gives
        // day1 + 6. The replacement below thus has to bring its own time along with its text.
        a.updatedAtMs = day1 + version.size();
        return a;
    };
    // Writes every member into the row, so a single one that a backend loses or mixes up shows. A
    // missing brand becomes "all" and can't be confused with a brand number.
    auto describe = [](const std::vector<Announcement> &list) {
        QStringList rows;
        for (const Announcement &a : list)
            rows << QStringLiteral("%1/%2 %3 %4 %5 %6 %7")
                        .arg(a.appId)
                        .arg(a.brandId ? QString::number(*a.brandId) : QStringLiteral("all"))
                        .arg(a.version, a.message, a.url)
                        .arg(a.required)
                        .arg(a.updatedAtMs);
        rows.sort();
        return rows;
    };

    // Application 7 has one announcement without a brand, one for brand -3 and one for brand 0.
    // They must stay three: a store that saved a missing brand as 0 would let one overwrite the
    // other.
    const Announcement everyBrand = make(7, std::nullopt, "2.0", false);
    const Announcement brandMinus3 = make(7, -3, "2.1", true);
    const Announcement brand0 = make(7, 0, "2.0.1", false);
    const Announcement otherApp = make(9, std::nullopt, "1.0", false);
    for (const Announcement &a : {everyBrand, brandMinus3, brand0, otherApp})
        QVERIFY(store->announce(a).ok());
    QCOMPARE(describe(store->announcements().value()),
             describe({everyBrand, brandMinus3, brand0, otherApp}));

    // The same application and brand: replaced, not added.
    const Announcement newer = make(7, std::nullopt, "2.2.10", true);
    QVERIFY(store->announce(newer).ok());
    QCOMPARE(describe(store->announcements().value()),
             describe({newer, brandMinus3, brand0, otherApp}));

    // withdraw() tells whether there was something to remove: true the first time, false on
    // repeating it and false for application 8, which never had an announcement.
    QVERIFY(store->withdraw(7, -3));
    QVERIFY(!store->withdraw(7, -3));
    QVERIFY(!store->withdraw(8, std::nullopt));
    QVERIFY(store->withdraw(9, std::nullopt));
    QCOMPARE(describe(store->announcements().value()), describe({newer, brand0}));
}

void tst_Store::accountsAndSessions()
{
    QFETCH(QString, backend);
    const QString database = freshDatabase(backend);
    QVERIFY2(!database.isEmpty(), qPrintable(m_error));
    QString error;
    std::unique_ptr<Store> store = Store::open(database, &error);
    QVERIFY2(store, qPrintable(error));

    QVERIFY(!store->passwordHash("admin"));
    QVERIFY(store->setAccount("admin", "$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA").ok());
    // Not a complete Argon2 string, and it still has to come back as given: the store keeps hashes
    // as opaque bytes and leaves their format to its callers.
    QVERIFY(store->setAccount(QString::fromUtf8("zoë"), "$argon2id$second").ok());
    QVERIFY(store->setAccount("admin", "$argon2id$replaced").ok());
    QCOMPARE(store->passwordHash("admin").value_or("none"), QByteArray("$argon2id$replaced"));
    QCOMPARE(store->passwordHash(QString::fromUtf8("zoë")).value_or("none"),
             QByteArray("$argon2id$second"));
    // Account names are matched exactly, upper and lower case apart.
    QVERIFY(!store->passwordHash("Admin"));

    // All 256 byte values, a zero at the very start. A backend that handled the key as text would
    // cut it short or refuse it.
    QByteArray tokenHash;
    for (int i = 0; i < 256; ++i)
        tokenHash.append(char(i));
    // Taken from the real clock, unlike the fixed days above, so that the sessions lie an hour
    // ahead of expiry whenever the test runs.
    const qint64 later = QDateTime::currentMSecsSinceEpoch() + hour;
    // The length 6 is given because the bytes hold a NUL; without it the QByteArray would end
    // after "csrf".
    QVERIFY(store->addSession(tokenHash, "admin", QByteArray("csrf\0\xff", 6), later).ok());
    QVERIFY(store->addSession("other", QString::fromUtf8("zoë"), "t2", later + 1).ok());
    std::optional<Store::Session> session = store->session(tokenHash);
    QVERIFY(session);
    QCOMPARE(session->account, QStringLiteral("admin"));
    QCOMPARE(session->csrfToken, QByteArray("csrf\0\xff", 6));
    QCOMPARE(session->expiresAtMs, later);
    // A key that is the same but for its last byte finds nothing, so lookups go by the whole key
    // and not by a prefix.
    QVERIFY(!store->session(tokenHash.left(255)));

    store->removeSession(tokenHash);
    QVERIFY(!store->session(tokenHash));
    // value_or() turns a session that went missing into one with an empty account, so the
    // comparison fails with a message instead of reading an empty optional.
    QCOMPARE(store->session("other").value_or(Store::Session()).account,
             QString::fromUtf8("zoë"));
}

void tst_Store::forgetAndRetention()
{
    QFETCH(QString, backend);
    const QString database = freshDatabase(backend);
    QVERIFY2(!database.isEmpty(), qPrintable(m_error));
    QString error;
    std::unique_ptr<Store> store = Store::open(database, &error);
    QVERIFY2(store, qPrintable(error));

    const Event started = makeEvent("ConversionStarted", "u1", day1,
                                {{"ConversionID", "c1"}, {"FormatToConvertTo", "mp3"}});
    const Event u2Old = makeEvent("AppOpened", "u2", day1);
    const Event u2New = makeEvent("AppClosed", "u2", day1 + hour);
    QVERIFY(store->append({started, makeEvent("AppOpened", "u1", day1), u2Old}).ok());
    QVERIFY(store->append({makeEvent("AppClosed", "u1", day1 + hour), u2New}).ok());
    const qint64 countedBefore = eventTotal(store.get());

    // Three events of u1 over two batches: the started conversion, AppOpened and AppClosed. The
    // return value counts deleted events, so forgetting again gives 0.
    QCOMPARE(store->forgetUser("u1"), qint64(3));
    QCOMPARE(allEvents(store.get()), QList<QByteArray>({stored(u2Old), stored(u2New)}));
    QCOMPARE(store->forgetUser("u1"), qint64(0));
    // Taken as a plain user ID that nobody has. If the text were run as SQL, the events compared
    // further down would be gone.
    QCOMPARE(store->forgetUser("'; DELETE FROM events;--"), qint64(0));
    // Roll-ups hold nobody's identity and stay.
    QCOMPARE(eventTotal(store.get()), countedBefore);
    // The user's jobs went too: a late failure finds no running job to fail, and a late
    // completion no longer finds its format.
    QVERIFY(store->append({jobStep("u1 failed EC4", day1 + 2 * hour),
                           jobStep("u1 completed c1 4", day1 + 2 * hour)})
                .ok());
    // A single row checks both halves. Had the job still been running, EC4 would have failed it
    // and the completion would give no duration; had only its format survived, the row would say
    // mp3 instead of "?".
    QCOMPARE(durationRows(store->durations(QDate(2025, 12, 11), QDate(2025, 12, 11), {}).value()),
             QStringList({"2025-12-11 7 1.2.3 ? 4 1"}));
    // The two late events were stored under the user again, so they can be forgotten again.
    QCOMPARE(store->forgetUser("u1"), qint64(2));
    const qint64 countedAfterForget = eventTotal(store.get());

    // More old events than one deletion chunk takes.
    const int oldCount = 12345;
    std::vector<Event> old;
    for (int i = 0; i < oldCount; ++i)
        old.push_back(
            makeEvent("AppOpened", QStringLiteral("old-%1").arg(i % 50), day1 - 2 * hour));
    // A job that never ended.
    old.push_back(jobStep("old-0 started c5 mp3", day1 - 2 * hour));
    QVERIFY(store->append(old).ok());
    // Received exactly at the limit used below. deleteEventsBefore() has to leave it alone, along
    // with the AppClosed of u2 from the same millisecond.
    const Event edge = makeEvent("AppOpened", "u3", day1 + hour);
    QVERIFY(store->append({edge}).ok());

    // The old events and the AppOpened of u2 from day1: 12346 + 1 = 12347. The number has to cover
    // all chunks together, not just the last one.
    QCOMPARE(store->deleteEventsBefore(day1 + hour), qint64(old.size() + 1));
    QCOMPARE(allEvents(store.get()), QList<QByteArray>({stored(u2New), stored(edge)}));
    QCOMPARE(store->deleteEventsBefore(day1 + hour), qint64(0));
    // Retention removes events but not their counts. Before this step the roll-ups held 7 events;
    // 12346 old ones and the one at the limit make 12354.
    QCOMPARE(eventTotal(store.get()), countedAfterForget + qint64(old.size()) + 1);
    // Its job went with the events, running or not: a failure now fails nothing of the user's.
    QVERIFY(store->append({jobStep("old-0 failed EC4", day1 + 2 * hour),
                           jobStep("old-0 completed c5 5", day1 + 2 * hour)})
                .ok());
    QCOMPARE(durationRows(store->durations(QDate(2025, 12, 11), QDate(2025, 12, 11), {}).value()),
             QStringList({"2025-12-11 7 1.2.3 ? 4 1", "2025-12-11 7 1.2.3 ? 5 1"}));
}

void tst_Store::schemaVersions()
{
    QFETCH(QString, backend);
    const QString database = freshDatabase(backend);
    QVERIFY2(!database.isEmpty(), qPrintable(m_error));
    QString error;
    // Each backend numbers its schema by itself, so the expected version depends on which one is
    // tested.
    const int current = backend == QLatin1String("sqlite") ? SqliteStore::schemaVersion()
                                                           : PostgresStore::schemaVersion();
    {
        std::unique_ptr<Store> store = Store::open(database, &error);
        QVERIFY2(store, qPrintable(error));
        QVERIFY(store->append({makeEvent("AppOpened", "u1", day1)}).ok());
    }
    QCOMPARE(rawQuery(backend, database, "SELECT max(version) FROM schema_version"),
             QString::number(current));
    // Opening again leaves the schema and the data as they are.
    {
        std::unique_ptr<Store> store = Store::open(database, &error);
        QVERIFY2(store, qPrintable(error));
        QCOMPARE(allEvents(store.get()).size(), 1);
    }
    QCOMPARE(rawQuery(backend, database, "SELECT count(*) FROM schema_version"), "1");

    // A database that version 1 left, a job of it under way, is brought up to date with its
    // rows: the job keeps its format and is no failed one.
    {
        std::unique_ptr<Store> store = Store::open(database, &error);
        QVERIFY2(store, qPrintable(error));
        QVERIFY(store->append({jobStep("u1 started c1 mp3", day1)}).ok());
    }
    // Takes back by hand what later versions added, then sets the number to 1 so that the next
    // open runs the upgrade. These statements report no error here; the upgrade and the checks
    // after it depend on their having worked. When a new schema version adds something, it has to
    // be undone here as well.
    rawQuery(backend, database, "DROP TABLE running_conversions");
    rawQuery(backend, database, "ALTER TABLE conversions DROP COLUMN failed");
    rawQuery(backend, database, "UPDATE schema_version SET version = 1");
    // The job started before the downgrade is still there, so the upgrade below has a row to carry
    // over.
    QCOMPARE(rawQuery(backend, database, "SELECT count(*) FROM conversions"), "1");
    {
        std::unique_ptr<Store> store = Store::open(database, &error);
        QVERIFY2(store, qPrintable(error));
        // The job c1 from before the upgrade completes as mp3 with 4 seconds. The job c2 is
        // started, failed and then completed, which needs the table and the column the upgrade
        // brought back, so its 6 seconds don't count.
        QVERIFY(store->append({jobStep("u1 completed c1 4", day1 + 1),
                               jobStep("u1 started c2 mp3", day1 + 2),
                               jobStep("u1 failed EC4", day1 + 3),
                               jobStep("u1 completed c2 6", day1 + 4)})
                    .ok());
        QCOMPARE(durationRows(store->durations(QDate(2025, 12, 11), QDate(2025, 12, 11), {})
                                  .value()),
                 QStringList({"2025-12-11 7 1.2.3 mp3 4 1"}));
        // The AppOpened, the start of c1 and the four steps above.
        QCOMPARE(allEvents(store.get()).size(), 6);
    }
    QCOMPARE(rawQuery(backend, database, "SELECT max(version) FROM schema_version"),
             QString::number(current));

    // A database a newer collector upgraded is not touched by this one.
    rawQuery(backend, database,
             "UPDATE schema_version SET version = " + QByteArray::number(current + 1));
    // The same string served the earlier opens; cleared, it can only hold what this one reports.
    error.clear();
    QVERIFY(!Store::open(database, &error));
    QVERIFY2(error.contains(QLatin1String("newer")), qPrintable(error));
    // The refused open has to leave the number alone too, or the newer collector would take its
    // own database for an older one.
    QCOMPARE(rawQuery(backend, database, "SELECT max(version) FROM schema_version"),
             QString::number(current + 1));
}

void tst_Store::concurrentOpen()
{
    QFETCH(QString, backend);
    const QString database = freshDatabase(backend);
    QVERIFY2(!database.isEmpty(), qPrintable(m_error));
    // Collectors started together on an empty database: one creates the schema, the others
    // wait and find it done.
    const int collectors = 4;
    // One slot per thread, so they can write without a lock. The checks wait until all have
    // joined: a failed QVERIFY2 in a lambda would leave just the lambda, and one before the joins
    // would destroy running threads.
    QString errors[collectors];
    std::vector<std::thread> threads;
    for (int i = 0; i < collectors; ++i)
        threads.emplace_back([&, i] {
            std::unique_ptr<Store> store = Store::open(database, &errors[i]);
            if (store && !store->append({makeEvent("AppOpened", "u1", day1)}).ok())
                errors[i] = QStringLiteral("append failed");
        });
    for (std::thread &thread : threads)
        thread.join();
    for (const QString &error : errors)
        QVERIFY2(error.isEmpty(), qPrintable(error));
    // One version row means the schema was set up once; four events mean that each collector could
    // also write after its open.
    QCOMPARE(rawQuery(backend, database, "SELECT count(*) FROM schema_version"), "1");
    QCOMPARE(rawQuery(backend, database, "SELECT count(*) FROM events"),
             QString::number(collectors));
}

// Places that can't be opened, with a piece of text the message must contain so that whoever reads
// it can tell what was wrong. None of them needs a running server: the socket folder doesn't exist
// and the last URI lacks its closing bracket. "/proc/self/status" is there on Linux and can be
// read, but holds no database.
void tst_Store::openErrors_data()
{
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("mentioned");
    QTest::newRow("unknown kind") << "mysql://localhost/x" << "unknown database";
    QTest::newRow("no file") << "sqlite:" << "SQLite";
    QTest::newRow("missing folder") << "sqlite:/nonexistent-kelvane/x.sqlite"
                                    << "/nonexistent-kelvane/x.sqlite";
    QTest::newRow("not a database") << "sqlite:/proc/self/status" << "status";
    QTest::newRow("no server") << "postgresql:///x?host=/nonexistent-kelvane"
                               << "PostgreSQL";
    QTest::newRow("bad uri") << "postgres://[::1" << "PostgreSQL";
}

void tst_Store::openErrors()
{
    QFETCH(QString, database);
    QFETCH(QString, mentioned);
    QString error;
    QVERIFY(!Store::open(database, &error));
    QVERIFY2(error.contains(mentioned), qPrintable(error));
}

// Two connections append to the same database at once, each from its own thread. Exact totals at
// the end catch both kinds of error: a count lost when two writers raise the same roll-up row, and
// a batch stored twice because a Busy append had left something behind.
void tst_Store::concurrentWriters()
{
    QFETCH(QString, backend);
    const QString database = freshDatabase(backend);
    QVERIFY2(!database.isEmpty(), qPrintable(m_error));
    const int batches = 40, perBatch = 100;
    QString errors[2];
    auto write = [&](int writer) {
        QString error;
        std::unique_ptr<Store> store = Store::open(database, &error);
        if (!store) {
            errors[writer] = error;
            return;
        }
        for (int b = 0; b < batches; ++b) {
            std::vector<Event> batch;
            // Odd numbers give AppOpened and even ones AppClosed, 50 of each per batch. Both
            // writers hit the same roll-up rows, as day, application and version are equal; only
            // the user IDs differ.
            for (int i = 0; i < perBatch; ++i)
                batch.push_back(makeEvent(i % 2 ? "AppOpened" : "AppClosed",
                                      QStringLiteral("w%1-%2").arg(writer).arg(i), day1));
            // A writer that finds the database busy tries again, as the collector does.
            StoreResult result;
            // Only Busy is worth another try; success and other errors leave the loop. If the
            // twentieth attempt is still Busy, the check below reports it as an error.
            for (int attempt = 0; attempt < 20; ++attempt) {
                result = store->append(batch);
                if (result.status != StoreResult::Busy)
                    break;
            }
            if (!result.ok()) {
                errors[writer] = statusName(result);
                return;
            }
        }
    };
    std::thread first(write, 0), second(write, 1);
    first.join();
    second.join();
    QVERIFY2(errors[0].isEmpty(), qPrintable(errors[0]));
    QVERIFY2(errors[1].isEmpty(), qPrintable(errors[1]));

    QString error;
    std::unique_ptr<Store> store = Store::open(database, &error);
    QVERIFY2(store, qPrintable(error));
    QCOMPARE(allEvents(store.get()).size(), 2 * batches * perBatch);
    // 2 writers with 40 batches of 50 give 4000 for each method. OSVersion is 4000 and not 8000
    // because AppClosed doesn't raise it.
    QCOMPARE(countRows(store->dailyCounts(QDate(2025, 12, 11), QDate(2025, 12, 11), {}).value()),
             QStringList({"2025-12-11 7 1.2.3 Event AppClosed 4000",
                          "2025-12-11 7 1.2.3 Event AppOpened 4000",
                          "2025-12-11 7 1.2.3 OSVersion Debian 12 4000"}));
}

// Two collectors started together on a new database file both come up: SQLite answers one of
// the two requests for the write-ahead log "database is locked" at once, without waiting.
void tst_Store::sqliteOpenedTwiceAtOnce()
{
    // Whether the two opens really collide depends on timing, so it is tried 20 times. Each round
    // needs a new file, because a database already switched to the write-ahead log stays that way
    // and wouldn't ask for it again.
    for (int round = 0; round < 20; ++round) {
        const QString database = freshDatabase(QStringLiteral("sqlite"));
        QString errors[2];
        std::unique_ptr<Store> stores[2];
        std::atomic<int> waiting{2};
        auto open = [&](int which) {
            // Both ask at the same moment.
            --waiting;
            // Spins instead of sleeping, so both threads leave the loop almost together once the
            // second has counted down to 0.
            while (waiting.load() > 0) {
            }
            stores[which] = Store::open(database, &errors[which]);
        };
        std::thread first(open, 0), second(open, 1);
        // Both threads are joined before anything is checked, since QVERIFY2 returns from the test
        // and destroying a thread that hasn't been joined ends the program.
        first.join();
        second.join();
        QVERIFY2(stores[0], qPrintable(QStringLiteral("round %1: %2").arg(round).arg(errors[0])));
        QVERIFY2(stores[1], qPrintable(QStringLiteral("round %1: %2").arg(round).arg(errors[1])));
    }
}

void tst_Store::sqliteFullStoresNothing()
{
    const QString database = freshDatabase(QStringLiteral("sqlite"));
    QString error;
    // Opened by its own class and not through Store::open(), because the page limit isn't part of
    // the common interface. This open() takes the bare path, hence the prefix is cut off.
    std::unique_ptr<SqliteStore> store = SqliteStore::open(database.mid(7), &error);
    QVERIFY2(store, qPrintable(error));
    const Event first = makeEvent("AppOpened", "u1", day1);
    QVERIFY(store->append({first}).ok());

    // No room beyond the pages the file has now.
    store->setMaxPageCount(1);
    std::vector<Event> batch;
    // 500 events with 500 characters each come to at least 250000 bytes, far more than the free
    // space in the pages of a new database. They lie on day2, so anything left of them shows apart
    // from the first event on day1.
    for (int i = 0; i < 500; ++i)
        batch.push_back(makeEvent("AppFailed", "u2", day2,
                              {{"ErrorCode", "EC2"}, {"DebugInfo", QString(500, 'd')}}));
    const StoreResult result = store->append(batch);
    QCOMPARE(result.status, StoreResult::Full);
    QVERIFY(!result.reason.isEmpty());

    QCOMPARE(allEvents(store.get()), QList<QByteArray>({stored(first)}));
    QVERIFY(store->dailyCounts(QDate(2025, 12, 12), QDate(2025, 12, 12), {}).value().empty());
    // The connection stays usable once there is room again.
    store->setMaxPageCount(1 << 30);
    QVERIFY(store->append(batch).ok());
    // The first event and the 500 of the repeated batch, with nothing left over from the attempt
    // that failed.
    QCOMPARE(allEvents(store.get()).size(), 501);
}

void tst_Store::sqliteBusyStoresNothing()
{
    const QString database = freshDatabase(QStringLiteral("sqlite"));
    QString error;
    std::unique_ptr<SqliteStore> store = SqliteStore::open(database.mid(7), &error);
    QVERIFY2(store, qPrintable(error));
    // Without a short limit the append below would wait out the normal time, as the lock is held
    // by this same thread and can't be released meanwhile.
    store->setBusyTimeout(100);

    sqlite3 *other = nullptr;
    QCOMPARE(sqlite3_open(database.mid(7).toUtf8().constData(), &other), SQLITE_OK);
    // Takes the write lock from a second connection and keeps it open over the append, so the
    // store is certain to find the database locked.
    QCOMPARE(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    const StoreResult result = store->append({makeEvent("AppOpened", "u1", day1)});
    QCOMPARE(result.status, StoreResult::Busy);
    QVERIFY(!result.reason.isEmpty());
    // Nothing was changed in this transaction; committing it just gives the lock back for the
    // append further down.
    QCOMPARE(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);

    QVERIFY(allEvents(store.get()).isEmpty());
    QVERIFY(eventTotal(store.get()) == 0);
    QVERIFY(store->append({makeEvent("AppOpened", "u1", day1)}).ok());
    QCOMPARE(allEvents(store.get()).size(), 1);
}

void tst_Store::postgresUnavailableStoresNothing()
{
    const QString database = freshDatabase(QStringLiteral("postgresql"));
    QVERIFY2(!database.isEmpty(), qPrintable(m_error));
    QString error;
    std::unique_ptr<Store> store = Store::open(database, &error);
    QVERIFY2(store, qPrintable(error));
    const Event first = makeEvent("AppOpened", "u1", day1);
    QVERIFY(store->append({first}).ok());

    // Stops the server all PostgreSQL tests share while the store holds a live connection. It has
    // to be running again before the store can be used further down.
    m_postgres->stop();
    const StoreResult result = store->append({makeEvent("AppClosed", "u1", day1)});
    QCOMPARE(result.status, StoreResult::Unavailable);
    QVERIFY(!result.reason.isEmpty());
    // Still down: still unavailable, and no crash on the dead connection.
    QCOMPARE(store->append({makeEvent("AppClosed", "u1", day1)}).status, StoreResult::Unavailable);
    QCOMPARE(store->forEachEvent([](const QByteArray &) {}).status, StoreResult::Unavailable);
    // Reads say that they failed rather than answer empty lists, and the dashboard's memory of
    // settled days keeps none of the days it could not read.
    QVERIFY(!store->announcements());
    QVERIFY(!store->dailyCounts(QDate(2025, 12, 11), QDate(2025, 12, 12), {}));
    QVERIFY(!store->durations(QDate(2025, 12, 11), QDate(2025, 12, 12), {}));
    // Seen from 31 January 2026 all of December is past, so these are days the cache may keep. The
    // same cache object is used again after the restart: had it remembered the failed days as
    // empty, the second read would find 0 events instead of 1.
    RollUpCache settledDays;
    const QDate today(2026, 1, 31);
    QVERIFY(!settledDays.read(*store, QDate(2025, 12, 1), QDate(2025, 12, 31), today));

    QVERIFY2(m_postgres->start(&m_error), qPrintable(m_error));
    // The next call connects again.
    const std::optional<RollUpCache::Rows> rows =
        settledDays.read(*store, QDate(2025, 12, 1), QDate(2025, 12, 31), today);
    QVERIFY(rows);
    qint64 eventsRead = 0;
    for (const std::vector<DailyCount> *part : rows->parts().counts) {
        for (const DailyCount &c : *part)
            eventsRead += c.metric == QLatin1String("Event") ? c.count : 0;
    }
    QCOMPARE(eventsRead, qint64(1));
    // The two appends made while the server was down must not turn up later, neither as events nor
    // in the counts.
    QCOMPARE(allEvents(store.get()), QList<QByteArray>({stored(first)}));
    QCOMPARE(eventTotal(store.get()), qint64(1));
    QVERIFY(store->append({makeEvent("AppClosed", "u1", day1)}).ok());
    QCOMPARE(allEvents(store.get()).size(), 2);
}

void tst_Store::postgresFailedBatchStoresNothing()
{
    const QString database = freshDatabase(QStringLiteral("postgresql"));
    QVERIFY2(!database.isEmpty(), qPrintable(m_error));
    QString error;
    std::unique_ptr<Store> store = Store::open(database, &error);
    QVERIFY2(store, qPrintable(error));
    const Event first = makeEvent("AppOpened", "u1", day1);
    QVERIFY(store->append({first}).ok());

    // PostgreSQL text cannot hold NUL: the events go in, then the roll-up write fails.
    const StoreResult result = store->append(
        {makeEvent("AppOpened", "u2", day2),
         makeEvent("NewUser", "u2", day2, {{"OSLocale", QString::fromUtf8("de\0DE", 5)}})});
    QCOMPARE(result.status, StoreResult::Failed);
    QVERIFY(!result.reason.isEmpty());
    QCOMPARE(allEvents(store.get()), QList<QByteArray>({stored(first)}));
    QCOMPARE(eventTotal(store.get()), qint64(1));
    // After an error PostgreSQL refuses further statements until the transaction is rolled back,
    // so this append only works if the store has done that.
    QVERIFY(store->append({makeEvent("AppClosed", "u1", day1)}).ok());
}

// Reports the speed without setting a limit, since that depends on the machine. What can fail is
// an append that doesn't succeed or a wrong number of events.
void tst_Store::appendThroughput()
{
    QFETCH(QString, backend);
    const QString database = freshDatabase(backend);
    QVERIFY2(!database.isEmpty(), qPrintable(m_error));
    QString error;
    std::unique_ptr<Store> store = Store::open(database, &error);
    QVERIFY2(store, qPrintable(error));

    const int batches = 40, perBatch = 500;
    // All events are built before the clock starts, so only the appends are timed. Each batch has
    // 500 users with a conversion ID of its own, which makes 20000 separate jobs, none of them
    // ever ended.
    std::vector<std::vector<Event>> all(batches);
    for (int b = 0; b < batches; ++b)
        for (int i = 0; i < perBatch; ++i)
            all[b].push_back(makeEvent("ConversionStarted", QStringLiteral("u%1").arg(i), day1,
                                   {{"ConversionID", QStringLiteral("c%1").arg(b)},
                                    {"FormatToConvertTo", "mp3"},
                                    {"FileExtension", "wav"},
                                    {"FileSize", "12345678"},
                                    {"FFMPEGArguments", "-i in.wav -b:a 192k out.mp3"}}));
    QElapsedTimer timer;
    timer.start();
    for (const std::vector<Event> &batch : all) {
        const StoreResult result = store->append(batch);
        QVERIFY2(result.ok(), qPrintable(statusName(result)));
    }
    // At least 1, as the value is a divisor below. 20000 events in 800 ms, for instance, are
    // reported as 25000 events/s.
    const qint64 ms = qMax<qint64>(1, timer.elapsed());
    qInfo("%s: %d events in batches of %d: %lld ms, %lld events/s", qPrintable(backend),
          batches * perBatch, perBatch, ms, qint64(batches) * perBatch * 1000 / ms);
    QCOMPARE(allEvents(store.get()).size(), batches * perBatch);
}

// Runs with a QCoreApplication, so the tests need no display. The include that follows brings in
// the meta-object code, which is needed here because the Q_OBJECT class is defined in a source
// file and not in a header.
QTEST_GUILESS_MAIN(tst_Store)

#include "tst_store.moc"
