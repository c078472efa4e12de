// What every SQLite operation stands on, kept apart from the operations themselves.
#pragma once

#include "Store.h"

#include <QString>

#include <memory>
#include <string>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

// One connection to the SQLite file, made ready for the store: WAL with full syncs, the schema
// at the current version, each statement prepared once, SQLite's codes told as StoreResults.
class SqliteConnection
{
public:
    // Opens or creates the file and brings its schema to the current version.
    static std::unique_ptr<SqliteConnection> open(const QString &path, QString *error);
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection &) = delete;
    SqliteConnection &operator=(const SqliteConnection &) = delete;

    // The schema version this code creates and understands.
    static int schemaVersion();

    sqlite3 *handle() const { return m_db; }
    // How long a write waits for another connection's lock before answering Busy.
    void setBusyTimeout(int ms);
    // The statement for the SQL, prepared once per connection and reset for reuse.
    sqlite3_stmt *statement(const char *sql, int *rc);
    StoreResult error(int rc, const QString &doing) const;
    int exec(const char *sql);
    void rollback();

private:
    explicit SqliteConnection(sqlite3 *db);
    QString migrate();

    sqlite3 *m_db = nullptr;
    std::unordered_map<std::string, sqlite3_stmt *> m_statements;
};
