// What every PostgreSQL operation stands on, kept apart from the operations themselves.
#pragma once

#include "Store.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

// One connection to the PostgreSQL server, made ready for the store: UTF-8, the schema at the
// current version (upgraded under an advisory lock, so that collectors started together take
// turns), connected again after the server went away, each statement prepared once, and the
// server's error codes told as StoreResults.
class PostgresConnection
{
public:
    // A bound parameter in text form; empty for SQL NULL.
    using Param = std::optional<QByteArray>;

    // Connects (libpq URI or key=value string) and brings the schema to the current version.
    static std::unique_ptr<PostgresConnection> open(const QString &conninfo, QString *error);
    ~PostgresConnection();
    PostgresConnection(const PostgresConnection &) = delete;
    PostgresConnection &operator=(const PostgresConnection &) = delete;

    // The schema version this code creates and understands.
    static int schemaVersion();

    PGconn *handle() const { return m_conn; }
    // Connects again after the server went away; false when it is still out of reach.
    bool connected(StoreResult *result);
    // Runs the SQL as a statement prepared once per connection; never null.
    PGresult *run(const char *sql, const std::vector<Param> &params);
    bool command(const char *sql, const std::vector<Param> &params = {},
                 StoreResult *result = nullptr, const QString &doing = {});
    StoreResult error(PGresult *result, const QString &doing) const;
    void rollback();

private:
    explicit PostgresConnection(PGconn *conn);
    QString migrate();

    PGconn *m_conn = nullptr;
    std::unordered_map<std::string, std::string> m_statements;   // SQL to prepared name
};
