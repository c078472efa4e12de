// The connection apart from the store's operations: reaching the server, the schema, the codes.
#include "PostgresConnection.h"

#include <libpq-fe.h>

namespace {

// Each entry brings the schema from the previous version to the next; never edit a released
// one, append a new one.
const char *const postgresMigrations[] = {
    // 1
    "CREATE TABLE events ("
    " id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " received_at_ms bigint NOT NULL,"
    " method text NOT NULL,"
    " brand_id integer NOT NULL,"
    " app_id integer NOT NULL,"
    " app_version text NOT NULL,"
    " user_id text NOT NULL,"
    " app_session_id text NOT NULL,"
    " body text NOT NULL);"
    "CREATE INDEX events_user_id ON events (user_id);"
    "CREATE INDEX events_received_at ON events (received_at_ms);"
    "CREATE TABLE daily_counts ("
    " day date NOT NULL, app_id integer NOT NULL, app_version text NOT NULL,"
    " metric text NOT NULL, key text NOT NULL, count bigint NOT NULL,"
    " PRIMARY KEY (day, app_id, app_version, metric, key));"
    "CREATE TABLE durations ("
    " day date NOT NULL, app_id integer NOT NULL, app_version text NOT NULL,"
    " format text NOT NULL, seconds bigint NOT NULL, count bigint NOT NULL,"
    " PRIMARY KEY (day, app_id, app_version, format, seconds));"
    "CREATE TABLE conversions ("
    " conversion_id text NOT NULL, user_id text NOT NULL, format text,"
    " cancelled boolean NOT NULL DEFAULT false, touched_at_ms bigint NOT NULL,"
    " PRIMARY KEY (conversion_id, user_id));"
    "CREATE INDEX conversions_user_id ON conversions (user_id);"
    "CREATE INDEX conversions_touched_at ON conversions (touched_at_ms);"
    // Brand IDs may be any integer, so "every brand" is a flag rather than a sentinel ID.
    "CREATE TABLE announcements ("
    " app_id integer NOT NULL, every_brand boolean NOT NULL, brand_id integer NOT NULL,"
    " version text NOT NULL, message text NOT NULL, url text NOT NULL,"
    " required boolean NOT NULL, updated_at_ms bigint NOT NULL,"
    " PRIMARY KEY (app_id, every_brand, brand_id));"
    "CREATE TABLE accounts (name text PRIMARY KEY, password_hash text NOT NULL);"
    "CREATE TABLE sessions ("
    " token_hash text PRIMARY KEY, account text NOT NULL, csrf_token text NOT NULL,"
    " expires_at_ms bigint NOT NULL);"
    "CREATE INDEX sessions_expires_at ON sessions (expires_at_ms);",
    // 2: a job the converter failed in is not completed; a failure report names no job, so
    // each user's running one is kept.
    "ALTER TABLE conversions ADD COLUMN failed boolean NOT NULL DEFAULT false;"
    "CREATE TABLE running_conversions ("
    " user_id text PRIMARY KEY, conversion_id text NOT NULL, touched_at_ms bigint NOT NULL);"
    "CREATE INDEX running_conversions_touched_at ON running_conversions (touched_at_ms);",
};
// The version is the number of entries, two for now, so appending an entry raises it by itself.
// Entry n - 1 leads to version n, which is why order and position in the array matter.
const int postgresSchemaVersion = int(sizeof(postgresMigrations) / sizeof(postgresMigrations[0]));
} // namespace

int PostgresConnection::schemaVersion()
{
    return postgresSchemaVersion;
}

PostgresConnection::PostgresConnection(PGconn *conn) : m_conn(conn) {}

// Ends the server session, and with it the prepared statements and any advisory lock it still
// holds.
PostgresConnection::~PostgresConnection()
{
    PQfinish(m_conn);
}

// Returns null with *error filled in on failure, so error must not be null. The steps build on
// each other: connect, set the encoding, then migrate, which already sends and reads text.
std::unique_ptr<PostgresConnection> PostgresConnection::open(const QString &conninfo,
                                                             QString *error)
{
    // A server that does not answer at all must not hold a writer for good; a connect_timeout
    // in the URI still wins, as later entries override earlier ones.
    const QByteArray uri = conninfo.toUtf8();
    // Two parallel arrays, each ended by a null. The final 1 in the call lets dbname hold a whole
    // URI or key=value string, which libpq then expands into its settings.
    const char *const keywords[] = {"connect_timeout", "dbname", nullptr};
    const char *const values[] = {"10", uri.constData(), nullptr};
    PGconn *conn = PQconnectdbParams(keywords, values, 1);
    if (!conn || PQstatus(conn) != CONNECTION_OK) {
        *error = QStringLiteral("cannot connect to the PostgreSQL database: %1")
                     .arg(conn ? QString::fromUtf8(PQerrorMessage(conn)).trimmed()
                               : QStringLiteral("out of memory"));
        // A failed attempt still leaves an object to free, and its error text lives inside it, so
        // the message is copied first. PQfinish does nothing with null.
        PQfinish(conn);
        return nullptr;
    }
    // From here the unique_ptr owns the connection, so the early returns below close it. The
    // constructor is private, which std::make_unique could not reach.
    std::unique_ptr<PostgresConnection> connection(new PostgresConnection(conn));
    if (PQsetClientEncoding(conn, "UTF8") != 0) {
        *error = QStringLiteral("the PostgreSQL database does not take UTF-8");
        return nullptr;
    }
    // "Already exists, skipping" notices of the schema check would end up on standard error.
    PQclear(PQexec(conn, "SET client_min_messages TO warning"));
    const QString problem = connection->migrate();
    if (!problem.isEmpty()) {
        *error = QStringLiteral("PostgreSQL database: %1").arg(problem);
        return nullptr;
    }
    return connection;
}

// Looks at libpq's own record of the connection and sends nothing, so a lost server shows up here
// after a statement has failed on it. The store's operations call this first, before any BEGIN,
// because a reconnect in mid-transaction would lose the work done so far.
bool PostgresConnection::connected(StoreResult *result)
{
    if (PQstatus(m_conn) == CONNECTION_OK)
        return true;
    // Reconnects with the parameters of the first connection, including its timeout, and blocks
    // meanwhile. The encoding is a session setting, so it has to be set again below.
    PQreset(m_conn);
    // Prepared statements belong to the old server session.
    m_statements.clear();
    if (PQstatus(m_conn) == CONNECTION_OK && PQsetClientEncoding(m_conn, "UTF8") == 0)
        return true;
    // Callers that report failure through their own return value pass null here.
    if (result) {
        result->status = StoreResult::Unavailable;
        result->reason = QStringLiteral("database unavailable: %1")
                             .arg(QString::fromUtf8(PQerrorMessage(m_conn)).trimmed());
    }
    return false;
}

// The SQL text itself is the key, so it should be constant text with the values passed as
// parameters; text built anew per call would add a statement each time. The caller owns the answer
// and must clear it.
PGresult *PostgresConnection::run(const char *sql, const std::vector<Param> &params)
{
    auto found = m_statements.find(sql);
    if (found == m_statements.end()) {
        // Names count up from kelvane_0. A failed preparation is not entered in the map, so the
        // next attempt takes the same name again, and clearing the map after a reconnect restarts
        // the count in the new session.
        const std::string name = "kelvane_" + std::to_string(m_statements.size());
        // No parameter types are given, so the server infers them from the statement; that is why
        // the array parameters in the store's SQL carry casts such as $1::text[].
        PGresult *prepared = PQprepare(m_conn, name.c_str(), sql, 0, nullptr);
        if (PQresultStatus(prepared) != PGRES_COMMAND_OK)
            return prepared;
        PQclear(prepared);
        found = m_statements.emplace(sql, name).first;
    }
    // These are pointers into the byte arrays of params, which must stay alive until the call
    // below returns. A null pointer means SQL NULL, while an empty byte array is an empty string.
    std::vector<const char *> values;
    values.reserve(params.size());
    for (const Param &param : params)
        values.push_back(param ? param->constData() : nullptr);
    PGresult *result = PQexecPrepared(m_conn, found->second.c_str(), int(values.size()),
                                      values.data(), nullptr, nullptr, 0);
    // libpq gives null when it could not send the command or ran out of memory. The substitute
    // takes over the connection's error message, so error() can still classify it.
    if (!result)
        result = PQmakeEmptyPGresult(m_conn, PGRES_FATAL_ERROR);
    return result;
}

// For statements whose rows are of no interest. The result is written on failure alone and keeps
// its former content on success, so one StoreResult can serve a chain of commands joined with &&
// or ||.
bool PostgresConnection::command(const char *sql, const std::vector<Param> &params,
                            StoreResult *result, const QString &doing)
{
    PGresult *answer = run(sql, params);
    const ExecStatusType status = PQresultStatus(answer);
    // A SELECT run for its effect, such as taking the advisory lock, answers with rows and counts
    // as success too.
    const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!ok && result)
        *result = error(answer, doing);
    PQclear(answer);
    return ok;
}

// Sorts a failure into a status by its SQLSTATE. It reads the answer without freeing it, so
// callers clear it afterwards, never before.
StoreResult PostgresConnection::error(PGresult *answer, const QString &doing) const
{
    // A failure noticed by libpq itself carries no SQLSTATE. The state is then empty and matches
    // no code below, which leaves the decision to the connection's status.
    const QByteArray state = PQresultErrorField(answer, PG_DIAG_SQLSTATE);
    QString message = QString::fromUtf8(PQresultErrorMessage(answer)).trimmed();
    if (message.isEmpty())
        message = QString::fromUtf8(PQerrorMessage(m_conn)).trimmed();
    const QString why = QStringLiteral("%1: %2").arg(doing, message);
    StoreResult result;
    // The connection is tested first, so a lost one gives Unavailable whatever the code says. On a
    // live one, a deadlock (40P01) gives Busy, and a code not listed, such as that of a broken
    // constraint, gives Failed.
    if (PQstatus(m_conn) != CONNECTION_OK || state.startsWith("08") || state == "57P01"
        || state == "57P02" || state == "57P03" || state == "53300") {
        result.status = StoreResult::Unavailable;
        result.reason = QStringLiteral("database unavailable (%1)").arg(why);
    } else if (state == "53100") {
        result.status = StoreResult::Full;
        result.reason = QStringLiteral("database disk full (%1)").arg(why);
    } else if (state == "40001" || state == "40P01" || state == "55P03") {
        result.status = StoreResult::Busy;
        result.reason = QStringLiteral("database busy (%1)").arg(why);
    } else {
        result.status = StoreResult::Failed;
        result.reason = QStringLiteral("database error (%1)").arg(why);
    }
    return result;
}

// Does nothing outside a transaction, so it may follow a COMMIT that worked as well as one that
// failed. With the connection gone there is nothing to send, as the server drops the open
// transaction itself.
void PostgresConnection::rollback()
{
    if (PQstatus(m_conn) == CONNECTION_OK && PQtransactionStatus(m_conn) != PQTRANS_IDLE)
        PQclear(PQexec(m_conn, "ROLLBACK"));
}

// Returns an empty string when the schema is current, otherwise the reason it is not.
QString PostgresConnection::migrate()
{
    // Collectors started together take turns; the later ones find the work done.
    StoreResult result;
    // A session lock, not a transaction lock: it outlasts the COMMIT and is held until the unlock
    // at the end, which must name the same key.
    if (!command("SELECT pg_advisory_lock(4932166787470150245)", {}, &result,
                 QStringLiteral("waiting for the schema lock")))
        return result.reason;
    QString problem;
    if (command("BEGIN", {}, &result, QStringLiteral("starting the schema upgrade"))
        && command("CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)", {},
                   &result, QStringLiteral("creating the version table"))) {
        // An empty version table reads as 0. A new database thus runs both entries, one at version
        // 1 runs the second alone, and one at version 2 runs none.
        PGresult *answer = run("SELECT coalesce(max(version), 0) FROM schema_version", {});
        // Stays at -1 when the version cannot be read; the loop's version >= 0 then keeps the
        // index from starting before the array.
        int version = -1;
        if (PQresultStatus(answer) == PGRES_TUPLES_OK && PQntuples(answer) == 1)
            version = QString::fromUtf8(PQgetvalue(answer, 0, 0), PQgetlength(answer, 0, 0))
                          .toInt();
        else
            problem = error(answer, QStringLiteral("reading the schema version")).reason;
        PQclear(answer);
        if (version > postgresSchemaVersion) {
            problem = QStringLiteral("the schema is at version %1, newer than this collector "
                                     "knows (%2); use a newer collector")
                          .arg(version)
                          .arg(postgresSchemaVersion);
        }
        for (int next = version + 1; problem.isEmpty() && version >= 0 && next <= postgresSchemaVersion;
             ++next) {
            // PQexec rather than run(), because an entry holds several statements and a prepared
            // statement takes one. Execution stops at the first that fails, and its error is what
            // comes back.
            PGresult *applied = PQexec(m_conn, postgresMigrations[next - 1]);
            if (PQresultStatus(applied) != PGRES_COMMAND_OK)
                problem = error(applied, QStringLiteral("upgrading the schema to version %1")
                                             .arg(next))
                              .reason;
            PQclear(applied);
            // Delete and insert keep the table at one row. Both belong to the same transaction as
            // the entry, so the recorded version cannot differ from the schema.
            if (problem.isEmpty()
                && (!command("DELETE FROM schema_version", {}, &result, "recording the version")
                    || !command("INSERT INTO schema_version (version) VALUES ($1)",
                                {QByteArray::number(next)}, &result, "recording the version")))
                problem = result.reason;
        }
        if (problem.isEmpty()
            && !command("COMMIT", {}, &result, QStringLiteral("committing the schema")))
            problem = result.reason;
    } else {
        problem = result.reason;
    }
    // Comes before the unlock: an aborted transaction would refuse that statement, and the next
    // collector should find the upgrade either committed or undone.
    rollback();
    command("SELECT pg_advisory_unlock(4932166787470150245)");
    return problem;
}
