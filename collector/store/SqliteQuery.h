// The statement wrapper both the connection and the store's operations step through.
#pragma once

#include "RollUp.h"

#include <QByteArray>
#include <QDate>
#include <QString>

#include <sqlite3.h>

// One use of a prepared statement: binds its parameters, steps it and reads its columns, and
// resets it when done, so that it holds no lock and can be used again.
class SqliteQuery
{
public:
    explicit SqliteQuery(sqlite3_stmt *statement) : m_statement(statement) {}
    ~SqliteQuery()
    {
        if (m_statement) {
            sqlite3_reset(m_statement);
            sqlite3_clear_bindings(m_statement);
        }
    }
    SqliteQuery(const SqliteQuery &) = delete;
    SqliteQuery &operator=(const SqliteQuery &) = delete;

    explicit operator bool() const { return m_statement != nullptr; }
    SqliteQuery &bind(int index, const QString &text)
    {
        const QByteArray utf8 = text.toUtf8();
        sqlite3_bind_text(m_statement, index, utf8.constData(), int(utf8.size()),
                          SQLITE_TRANSIENT);
        return *this;
    }
    SqliteQuery &bindBytes(int index, const QByteArray &utf8)
    {
        sqlite3_bind_text(m_statement, index, utf8.constData(), int(utf8.size()),
                          SQLITE_TRANSIENT);
        return *this;
    }
    SqliteQuery &bind(int index, qint64 value)
    {
        sqlite3_bind_int64(m_statement, index, value);
        return *this;
    }
    SqliteQuery &bindNull(int index)
    {
        sqlite3_bind_null(m_statement, index);
        return *this;
    }
    int step() { return sqlite3_step(m_statement); }
    void reset() { sqlite3_reset(m_statement); }
    // Steps a statement that returns no rows; SQLITE_DONE on success.
    int run()
    {
        const int rc = step();
        sqlite3_reset(m_statement);
        return rc;
    }
    qint64 integer(int column) const { return sqlite3_column_int64(m_statement, column); }
    bool isNull(int column) const
    {
        return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
    }
    QByteArray bytes(int column) const
    {
        const auto *data = static_cast<const char *>(sqlite3_column_blob(m_statement, column));
        return QByteArray(data, sqlite3_column_bytes(m_statement, column));
    }
    QString text(int column) const
    {
        const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(m_statement, column));
        return QString::fromUtf8(data, sqlite3_column_bytes(m_statement, column));
    }
    QDate day(int column) const
    {
        const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(m_statement, column));
        return RollUp::parseDay(data, sqlite3_column_bytes(m_statement, column));
    }

private:
    sqlite3_stmt *m_statement;
};
