// The connection apart from the store's operations: the file made usable, its schema and codes.
#include "SqliteConnection.h"

#include "SqliteQuery.h"

#include <QElapsedTimer>
#include <QThread>

#include <sqlite3.h>

namespace {

// How long a connection waits for another one's lock before it gives up.
constexpr int BusyTimeoutMs = 5000;

// Each entry brings the schema from the previous version to the next; never edit a released
// one, append a new one.
const char *const sqliteMigrations[] = {
    // 1
    "CREATE TABLE events ("
    " id INTEGER PRIMARY KEY,"
    " received_at_ms INTEGER NOT NULL,"
    " method TEXT NOT NULL,"
    " brand_id INTEGER NOT NULL,"
    " app_id INTEGER NOT NULL,"
    " app_version TEXT NOT NULL,"
    " user_id TEXT NOT NULL,"
    " app_session_id TEXT NOT NULL,"
    " body TEXT NOT NULL);"
    "CREATE INDEX events_user_id ON events (user_id);"
    "CREATE INDEX events_received_at ON events (received_at_ms);"
    "CREATE TABLE daily_counts ("
    " day TEXT NOT NULL, app_id INTEGER NOT NULL, app_version TEXT NOT NULL,"
    " metric TEXT NOT NULL, key TEXT NOT NULL, count INTEGER NOT NULL,"
    " PRIMARY KEY (day, app_id, app_version, metric, key)) WITHOUT ROWID;"
    "CREATE TABLE durations ("
    " day TEXT NOT NULL, app_id INTEGER NOT NULL, app_version TEXT NOT NULL,"
    " format TEXT NOT NULL, seconds INTEGER NOT NULL, count INTEGER NOT NULL,"
    " PRIMARY KEY (day, app_id, app_version, format, seconds)) WITHOUT ROWID;"
    "CREATE TABLE conversions ("
    " conversion_id TEXT NOT NULL, user_id TEXT NOT NULL, format TEXT,"
    " cancelled INTEGER NOT NULL DEFAULT 0, touched_at_ms INTEGER NOT NULL,"
    " PRIMARY KEY (conversion_id, user_id)) WITHOUT ROWID;"
    "CREATE INDEX conversions_user_id ON conversions (user_id);"
    // Brand IDs may be any integer, so "every brand" is a flag rather than a sentinel ID.
    "CREATE TABLE announcements ("
    " app_id INTEGER NOT NULL, every_brand INTEGER NOT NULL, brand_id INTEGER NOT NULL,"
    " version TEXT NOT NULL, message TEXT NOT NULL, url TEXT NOT NULL,"
    " required INTEGER NOT NULL, updated_at_ms INTEGER NOT NULL,"
    " PRIMARY KEY (app_id, every_brand, brand_id));"
    "CREATE TABLE accounts (name TEXT PRIMARY KEY, password_hash TEXT NOT NULL);"
    "CREATE TABLE sessions ("
    " token_hash TEXT PRIMARY KEY, account TEXT NOT NULL, csrf_token TEXT NOT NULL,"
    " expires_at_ms INTEGER NOT NULL);",
    // 2: a job the converter failed in is not completed; a failure report names no job, so
    // each user's running one is kept.
    "ALTER TABLE conversions ADD COLUMN failed INTEGER NOT NULL DEFAULT 0;"
    "CREATE TABLE running_conversions ("
    " user_id TEXT PRIMARY KEY, conversion_id TEXT NOT NULL, touched_at_ms INTEGER NOT NULL)"
    " WITHOUT ROWID;",
};
const int sqliteSchemaVersion = int(sizeof(sqliteMigrations) / sizeof(sqliteMigrations[0]));

} // namespace

int SqliteConnection::schemaVersion()
{
    return sqliteSchemaVersion;
}

SqliteConnection::SqliteConnection(sqlite3 *db) : m_db(db) {}

SqliteConnection::~SqliteConnection()
{
    for (auto &entry : m_statements)
        sqlite3_finalize(entry.second);
    sqlite3_close(m_db);
}

std::unique_ptr<SqliteConnection> SqliteConnection::open(const QString &path, QString *error)
{
    if (path.isEmpty()) {
        *error = QStringLiteral("no SQLite database file named");
        return nullptr;
    }
    sqlite3 *db = nullptr;
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                                       | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
        *error = QStringLiteral("cannot open the SQLite database %1: %2")
                     .arg(path, QString::fromUtf8(db ? sqlite3_errmsg(db)
                                                     : sqlite3_errstr(rc)));
        sqlite3_close(db);
        return nullptr;
    }
    std::unique_ptr<SqliteConnection> connection(new SqliteConnection(db));
    sqlite3_extended_result_codes(db, 1);
    connection->setBusyTimeout(BusyTimeoutMs);
    // WAL lets the dashboard read while batches are written; FULL syncs the log at every
    // commit, so that a batch answered as stored survives a power loss.
    // Two connections that open a new file at once both ask to turn the log on; SQLite tells
    // one of them "database is locked" at once, without waiting (the wait could deadlock), so
    // that one asks again for as long as the busy timeout allows.
    QByteArray journal;
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        sqlite3_stmt *mode = nullptr;
        int step = sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &mode, nullptr);
        if (step == SQLITE_OK)
            step = sqlite3_step(mode);
        if (step == SQLITE_ROW)
            journal = reinterpret_cast<const char *>(sqlite3_column_text(mode, 0));
        sqlite3_finalize(mode);
        if ((step & 0xff) != SQLITE_BUSY || waited.elapsed() >= BusyTimeoutMs)
            break;
        QThread::msleep(10);
    }
    if (journal.toLower() != "wal") {
        *error = QStringLiteral("cannot use the SQLite database %1: %2")
                     .arg(path, journal.isEmpty() ? QString::fromUtf8(sqlite3_errmsg(db))
                                                  : QStringLiteral("no write-ahead log"));
        return nullptr;
    }
    if (connection->exec("PRAGMA synchronous=FULL") != SQLITE_OK
        || connection->exec("PRAGMA foreign_keys=ON") != SQLITE_OK) {
        *error = QStringLiteral("cannot set up the SQLite database %1: %2")
                     .arg(path, QString::fromUtf8(sqlite3_errmsg(db)));
        return nullptr;
    }
    const QString problem = connection->migrate();
    if (!problem.isEmpty()) {
        *error = QStringLiteral("SQLite database %1: %2").arg(path, problem);
        return nullptr;
    }
    return connection;
}

void SqliteConnection::setBusyTimeout(int ms)
{
    sqlite3_busy_timeout(m_db, ms);
}

int SqliteConnection::exec(const char *sql)
{
    return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
}

void SqliteConnection::rollback()
{
    // SQLite rolls back by itself on some errors; then there is nothing left to undo.
    if (!sqlite3_get_autocommit(m_db))
        exec("ROLLBACK");
}

sqlite3_stmt *SqliteConnection::statement(const char *sql, int *rc)
{
    auto found = m_statements.find(sql);
    if (found != m_statements.end()) {
        *rc = SQLITE_OK;
        return found->second;
    }
    sqlite3_stmt *prepared = nullptr;
    *rc = sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &prepared, nullptr);
    if (*rc != SQLITE_OK) {
        sqlite3_finalize(prepared);
        return nullptr;
    }
    m_statements.emplace(sql, prepared);
    return prepared;
}

StoreResult SqliteConnection::error(int rc, const QString &doing) const
{
    StoreResult result;
    const QString why =
        QStringLiteral("%1: %2").arg(doing, QString::fromUtf8(sqlite3_errmsg(m_db)));
    switch (rc & 0xff) {
    case SQLITE_FULL:
        result.status = StoreResult::Full;
        result.reason = QStringLiteral("database full (%1)").arg(why);
        break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        result.status = StoreResult::Busy;
        result.reason = QStringLiteral("database busy (%1)").arg(why);
        break;
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
        result.status = StoreResult::Unavailable;
        result.reason = QStringLiteral("database unavailable (%1)").arg(why);
        break;
    default:
        result.status = StoreResult::Failed;
        result.reason = QStringLiteral("database error (%1)").arg(why);
        break;
    }
    return result;
}

QString SqliteConnection::migrate()
{
    int rc = exec("BEGIN IMMEDIATE");
    if (rc != SQLITE_OK)
        return error(rc, QStringLiteral("locking for the schema")).reason;
    rc = exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    int version = 0;
    if (rc == SQLITE_OK) {
        SqliteQuery query(statement("SELECT max(version) FROM schema_version", &rc));
        if (query) {
            rc = query.step();
            if (rc == SQLITE_ROW) {
                version = int(query.integer(0));
                rc = SQLITE_OK;
            }
        }
    }
    if (rc != SQLITE_OK) {
        const QString why = error(rc, QStringLiteral("reading the schema version")).reason;
        rollback();
        return why;
    }
    if (version > sqliteSchemaVersion) {
        rollback();
        return QStringLiteral("the schema is at version %1, newer than this collector knows "
                              "(%2); use a newer collector")
            .arg(version)
            .arg(sqliteSchemaVersion);
    }
    for (int next = version + 1; next <= sqliteSchemaVersion && rc == SQLITE_OK; ++next) {
        rc = exec(sqliteMigrations[next - 1]);
        if (rc == SQLITE_OK) {
            SqliteQuery query(statement("DELETE FROM schema_version", &rc));
            if (query)
                rc = query.run() == SQLITE_DONE ? SQLITE_OK : rc;
        }
        if (rc == SQLITE_OK) {
            SqliteQuery query(statement("INSERT INTO schema_version (version) VALUES (?)", &rc));
            if (query) {
                const int stepped = query.bind(1, qint64(next)).run();
                rc = stepped == SQLITE_DONE ? SQLITE_OK : stepped;
            }
        }
        if (rc != SQLITE_OK) {
            const QString why =
                error(rc, QStringLiteral("upgrading the schema to version %1").arg(next)).reason;
            rollback();
            return why;
        }
    }
    rc = exec("COMMIT");
    if (rc != SQLITE_OK) {
        const QString why = error(rc, QStringLiteral("committing the schema")).reason;
        rollback();
        return why;
    }
    return {};
}
