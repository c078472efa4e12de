// The store's operations in SQL; keeping the connection usable is SqliteConnection's.
#include "SqliteStore.h"

#include "RollUp.h"
#include "SqliteConnection.h"
#include "SqliteQuery.h"

#include <QDateTime>
#include <QJsonDocument>

#include <sqlite3.h>

namespace {

// Every row of a prepared query; nothing when it could not be prepared or read to its end.
template<typename Row, typename ReadRow>
std::optional<std::vector<Row>> rows(SqliteQuery &select, ReadRow readRow)
{
    // Binding and stepping need a prepared statement, so a query that failed to prepare ends here
    // as nullopt. A query that matched nothing is different: it gives an empty list.
    if (!select)
        return std::nullopt;
    std::vector<Row> list;
    int rc = SQLITE_OK;
    // Each row is turned into a value before the next step, because stepping on invalidates the
    // column data SQLite handed out.
    while ((rc = select.step()) == SQLITE_ROW)
        list.push_back(readRow(select));
    // Anything but SQLITE_DONE means the read broke off partway. The rows gathered so far are
    // dropped, so that a caller never takes a partial list for a whole one.
    if (rc != SQLITE_DONE)
        return std::nullopt;
    return list;
}

// The rows of a roll-up query whose parameters are the first and last day and an optional
// application.
template<typename Row, typename ReadRow>
std::optional<std::vector<Row>> rollUpRows(SqliteQuery &select, const QDate &from,
                                           const QDate &to, std::optional<qint32> appId,
                                           ReadRow readRow)
{
    // A null statement skips the binding and falls through to rows(), which answers nullopt for
    // it.
    if (select) {
        // The SQL must use its parameters in this order: first day, last day, then the pair in "(?
        // OR app_id = ?)". Without an application the pair is 1 and 0, so the condition holds for
        // every row; for application 7 it is 0 and 7, so just that application's rows pass. Days
        // are bound as text such as 2024-03-05, whose alphabetical order is also the order of the
        // dates.
        select.bind(1, from.toString(Qt::ISODate))
            .bind(2, to.toString(Qt::ISODate))
            .bind(3, qint64(!appId))
            .bind(4, qint64(appId.value_or(0)));
    }
    return rows<Row>(select, readRow);
}

} // namespace

int SqliteStore::schemaVersion()
{
    return SqliteConnection::schemaVersion();
}

// Takes over the connection, which must not be null: the methods use m_db without checking it. The
// constructor is private, and open() calls it after its own null check.
SqliteStore::SqliteStore(std::unique_ptr<SqliteConnection> connection)
    : m_db(std::move(connection))
{
}

// Defined here and not in the header, where SqliteConnection is just a forward declaration:
// unique_ptr needs the complete type to delete it.
SqliteStore::~SqliteStore() = default;

// Returns null when the connection cannot be opened; the error pointer goes straight through to
// SqliteConnection::open().
std::unique_ptr<SqliteStore> SqliteStore::open(const QString &path, QString *error)
{
    std::unique_ptr<SqliteConnection> connection = SqliteConnection::open(path, error);
    if (!connection)
        return nullptr;
    // make_unique cannot reach the private constructor, hence the plain new.
    return std::unique_ptr<SqliteStore>(new SqliteStore(std::move(connection)));
}

void SqliteStore::setBusyTimeout(int ms)
{
    m_db->setBusyTimeout(ms);
}

void SqliteStore::setMaxPageCount(qint64 pages)
{
    int rc = SQLITE_OK;
    // A pragma's value cannot be bound; the number is formatted from an integer.
    const QByteArray sql = "PRAGMA max_page_count=" + QByteArray::number(pages);
    SqliteQuery query(m_db->statement(sql.constData(), &rc));
    if (query)
        query.step();
}

// Stores the batch as one transaction: the events and all that is rolled up from them are
// committed together or not at all. So a batch that failed can be appended again without being
// counted twice.
StoreResult SqliteStore::append(const std::vector<Event> &events)
{
    // An empty batch succeeds without taking the write lock.
    if (events.empty())
        return {};
    // IMMEDIATE takes the write lock up front, so a busy database shows here and not halfway.
    int rc = m_db->exec("BEGIN IMMEDIATE");
    // No transaction was opened, so there is nothing to roll back.
    if (rc != SQLITE_OK)
        return m_db->error(rc, QStringLiteral("starting the write"));
    // The queries in writeBatch() are gone when it returns, so no statement is still under way
    // when COMMIT runs.
    StoreResult result = writeBatch(events);
    if (result.ok()) {
        rc = m_db->exec("COMMIT");
        if (rc != SQLITE_OK)
            result = m_db->error(rc, QStringLiteral("committing the events"));
    }
    // This covers a failed COMMIT as well as a failed write. A COMMIT refused as busy leaves the
    // transaction open, and the next BEGIN on this connection would then fail. The result was
    // built beforehand, so it tells of the first failure and not of the rollback.
    if (!result.ok())
        m_db->rollback();
    return result;
}

// Must run inside the transaction that append() opens. It inserts the events, loads the stored
// state of the conversions they touch, lets RollUp work on that state, then writes back the
// changed state and adds the new counts. Reading and writing under one write lock keeps another
// connection from changing the state in between. It returns at the first failure and leaves the
// rollback to append().
StoreResult SqliteStore::writeBatch(const std::vector<Event> &events)
{
    int rc = SQLITE_OK;
    // Captures rc by reference, so it reports the code of the step that has just failed. Should rc
    // still be SQLITE_OK, the connection's own last error code is used instead.
    auto failed = [&](const char *doing) {
        return m_db->error(rc == SQLITE_OK ? sqlite3_errcode(m_db->handle()) : rc,
                           QString::fromUtf8(doing));
    };
    {
        SqliteQuery insert(m_db->statement(
            "INSERT INTO events (received_at_ms, method, brand_id, app_id, app_version,"
            " user_id, app_session_id, body) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            &rc));
        if (!insert)
            return failed("preparing to store events");
        // One statement serves the whole batch. run() resets it after each event, which SQLite
        // requires before parameters can be bound again, and the eight binds replace all the
        // values of the event before.
        for (const Event &event : events) {
            insert.bind(1, event.receivedAtMs)
                .bind(2, event.method)
                .bind(3, qint64(event.brandId))
                .bind(4, qint64(event.appId))
                .bind(5, event.appVersion)
                .bind(6, event.userId)
                .bind(7, event.appSessionId)
                .bindBytes(8, QJsonDocument(event.fields).toJson(QJsonDocument::Compact));
            rc = insert.run();
            if (rc != SQLITE_DONE)
                return failed("storing an event");
        }
    }

    // Holds the stored state for the keys of this batch. A key without a row gets no entry here.
    std::map<RollUp::ConversionKey, RollUp::Conversion> conversions;
    {
        SqliteQuery select(m_db->statement("SELECT format, cancelled, failed FROM conversions"
                                           " WHERE conversion_id = ? AND user_id = ?",
                                           &rc));
        if (!select)
            return failed("preparing to read conversions");
        for (const RollUp::ConversionKey &key : RollUp::conversionKeys(events)) {
            select.bind(1, key.first).bind(2, key.second);
            rc = select.step();
            // A row is read in full before the second step, which must find no further row:
            // conversion_id and user_id together are unique, as the ON CONFLICT clause below
            // relies on. Found or not, a good read therefore ends with SQLITE_DONE, and one check
            // serves both cases.
            if (rc == SQLITE_ROW) {
                RollUp::Conversion &job = conversions[key];
                // A NULL format leaves job.format as it was, so that an unknown format stays
                // distinct from an empty one.
                if (!select.isNull(0))
                    job.format = select.text(0);
                job.cancelled = select.integer(1) != 0;
                job.failed = select.integer(2) != 0;
                rc = select.step();
            }
            if (rc != SQLITE_DONE)
                return failed("reading a conversion");
            // The statement has to be reset before the next key can be bound.
            select.reset();
        }
    }
    // Holds the running conversion per user, read the same way as above. There is at most one row
    // for a user, since user_id alone is the conflict key of the table.
    std::map<QString, RollUp::Running> running;
    {
        SqliteQuery select(m_db->statement("SELECT conversion_id FROM running_conversions"
                                           " WHERE user_id = ?",
                                           &rc));
        if (!select)
            return failed("preparing to read running conversions");
        for (const QString &user : RollUp::runningKeys(events)) {
            select.bind(1, user);
            rc = select.step();
            if (rc == SQLITE_ROW) {
                running[user].conversionId = select.text(0);
                rc = select.step();
            }
            if (rc != SQLITE_DONE)
                return failed("reading a running conversion");
            select.reset();
        }
    }
    // Starts empty for each batch, so its counts and durations are what this batch adds and not
    // totals.
    RollUp rollUp;
    // Both maps must be loaded by now, since they are what carries state over from earlier
    // batches. They are passed by pointer, and the loops below write back the entries marked as
    // changed.
    rollUp.add(events, &conversions, &running);

    {
        // The update merges with the stored row and does not replace it. A NULL format keeps the
        // known one, and max() keeps a flag once it is set: stored 1 with new 0 stays 1. The time
        // moves only forward: stored 500 with new 300 stays 500.
        SqliteQuery upsert(m_db->statement(
            "INSERT INTO conversions (conversion_id, user_id, format, cancelled, failed,"
            " touched_at_ms) VALUES (?, ?, ?, ?, ?, ?)"
            " ON CONFLICT (conversion_id, user_id) DO UPDATE SET"
            " format = coalesce(excluded.format, format),"
            " cancelled = max(cancelled, excluded.cancelled),"
            " failed = max(failed, excluded.failed),"
            " touched_at_ms = max(touched_at_ms, excluded.touched_at_ms)",
            &rc));
        if (!upsert)
            return failed("preparing to store conversions");
        for (const auto &[key, job] : conversions) {
            // Entries that were loaded but not altered need no write.
            if (!job.changed)
                continue;
            upsert.bind(1, key.first).bind(2, key.second);
            // The parameter has to be set to NULL explicitly: a reset keeps old bindings, so the
            // format of the previous conversion would otherwise be stored here too.
            if (job.format)
                upsert.bind(3, *job.format);
            else
                upsert.bindNull(3);
            upsert.bind(4, qint64(job.cancelled))
                .bind(5, qint64(job.failed))
                .bind(6, job.touchedAtMs);
            rc = upsert.run();
            if (rc != SQLITE_DONE)
                return failed("storing a conversion");
        }
    }
    {
        // Here the new row replaces the old one outright, the time included, unlike the merge for
        // conversions.
        SqliteQuery upsert(m_db->statement(
            "INSERT INTO running_conversions (user_id, conversion_id, touched_at_ms)"
            " VALUES (?, ?, ?) ON CONFLICT (user_id) DO UPDATE SET"
            " conversion_id = excluded.conversion_id, touched_at_ms = excluded.touched_at_ms",
            &rc));
        if (!upsert)
            return failed("preparing to store running conversions");
        SqliteQuery remove(
            m_db->statement("DELETE FROM running_conversions WHERE user_id = ?", &rc));
        if (!remove)
            return failed("preparing to store running conversions");
        for (const auto &[user, last] : running) {
            if (!last.changed)
                continue;
            // A changed entry with no conversion id means the user has none running any more, so
            // the row goes. Deleting a row that was never stored also ends with SQLITE_DONE and is
            // no failure.
            if (last.conversionId)
                rc = upsert.bind(1, user)
                         .bind(2, *last.conversionId)
                         .bind(3, last.touchedAtMs)
                         .run();
            else
                rc = remove.bind(1, user).run();
            if (rc != SQLITE_DONE)
                return failed("storing a running conversion");
        }
    }
    {
        // Adds to the stored count: 5 stored and 3 in this batch give 8, and a key not seen before
        // starts at 3. This is right only because rollUp holds this batch alone.
        SqliteQuery upsert(m_db->statement(
            "INSERT INTO daily_counts (day, app_id, app_version, metric, key, count)"
            " VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (day, app_id, app_version, metric, key)"
            " DO UPDATE SET count = count + excluded.count",
            &rc));
        if (!upsert)
            return failed("preparing to store counts");
        // The key's parts are bound in the order of the column list: day, application, version,
        // metric, key.
        for (const auto &[key, count] : rollUp.counts) {
            upsert.bind(1, std::get<0>(key))
                .bind(2, qint64(std::get<1>(key)))
                .bind(3, std::get<2>(key))
                .bind(4, std::get<3>(key))
                .bind(5, std::get<4>(key))
                .bind(6, count);
            rc = upsert.run();
            if (rc != SQLITE_DONE)
                return failed("storing counts");
        }
    }
    {
        // The seconds are part of the key, so each distinct length has its own counter. Two
        // conversions of 12 seconds and one of 13 add 2 to one row and 1 to another.
        SqliteQuery upsert(m_db->statement(
            "INSERT INTO durations (day, app_id, app_version, format, seconds, count)"
            " VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (day, app_id, app_version, format, seconds)"
            " DO UPDATE SET count = count + excluded.count",
            &rc));
        if (!upsert)
            return failed("preparing to store durations");
        for (const auto &[key, count] : rollUp.durations) {
            upsert.bind(1, std::get<0>(key))
                .bind(2, qint64(std::get<1>(key)))
                .bind(3, std::get<2>(key))
                .bind(4, std::get<3>(key))
                .bind(5, std::get<4>(key))
                .bind(6, count);
            rc = upsert.run();
            if (rc != SQLITE_DONE)
                return failed("storing durations");
        }
    }
    return {};
}

// Visits the stored bodies in the order of their ids. When reading fails partway, visit has
// already been called for the earlier rows, so the caller must look at the result before relying
// on what it gathered.
StoreResult SqliteStore::forEachEvent(const std::function<void(const QByteArray &json)> &visit)
{
    int rc = SQLITE_OK;
    // One statement stepped row by row: WAL gives it a steady snapshot and nothing is held
    // in memory but the current row.
    SqliteQuery select(m_db->statement("SELECT body FROM events ORDER BY id", &rc));
    if (!select)
        return m_db->error(rc, QStringLiteral("preparing to read events"));
    // bytes() makes a copy, so what visit receives does not point into SQLite's row buffer.
    while ((rc = select.step()) == SQLITE_ROW)
        visit(select.bytes(0));
    if (rc != SQLITE_DONE)
        return m_db->error(rc, QStringLiteral("reading events"));
    return {};
}

// Deletes the user's events and conversion state in one transaction. Returns the number of events
// deleted, which is 0 for a user without any, or -1 when something failed and nothing was deleted.
// The daily counts and durations have no user column and stay as they are.
qint64 SqliteStore::forgetUser(const QString &userId)
{
    if (m_db->exec("BEGIN IMMEDIATE") != SQLITE_OK)
        return -1;
    int rc = SQLITE_OK;
    // Stays at -1 until the events are deleted, so that a failure before then needs no handling of
    // its own.
    qint64 deleted = -1;
    {
        SqliteQuery events(m_db->statement("DELETE FROM events WHERE user_id = ?", &rc));
        if (events && events.bind(1, userId).run() == SQLITE_DONE) {
            // Must be read before the next DELETE runs, because SQLite reports the changes of the
            // latest one. The rows of the other two tables are not part of the returned number.
            deleted = sqlite3_changes64(m_db->handle());
            SqliteQuery jobs(m_db->statement("DELETE FROM conversions WHERE user_id = ?", &rc));
            if (!jobs || jobs.bind(1, userId).run() != SQLITE_DONE)
                deleted = -1;
            SqliteQuery running(
                m_db->statement("DELETE FROM running_conversions WHERE user_id = ?", &rc));
            // Skipped when the conversions could not be deleted, as the transaction is going to be
            // rolled back anyway.
            if (deleted >= 0 && (!running || running.bind(1, userId).run() != SQLITE_DONE))
                deleted = -1;
        }
    }
    // COMMIT is tried only when all three deletes worked. A failed delete and a failed COMMIT both
    // end in the rollback.
    if (deleted < 0 || m_db->exec("COMMIT") != SQLITE_OK) {
        m_db->rollback();
        return -1;
    }
    return deleted;
}

// Deletes events received strictly before the time; one received at that very millisecond stays.
// No transaction spans the whole run, so after a -1 the chunks already deleted stay deleted, and
// another call carries on from there.
qint64 SqliteStore::deleteEventsBefore(qint64 receivedAtMs)
{
    int rc = SQLITE_OK;
    // Small transactions, so that collectors writing meanwhile wait only briefly.
    SqliteQuery chunk(m_db->statement("DELETE FROM events WHERE id IN (SELECT id FROM events"
                                      " WHERE received_at_ms < ? ORDER BY id LIMIT 5000)",
                                      &rc));
    if (!chunk)
        return -1;
    qint64 deleted = 0;
    for (;;) {
        if (chunk.bind(1, receivedAtMs).run() != SQLITE_DONE)
            return -1;
        // With 12000 old events the rounds delete 5000, 5000, 2000 and 0, and the 0 ends the loop
        // with a total of 12000.
        const qint64 changed = sqlite3_changes64(m_db->handle());
        deleted += changed;
        if (changed == 0)
            break;
    }
    // Jobs last heard of before the time cannot be completed any more.
    SqliteQuery jobs(m_db->statement("DELETE FROM conversions WHERE touched_at_ms < ?", &rc));
    if (!jobs || jobs.bind(1, receivedAtMs).run() != SQLITE_DONE)
        return -1;
    // Running entries go by the same time limit as the jobs. Neither kind is added to the returned
    // number, which counts events.
    SqliteQuery running(
        m_db->statement("DELETE FROM running_conversions WHERE touched_at_ms < ?", &rc));
    if (!running || running.bind(1, receivedAtMs).run() != SQLITE_DONE)
        return -1;
    return deleted;
}

// Lists the announcements by application. Within one, every_brand DESC puts the announcement for
// all brands first, followed by those for single brands in the order of their ids.
std::optional<std::vector<Announcement>> SqliteStore::announcements()
{
    int rc = SQLITE_OK;
    SqliteQuery select(m_db->statement("SELECT app_id, every_brand, brand_id, version, message,"
                                       " url, required, updated_at_ms FROM announcements"
                                       " ORDER BY app_id, every_brand DESC, brand_id",
                                       &rc));
    return rows<Announcement>(select, [](const SqliteQuery &row) {
        Announcement a;
        a.appId = qint32(row.integer(0));
        // For an announcement to every brand the brand_id column holds a mere filler, so brandId
        // is left unset. This keeps "every brand" apart from a brand whose id is 0.
        if (row.integer(1) == 0)
            a.brandId = qint32(row.integer(2));
        a.version = row.text(3);
        a.message = row.text(4);
        a.url = row.text(5);
        a.required = row.integer(6) != 0;
        a.updatedAtMs = row.integer(7);
        return a;
    });
}

// Keeps one announcement for each application and brand, or application and every brand; a second
// one for the same target replaces the first.
StoreResult SqliteStore::announce(const Announcement &a)
{
    int rc = SQLITE_OK;
    SqliteQuery upsert(m_db->statement(
        "INSERT INTO announcements (app_id, every_brand, brand_id, version, message, url,"
        " required, updated_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"
        " ON CONFLICT (app_id, every_brand, brand_id) DO UPDATE SET version = excluded.version,"
        " message = excluded.message, url = excluded.url, required = excluded.required,"
        " updated_at_ms = excluded.updated_at_ms",
        &rc));
    if (!upsert)
        return m_db->error(rc, QStringLiteral("preparing to store the announcement"));
    upsert.bind(1, qint64(a.appId))
        .bind(2, qint64(a.brandId ? 0 : 1))
        .bind(3, qint64(a.brandId.value_or(0)))
        .bind(4, a.version)
        .bind(5, a.message)
        .bind(6, a.url)
        .bind(7, qint64(a.required))
        .bind(8, a.updatedAtMs);
    rc = upsert.run();
    if (rc != SQLITE_DONE)
        return m_db->error(rc, QStringLiteral("storing the announcement"));
    return {};
}

// Returns true only when an announcement was removed. False means either that there was none for
// this target or that the delete failed.
bool SqliteStore::withdraw(qint32 appId, std::optional<qint32> brandId)
{
    int rc = SQLITE_OK;
    SqliteQuery remove(m_db->statement("DELETE FROM announcements"
                                       " WHERE app_id = ? AND every_brand = ? AND brand_id = ?",
                                       &rc));
    if (!remove)
        return false;
    // The target must be encoded just as announce() does it, or the row would not be found.
    remove.bind(1, qint64(appId))
        .bind(2, qint64(brandId ? 0 : 1))
        .bind(3, qint64(brandId.value_or(0)));
    // A DELETE that matches nothing also ends with SQLITE_DONE, so the number of changes has to
    // decide. It is read after run() because && evaluates its left side first.
    return remove.run() == SQLITE_DONE && sqlite3_changes(m_db->handle()) > 0;
}

// Both days are included, and without an application the counts of all are returned. Nullopt means
// that reading failed; a range without counts gives an empty list.
std::optional<std::vector<DailyCount>> SqliteStore::dailyCounts(const QDate &from,
                                                                const QDate &to,
                                                                std::optional<qint32> appId)
{
    int rc = SQLITE_OK;
    SqliteQuery select(m_db->statement("SELECT day, app_id, app_version, metric, key, count"
                                       " FROM daily_counts WHERE day >= ? AND day <= ?"
                                       " AND (? OR app_id = ?)"
                                       " ORDER BY day, app_id, app_version, metric, key",
                                       &rc));
    return rollUpRows<DailyCount>(select, from, to, appId, [](const SqliteQuery &row) {
        // Columns are numbered from 0 in the order of the SELECT list, whereas parameters are
        // numbered from 1. Changing the list means changing these numbers too.
        DailyCount c;
        c.day = row.day(0);
        c.appId = qint32(row.integer(1));
        c.appVersion = row.text(2);
        c.metric = row.text(3);
        c.key = row.text(4);
        c.count = row.integer(5);
        return c;
    });
}

// Takes the same range and application filter as dailyCounts(). Each bucket says how often one
// length in seconds occurred for a day, application, version and format.
std::optional<std::vector<DurationBucket>> SqliteStore::durations(const QDate &from,
                                                                  const QDate &to,
                                                                  std::optional<qint32> appId)
{
    int rc = SQLITE_OK;
    SqliteQuery select(m_db->statement("SELECT day, app_id, app_version, format, seconds, count"
                                       " FROM durations WHERE day >= ? AND day <= ?"
                                       " AND (? OR app_id = ?)"
                                       " ORDER BY day, app_id, app_version, format, seconds",
                                       &rc));
    return rollUpRows<DurationBucket>(select, from, to, appId, [](const SqliteQuery &row) {
        DurationBucket b;
        b.day = row.day(0);
        b.appId = qint32(row.integer(1));
        b.appVersion = row.text(2);
        b.format = row.text(3);
        b.seconds = row.integer(4);
        b.count = row.integer(5);
        return b;
    });
}

// Creates the account, or replaces the password hash when the name already exists. The hash is
// stored as it is given.
StoreResult SqliteStore::setAccount(const QString &name, const QByteArray &passwordHash)
{
    int rc = SQLITE_OK;
    SqliteQuery upsert(m_db->statement("INSERT INTO accounts (name, password_hash) VALUES (?, ?)"
                                       " ON CONFLICT (name) DO UPDATE SET"
                                       " password_hash = excluded.password_hash",
                                       &rc));
    if (!upsert)
        return m_db->error(rc, QStringLiteral("preparing to store the account"));
    rc = upsert.bind(1, name).bindBytes(2, passwordHash).run();
    if (rc != SQLITE_DONE)
        return m_db->error(rc, QStringLiteral("storing the account"));
    return {};
}

std::optional<QByteArray> SqliteStore::passwordHash(const QString &name)
{
    int rc = SQLITE_OK;
    SqliteQuery select(m_db->statement("SELECT password_hash FROM accounts WHERE name = ?", &rc));
    // An unknown name and a failed read look the same to the caller: both give nullopt.
    if (!select || select.bind(1, name).step() != SQLITE_ROW)
        return std::nullopt;
    // bytes() copies the value, which must happen before the query's destructor resets the
    // statement and invalidates the column data.
    return select.bytes(0);
}

StoreResult SqliteStore::addSession(const QByteArray &tokenHash, const QString &account,
                                    const QByteArray &csrfToken, qint64 expiresAtMs)
{
    int rc = SQLITE_OK;
    // Tokens are bytes of any value; hex keeps them exact in a text column.
    SqliteQuery insert(m_db->statement("INSERT INTO sessions (token_hash, account, csrf_token,"
                                       " expires_at_ms) VALUES (?, ?, ?, ?)",
                                       &rc));
    if (!insert)
        return m_db->error(rc, QStringLiteral("preparing to store the session"));
    // session() and removeSession() look a token hash up in the same hex form, so the encoding has
    // to change in all three places or in none.
    rc = insert.bindBytes(1, tokenHash.toHex())
             .bind(2, account)
             .bindBytes(3, csrfToken.toHex())
             .bind(4, expiresAtMs)
             .run();
    if (rc != SQLITE_DONE)
        return m_db->error(rc, QStringLiteral("storing the session"));
    // Sessions nobody signs out of would pile up otherwise.
    SqliteQuery expired(m_db->statement("DELETE FROM sessions WHERE expires_at_ms < ?", &rc));
    // The new session is already stored at this point, so a failed clean-up does not turn the
    // result into an error; the next call tries again.
    if (expired)
        expired.bind(1, QDateTime::currentMSecsSinceEpoch()).run();
    return {};
}

// The expiry is returned and not compared with the clock, so it is up to the caller to check
// expiresAtMs. Nullopt stands for an unknown token as well as for a failed read.
std::optional<Store::Session> SqliteStore::session(const QByteArray &tokenHash)
{
    int rc = SQLITE_OK;
    SqliteQuery select(m_db->statement("SELECT account, csrf_token, expires_at_ms FROM sessions"
                                       " WHERE token_hash = ?",
                                       &rc));
    if (!select || select.bindBytes(1, tokenHash.toHex()).step() != SQLITE_ROW)
        return std::nullopt;
    Session s;
    s.account = select.text(0);
    // Undoes the hex encoding of addSession(), so the caller gets back the bytes it stored.
    s.csrfToken = QByteArray::fromHex(select.bytes(1));
    s.expiresAtMs = select.integer(2);
    return s;
}

// Removing a session that does not exist changes nothing, and the caller is not told whether a row
// was deleted.
void SqliteStore::removeSession(const QByteArray &tokenHash)
{
    int rc = SQLITE_OK;
    SqliteQuery remove(m_db->statement("DELETE FROM sessions WHERE token_hash = ?", &rc));
    if (remove)
        remove.bindBytes(1, tokenHash.toHex()).run();
}
