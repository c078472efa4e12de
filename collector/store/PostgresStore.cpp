// The store's operations in SQL; keeping the connection usable is PostgresConnection's.
#include "PostgresStore.h"

#include "PostgresConnection.h"
#include "RollUp.h"

#include <QDateTime>
#include <QJsonDocument>

#include <libpq-fe.h>

namespace {

using Param = PostgresConnection::Param;

// A null QString turns into an empty string, not SQL NULL; NULL takes an empty Param.
Param text(const QString &value)
{
    return value.toUtf8();
}

// Decimal text, which the server converts to the type of the column or cast it meets.
Param number(qint64 value)
{
    return QByteArray::number(value);
}

// The same letters in which PostgreSQL prints a boolean, and which isTrue() looks for.
Param boolean(bool value)
{
    return QByteArray(value ? "t" : "f");
}

// A PostgreSQL array literal: each element quoted, with its quotes and backslashes escaped, so
// that batches travel as a few array parameters instead of one statement per row.
class ArrayParam
{
public:
    // Adding a"b and then an empty Param leaves {"a\"b",NULL in m_text. Quoting every value keeps
    // commas, braces and empty strings intact, and keeps the word NULL as a value apart from the
    // unquoted NULL.
    void add(const Param &value)
    {
        m_text += m_text.isEmpty() ? "{" : ",";
        if (!value) {
            m_text += "NULL";
            return;
        }
        m_text += '"';
        // Going byte by byte cannot split a character: in UTF-8 the bytes of a multi-byte
        // character are all above the ASCII range, so none equals a quote or a backslash.
        for (char c : *value) {
            if (c == '"' || c == '\\')
                m_text += '\\';
            m_text += c;
        }
        m_text += '"';
    }
    // Adds the closing brace to a copy, as m_text stays open for more elements. Without any
    // element it gives {}, a valid array that unnests to no rows.
    Param param() const { return m_text.isEmpty() ? QByteArray("{}") : m_text + "}"; }

private:
    QByteArray m_text;
};

// Copies the field, so the string outlives PQclear. SQL NULL comes out as an empty string; where
// the difference matters, ask PQgetisnull first.
QString value(PGresult *result, int row, int column)
{
    return QString::fromUtf8(PQgetvalue(result, row, column),
                             PQgetlength(result, row, column));
}

// The queries pass their days through to_char as YYYY-MM-DD, so the text does not depend on the
// server's DateStyle setting.
QDate day(PGresult *result, int row, int column)
{
    return RollUp::parseDay(PQgetvalue(result, row, column), PQgetlength(result, row, column));
}

// Every row of a query's answer, which it frees; nothing when the query failed.
template<typename Row, typename ReadRow>
std::optional<std::vector<Row>> rows(PGresult *answer, ReadRow readRow)
{
    // Starts out as "failed". The emplace below turns it into an empty list, so callers can tell a
    // query without rows from one that went wrong.
    std::optional<std::vector<Row>> list;
    if (PQresultStatus(answer) == PGRES_TUPLES_OK) {
        list.emplace();
        list->reserve(size_t(PQntuples(answer)));
        // readRow must copy what it needs, since the answer is freed right after the loop.
        for (int row = 0; row < PQntuples(answer); ++row)
            list->push_back(readRow(answer, row));
    }
    PQclear(answer);
    return list;
}

// SQL NULL reads as an empty string, whose first character is the ending zero, and so counts as
// false.
bool isTrue(PGresult *result, int row, int column)
{
    return PQgetvalue(result, row, column)[0] == 't';
}

} // namespace

int PostgresStore::schemaVersion()
{
    return PostgresConnection::schemaVersion();
}

PostgresStore::PostgresStore(std::unique_ptr<PostgresConnection> connection)
    : m_db(std::move(connection))
{
}

PostgresStore::~PostgresStore() = default;

// On failure the error text is the one PostgresConnection::open wrote.
std::unique_ptr<PostgresStore> PostgresStore::open(const QString &conninfo, QString *error)
{
    std::unique_ptr<PostgresConnection> connection = PostgresConnection::open(conninfo, error);
    if (!connection)
        return nullptr;
    return std::unique_ptr<PostgresStore>(new PostgresStore(std::move(connection)));
}

// Stores the batch with everything derived from it in one transaction, so either all of it is kept
// or none. An empty batch returns without touching the server.
StoreResult PostgresStore::append(const std::vector<Event> &events)
{
    StoreResult result;
    if (events.empty() || !m_db->connected(&result))
        return result;
    if (!m_db->command("BEGIN", {}, &result, QStringLiteral("starting the write")))
        return result;
    // writeBatch neither begins nor ends a transaction; it relies on the one opened here.
    result = writeBatch(events);
    if (result.ok())
        m_db->command("COMMIT", {}, &result, QStringLiteral("committing the events"));
    // Covers a failure in writeBatch as well as a failed COMMIT. Without it the connection would
    // stay in the aborted transaction and refuse the next operation's statements.
    if (!result.ok())
        m_db->rollback();
    return result;
}

// Works in a fixed order: store the events, read the saved state of the jobs and users they
// concern, let RollUp work out the changes, then write jobs, running jobs, counts and durations.
// Any failure returns at once and leaves the undoing to append().
StoreResult PostgresStore::writeBatch(const std::vector<Event> &events)
{
    StoreResult result;
    {
        // Eight arrays side by side: element i of each belongs to event i, so every event must add
        // to all of them. A batch of 500 events travels as one statement with eight parameters.
        // The block frees the arrays before the roll-up starts.
        ArrayParam at, method, brand, app, version, user, session, body;
        for (const Event &event : events) {
            at.add(number(event.receivedAtMs));
            method.add(text(event.method));
            brand.add(number(event.brandId));
            app.add(number(event.appId));
            version.add(text(event.appVersion));
            user.add(text(event.userId));
            session.add(text(event.appSessionId));
            body.add(QJsonDocument(event.fields).toJson(QJsonDocument::Compact));
        }
        // WITH ORDINALITY keeps the batch's order in the IDs, which is the export's order.
        if (!m_db->command("INSERT INTO events (received_at_ms, method, brand_id, app_id,"
                           " app_version, user_id, app_session_id, body)"
                           " SELECT a, m, b, p, v, u, s, j FROM unnest($1::bigint[], $2::text[],"
                           " $3::integer[], $4::integer[], $5::text[], $6::text[], $7::text[],"
                           " $8::text[]) WITH ORDINALITY AS t(a, m, b, p, v, u, s, j, n)"
                           " ORDER BY n",
                           {at.param(), method.param(), brand.param(), app.param(), version.param(),
                            user.param(), session.param(), body.param()},
                           &result, QStringLiteral("storing events")))
            return result;
    }

    // The state of the jobs before this batch, read for the keys RollUp names for these events. A
    // job without a row yet gets no entry.
    std::map<RollUp::ConversionKey, RollUp::Conversion> conversions;
    const std::set<RollUp::ConversionKey> keys = RollUp::conversionKeys(events);
    if (!keys.empty()) {
        ArrayParam ids, users;
        // A key is the conversion ID first and the user ID second, the order of the table's
        // primary key.
        for (const RollUp::ConversionKey &key : keys) {
            ids.add(text(key.first));
            users.add(text(key.second));
        }
        // Joined on pairs, because two separate ANY conditions would also match mixed ones: for
        // the keys (1, A) and (2, B) they would bring in (1, B) as well.
        PGresult *answer = m_db->run("SELECT c.conversion_id, c.user_id, c.format, c.cancelled,"
                                     " c.failed FROM conversions c"
                                     " JOIN unnest($1::text[], $2::text[])"
                                     " AS k(i, u) ON c.conversion_id = k.i AND c.user_id = k.u",
                                     {ids.param(), users.param()});
        // error() takes its message out of the answer, so it has to run before PQclear.
        if (PQresultStatus(answer) != PGRES_TUPLES_OK) {
            result = m_db->error(answer, QStringLiteral("reading conversions"));
            PQclear(answer);
            return result;
        }
        for (int row = 0; row < PQntuples(answer); ++row) {
            RollUp::Conversion &job =
                conversions[RollUp::ConversionKey(value(answer, row, 0), value(answer, row, 1))];
            // A NULL format leaves job.format unset instead of making it an empty string, which
            // the merge further down would take for a known format.
            if (!PQgetisnull(answer, row, 2))
                job.format = value(answer, row, 2);
            job.cancelled = isTrue(answer, row, 3);
            job.failed = isTrue(answer, row, 4);
        }
        PQclear(answer);
    }
    // The same for each user's running job. A user without a row gets no entry in the map.
    std::map<QString, RollUp::Running> running;
    const std::set<QString> runningUsers = RollUp::runningKeys(events);
    if (!runningUsers.empty()) {
        ArrayParam users;
        for (const QString &user : runningUsers)
            users.add(text(user));
        PGresult *answer = m_db->run("SELECT user_id, conversion_id FROM running_conversions"
                                     " WHERE user_id = ANY($1::text[])",
                                     {users.param()});
        if (PQresultStatus(answer) != PGRES_TUPLES_OK) {
            result = m_db->error(answer, QStringLiteral("reading running conversions"));
            PQclear(answer);
            return result;
        }
        for (int row = 0; row < PQntuples(answer); ++row)
            running[value(answer, row, 0)].conversionId = value(answer, row, 1);
        PQclear(answer);
    }
    RollUp rollUp;
    // add() receives both maps by pointer, so they must be loaded by now. What follows writes the
    // entries flagged as changed, and the counts and durations gathered in rollUp.
    rollUp.add(events, &conversions, &running);

    // Merged rather than overwritten, as another collector may have written the same job.
    ArrayParam ids, users, formats, cancelled, failed, touched;
    bool anyJob = false;
    // The map is walked in key order, so concurrent writers offer shared jobs in the same order.
    // Jobs that were read but not changed cost no write.
    for (const auto &[key, job] : conversions) {
        if (!job.changed)
            continue;
        anyJob = true;
        ids.add(text(key.first));
        users.add(text(key.second));
        // An unknown format goes in as NULL, which lets coalesce keep the one already stored.
        formats.add(job.format ? text(*job.format) : Param());
        cancelled.add(boolean(job.cancelled));
        failed.add(boolean(job.failed));
        touched.add(number(job.touchedAtMs));
    }
    // The flags can turn true but never back. A stored row with no format and cancelled true,
    // merged with a format and cancelled false, ends with the format and still cancelled. SELECT *
    // ties the order of the arrays to the column list. The keys are unique in the map, which
    // matters because ON CONFLICT DO UPDATE refuses to touch a row twice in one statement.
    if (anyJob
        && !m_db->command("INSERT INTO conversions AS c (conversion_id, user_id, format, cancelled,"
                          " failed, touched_at_ms) SELECT * FROM unnest($1::text[], $2::text[],"
                          " $3::text[], $4::boolean[], $5::boolean[], $6::bigint[])"
                          " ON CONFLICT (conversion_id, user_id)"
                          " DO UPDATE SET format = coalesce(EXCLUDED.format, c.format),"
                          " cancelled = c.cancelled OR EXCLUDED.cancelled,"
                          " failed = c.failed OR EXCLUDED.failed,"
                          " touched_at_ms = greatest(c.touched_at_ms, EXCLUDED.touched_at_ms)",
                          {ids.param(), users.param(), formats.param(), cancelled.param(),
                           failed.param(), touched.param()},
                          &result, QStringLiteral("storing conversions")))
        return result;

    // A user's events come through one connection in order, so the last batch's job wins.
    ArrayParam runningFor, runningIds, runningTouched, endedFor;
    // A changed entry with a conversion ID replaces the user's row; one without an ID means that
    // no job is running and removes it. Each user lands in one of the two lists, so the order of
    // the two statements does not matter.
    bool anyRunning = false, anyEnded = false;
    for (const auto &[user, last] : running) {
        if (!last.changed)
            continue;
        if (last.conversionId) {
            anyRunning = true;
            runningFor.add(text(user));
            runningIds.add(text(*last.conversionId));
            runningTouched.add(number(last.touchedAtMs));
        } else {
            anyEnded = true;
            endedFor.add(text(user));
        }
    }
    if (anyRunning
        && !m_db->command("INSERT INTO running_conversions AS r (user_id, conversion_id,"
                          " touched_at_ms)"
                          " SELECT * FROM unnest($1::text[], $2::text[], $3::bigint[])"
                          " ON CONFLICT (user_id) DO UPDATE SET"
                          " conversion_id = EXCLUDED.conversion_id,"
                          " touched_at_ms = EXCLUDED.touched_at_ms",
                          {runningFor.param(), runningIds.param(), runningTouched.param()},
                          &result, QStringLiteral("storing running conversions")))
        return result;
    // Deleting for a user who has no row is no error, so a job that started and ended within this
    // batch needs no special case.
    if (anyEnded
        && !m_db->command("DELETE FROM running_conversions WHERE user_id = ANY($1::text[])",
                          {endedFor.param()}, &result,
                          QStringLiteral("storing running conversions")))
        return result;

    // Keys go in sorted order, so that concurrent writers lock rows in the same order.
    if (!rollUp.counts.empty()) {
        // The key is day, app, version, metric and name, in the order of the table's primary key.
        // The six arrays stay aligned as the event arrays do.
        ArrayParam days, apps, versions, metrics, names, counts;
        for (const auto &[key, count] : rollUp.counts) {
            days.add(text(std::get<0>(key)));
            apps.add(number(std::get<1>(key)));
            versions.add(text(std::get<2>(key)));
            metrics.add(text(std::get<3>(key)));
            names.add(text(std::get<4>(key)));
            counts.add(number(count));
        }
        // The sum is made by the server on the locked row: a stored 40 and a batch count of 3 give
        // 43, and two collectors adding at once lose nothing. Reading the count first and writing
        // back a total would not hold up to that.
        if (!m_db->command("INSERT INTO daily_counts AS t (day, app_id, app_version, metric, key,"
                           " count) SELECT * FROM unnest($1::date[], $2::integer[], $3::text[],"
                           " $4::text[], $5::text[], $6::bigint[])"
                           " ON CONFLICT (day, app_id, app_version, metric, key)"
                           " DO UPDATE SET count = t.count + EXCLUDED.count",
                           {days.param(), apps.param(), versions.param(), metrics.param(),
                            names.param(), counts.param()},
                           &result, QStringLiteral("storing counts")))
            return result;
    }
    // Each distinct number of seconds has its own row per day, app, version and format. A count of
    // 3 under 12 seconds adds 3 to that row, or creates it with 3.
    if (!rollUp.durations.empty()) {
        ArrayParam days, apps, versions, formats, seconds, counts;
        for (const auto &[key, count] : rollUp.durations) {
            days.add(text(std::get<0>(key)));
            apps.add(number(std::get<1>(key)));
            versions.add(text(std::get<2>(key)));
            formats.add(text(std::get<3>(key)));
            seconds.add(number(std::get<4>(key)));
            counts.add(number(count));
        }
        if (!m_db->command("INSERT INTO durations AS t (day, app_id, app_version, format, seconds,"
                           " count) SELECT * FROM unnest($1::date[], $2::integer[], $3::text[],"
                           " $4::text[], $5::bigint[], $6::bigint[])"
                           " ON CONFLICT (day, app_id, app_version, format, seconds)"
                           " DO UPDATE SET count = t.count + EXCLUDED.count",
                           {days.param(), apps.param(), versions.param(), formats.param(),
                            seconds.param(), counts.param()},
                           &result, QStringLiteral("storing durations")))
            return result;
    }
    // The transaction is still open here; nothing counts as stored until append() commits.
    return result;
}

// Hands over the stored JSON in ID order. A failure can come after some events were visited, so
// the visitor's output is complete only if the result is ok. visit must not use this store: libpq
// drops the rows still to come when another command starts on the connection.
StoreResult PostgresStore::forEachEvent(const std::function<void(const QByteArray &json)> &visit)
{
    StoreResult result;
    if (!m_db->connected(&result))
        return result;
    // Row by row: an export of millions of events never sits in memory as a whole.
    if (!PQsendQueryParams(m_db->handle(), "SELECT body FROM events ORDER BY id", 0, nullptr,
                           nullptr, nullptr, nullptr, 0)) {
        // When sending fails there is no answer to examine, so an empty one is made that carries
        // the connection's message, for error() to classify.
        PGresult *answer = PQmakeEmptyPGresult(m_db->handle(), PGRES_FATAL_ERROR);
        result = m_db->error(answer, QStringLiteral("reading events"));
        PQclear(answer);
        return result;
    }
    // Has to come right after sending and before the first PQgetResult. This mode is also why
    // run() is not used, as that collects the whole answer first.
    PQsetSingleRowMode(m_db->handle());
    // Read until null even after an error, because the connection takes no new command cleanly
    // before its last answer has been fetched.
    while (PGresult *answer = PQgetResult(m_db->handle())) {
        const ExecStatusType status = PQresultStatus(answer);
        // Each row arrives as an answer of its own, followed by one with PGRES_TUPLES_OK and no
        // rows that marks the end. The test of result.ok() keeps the first error when more follow.
        if (status == PGRES_SINGLE_TUPLE)
            visit(QByteArray(PQgetvalue(answer, 0, 0), PQgetlength(answer, 0, 0)));
        else if (status != PGRES_TUPLES_OK && result.ok())
            result = m_db->error(answer, QStringLiteral("reading events"));
        PQclear(answer);
    }
    return result;
}

// Returns the number of events deleted, 0 for a user without any, or -1 when nothing was changed.
// Daily counts and durations stay as they are, since their tables hold no user ID.
qint64 PostgresStore::forgetUser(const QString &userId)
{
    if (!m_db->connected(nullptr) || !m_db->command("BEGIN"))
        return -1;
    PGresult *answer = m_db->run("DELETE FROM events WHERE user_id = $1", {text(userId)});
    // Doubles as the failure mark: it stays at -1 unless the delete went through. PQcmdTuples
    // gives the row count as text owned by the answer, so it is converted before the clear.
    qint64 deleted = -1;
    if (PQresultStatus(answer) == PGRES_COMMAND_OK)
        deleted = QByteArray(PQcmdTuples(answer)).toLongLong();
    PQclear(answer);
    // The chain stops at the first failure, and the rollback then brings back the events deleted
    // above too, so a user is never half forgotten.
    if (deleted < 0 || !m_db->command("DELETE FROM conversions WHERE user_id = $1", {text(userId)})
        || !m_db->command("DELETE FROM running_conversions WHERE user_id = $1", {text(userId)})
        || !m_db->command("COMMIT")) {
        m_db->rollback();
        return -1;
    }
    return deleted;
}

// Deletes what arrived strictly before the time and returns the number of events, or -1 on
// failure. Chunks finished before a failure stay deleted, and a later call carries on from there.
qint64 PostgresStore::deleteEventsBefore(qint64 receivedAtMs)
{
    if (!m_db->connected(nullptr))
        return -1;
    // Chunks in transactions of their own, so that no huge transaction holds the table.
    qint64 deleted = 0;
    // No BEGIN, so each statement commits by itself. With 12000 old events the passes delete 5000,
    // 5000, 2000 and 0, and the pass that finds nothing ends the loop.
    for (;;) {
        PGresult *answer = m_db->run("DELETE FROM events WHERE id IN (SELECT id FROM events"
                                     " WHERE received_at_ms < $1 ORDER BY id LIMIT 5000)",
                                     {number(receivedAtMs)});
        const bool ok = PQresultStatus(answer) == PGRES_COMMAND_OK;
        const qint64 changed = ok ? QByteArray(PQcmdTuples(answer)).toLongLong() : 0;
        PQclear(answer);
        if (!ok)
            return -1;
        deleted += changed;
        if (changed == 0)
            break;
    }
    // Jobs last heard of before the time cannot be completed any more.
    if (!m_db->command("DELETE FROM conversions WHERE touched_at_ms < $1", {number(receivedAtMs)})
        || !m_db->command("DELETE FROM running_conversions WHERE touched_at_ms < $1",
                          {number(receivedAtMs)}))
        return -1;
    // Counts events alone; the conversion rows removed above are not included.
    return deleted;
}

std::optional<std::vector<Announcement>> PostgresStore::announcements()
{
    if (!m_db->connected(nullptr))
        return std::nullopt;
    // True sorts after false, so DESC puts an app's announcement for every brand ahead of those
    // for single brands.
    PGresult *answer = m_db->run("SELECT app_id, every_brand, brand_id, version, message, url,"
                                 " required, updated_at_ms FROM announcements"
                                 " ORDER BY app_id, every_brand DESC, brand_id",
                                 {});
    return rows<Announcement>(answer, [](PGresult *answer, int row) {
        Announcement a;
        a.appId = value(answer, row, 0).toInt();
        // With every_brand set, the stored brand_id is a mere filler, so brandId stays unset. This
        // reverses what announce() writes.
        if (!isTrue(answer, row, 1))
            a.brandId = value(answer, row, 2).toInt();
        a.version = value(answer, row, 3);
        a.message = value(answer, row, 4);
        a.url = value(answer, row, 5);
        a.required = isTrue(answer, row, 6);
        a.updatedAtMs = value(answer, row, 7).toLongLong();
        return a;
    });
}

// Keeps one announcement per app and brand and replaces an earlier one entirely. No brandId is
// stored as every_brand true with brand_id 0, while brand 0 itself is every_brand false with
// brand_id 0, so the two have separate rows. If the server is out of reach, the result is the one
// connected() filled in.
StoreResult PostgresStore::announce(const Announcement &a)
{
    StoreResult result;
    if (m_db->connected(&result))
        m_db->command("INSERT INTO announcements AS t (app_id, every_brand, brand_id, version,"
                      " message, url, required, updated_at_ms)"
                      " VALUES ($1, $2, $3, $4, $5, $6, $7, $8)"
                      " ON CONFLICT (app_id, every_brand, brand_id) DO UPDATE SET"
                      " version = EXCLUDED.version, message = EXCLUDED.message, url = EXCLUDED.url,"
                      " required = EXCLUDED.required, updated_at_ms = EXCLUDED.updated_at_ms",
                      {number(a.appId), boolean(!a.brandId), number(a.brandId.value_or(0)),
                       text(a.version), text(a.message), text(a.url), boolean(a.required),
                       number(a.updatedAtMs)},
                      &result, QStringLiteral("storing the announcement"));
    return result;
}

// Must encode the brand just as announce() does, or the row would not be found. Withdrawing for
// every brand removes that one row and leaves announcements for single brands alone.
bool PostgresStore::withdraw(qint32 appId, std::optional<qint32> brandId)
{
    if (!m_db->connected(nullptr))
        return false;
    PGresult *answer = m_db->run("DELETE FROM announcements"
                                 " WHERE app_id = $1 AND every_brand = $2 AND brand_id = $3",
                                 {number(appId), boolean(!brandId), number(brandId.value_or(0))});
    // False both when there was no such announcement and when the delete failed.
    const bool removed = PQresultStatus(answer) == PGRES_COMMAND_OK
                         && QByteArray(PQcmdTuples(answer)).toLongLong() > 0;
    PQclear(answer);
    return removed;
}

// Both days are included, so the same day twice gives that one day. Returns nothing when the query
// failed and an empty list when no counts exist. An invalid date becomes an empty string, which
// the cast to date refuses, so it ends as a failure.
std::optional<std::vector<DailyCount>> PostgresStore::dailyCounts(const QDate &from,
                                                                  const QDate &to,
                                                                  std::optional<qint32> appId)
{
    if (!m_db->connected(nullptr))
        return std::nullopt;
    // One prepared statement serves both cases: without an app, $3 is true and switches the filter
    // off. $4 must still be bound, and its 0 is then ignored.
    PGresult *answer = m_db->run("SELECT to_char(day, 'YYYY-MM-DD'), app_id, app_version, metric,"
                                 " key, count FROM daily_counts"
                                 " WHERE day >= $1::date AND day <= $2::date"
                                 " AND ($3::boolean OR app_id = $4::integer)"
                                 " ORDER BY day, app_id, app_version, metric, key",
                                 {text(from.toString(Qt::ISODate)), text(to.toString(Qt::ISODate)),
                                  boolean(!appId), number(appId.value_or(0))});
    return rows<DailyCount>(answer, [](PGresult *answer, int row) {
        DailyCount c;
        // The column numbers follow the SELECT list, so a change to one needs the same change to
        // the other.
        c.day = day(answer, row, 0);
        c.appId = value(answer, row, 1).toInt();
        c.appVersion = value(answer, row, 2);
        c.metric = value(answer, row, 3);
        c.key = value(answer, row, 4);
        c.count = value(answer, row, 5).toLongLong();
        return c;
    });
}

// Takes the range and the app filter as dailyCounts() does. Within one day, app, version and
// format the rows come with rising seconds.
std::optional<std::vector<DurationBucket>> PostgresStore::durations(const QDate &from,
                                                                    const QDate &to,
                                                                    std::optional<qint32> appId)
{
    if (!m_db->connected(nullptr))
        return std::nullopt;
    PGresult *answer = m_db->run("SELECT to_char(day, 'YYYY-MM-DD'), app_id, app_version, format,"
                                 " seconds, count FROM durations"
                                 " WHERE day >= $1::date AND day <= $2::date"
                                 " AND ($3::boolean OR app_id = $4::integer)"
                                 " ORDER BY day, app_id, app_version, format, seconds",
                                 {text(from.toString(Qt::ISODate)), text(to.toString(Qt::ISODate)),
                                  boolean(!appId), number(appId.value_or(0))});
    return rows<DurationBucket>(answer, [](PGresult *answer, int row) {
        DurationBucket b;
        b.day = day(answer, row, 0);
        b.appId = value(answer, row, 1).toInt();
        b.appVersion = value(answer, row, 2);
        b.format = value(answer, row, 3);
        b.seconds = value(answer, row, 4).toLongLong();
        b.count = value(answer, row, 5).toLongLong();
        return b;
    });
}

// Creates the account or replaces the hash of an existing one. The hash is bound as it is, as
// zero-ended text, so it must be readable text and not raw bytes; the session tokens below go
// through hex for that reason.
StoreResult PostgresStore::setAccount(const QString &name, const QByteArray &passwordHash)
{
    StoreResult result;
    if (m_db->connected(&result))
        m_db->command("INSERT INTO accounts AS t (name, password_hash) VALUES ($1, $2)"
                      " ON CONFLICT (name) DO UPDATE SET password_hash = EXCLUDED.password_hash",
                      {text(name), Param(passwordHash)}, &result,
                      QStringLiteral("storing the account"));
    return result;
}

// An unknown name and a failed query both give an empty optional. The name is the primary key, so
// there is at most one row.
std::optional<QByteArray> PostgresStore::passwordHash(const QString &name)
{
    if (!m_db->connected(nullptr))
        return std::nullopt;
    PGresult *answer =
        m_db->run("SELECT password_hash FROM accounts WHERE name = $1", {text(name)});
    std::optional<QByteArray> hash;
    if (PQresultStatus(answer) == PGRES_TUPLES_OK && PQntuples(answer) == 1)
        hash = QByteArray(PQgetvalue(answer, 0, 0), PQgetlength(answer, 0, 0));
    PQclear(answer);
    return hash;
}

// A plain INSERT: a token hash that is already stored breaks the primary key and comes back as a
// failure, instead of taking over the other session.
StoreResult PostgresStore::addSession(const QByteArray &tokenHash, const QString &account,
                                      const QByteArray &csrfToken, qint64 expiresAtMs)
{
    StoreResult result;
    // The two statements below share no transaction, and the clean-up passes no result, so its
    // failure does not undo or hide a session that was stored. The bytes 00 ff are kept as the
    // text 00ff.
    if (!m_db->connected(&result))
        return result;
    // Tokens are bytes of any value; hex keeps them exact in a text column.
    if (m_db->command("INSERT INTO sessions (token_hash, account, csrf_token, expires_at_ms)"
                      " VALUES ($1, $2, $3, $4)",
                      {Param(tokenHash.toHex()), text(account), Param(csrfToken.toHex()),
                       number(expiresAtMs)},
                      &result, QStringLiteral("storing the session"))) {
        // Sessions nobody signs out of would pile up otherwise.
        m_db->command("DELETE FROM sessions WHERE expires_at_ms < $1",
                      {number(QDateTime::currentMSecsSinceEpoch())});
    }
    return result;
}

// Looks up by the hex form that addSession() stored. The expiry is not tested here; expiresAtMs
// goes back to the caller for that. An unknown token and a failed query both give nothing.
std::optional<Store::Session> PostgresStore::session(const QByteArray &tokenHash)
{
    if (!m_db->connected(nullptr))
        return std::nullopt;
    PGresult *answer = m_db->run("SELECT account, csrf_token, expires_at_ms FROM sessions"
                                 " WHERE token_hash = $1",
                                 {Param(tokenHash.toHex())});
    std::optional<Session> found;
    if (PQresultStatus(answer) == PGRES_TUPLES_OK && PQntuples(answer) == 1) {
        Session s;
        s.account = value(answer, 0, 0);
        // Turns the hex text back into the original bytes, the reverse of the toHex in
        // addSession().
        s.csrfToken = QByteArray::fromHex(PQgetvalue(answer, 0, 1));
        s.expiresAtMs = value(answer, 0, 2).toLongLong();
        found = s;
    }
    PQclear(answer);
    return found;
}

// Reports nothing, so a session that was already gone and a delete that failed look the same to
// the caller.
void PostgresStore::removeSession(const QByteArray &tokenHash)
{
    if (m_db->connected(nullptr))
        m_db->command("DELETE FROM sessions WHERE token_hash = $1", {Param(tokenHash.toHex())});
}
