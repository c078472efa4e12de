#pragma once

// A private PostgreSQL server for one test program, started and stopped through
// private-postgres.sh (the launcher the collector's tests and benchmark share): a fresh cluster
// in a temporary folder, reachable only through a Unix socket in that folder, stopped when the
// object goes.

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <libpq-fe.h>

class PostgresCluster
{
public:
    PostgresCluster() : m_dir(QStringLiteral("/tmp/kelvane-pg-XXXXXX")) {}
    ~PostgresCluster() { stop(); }
    PostgresCluster(const PostgresCluster &) = delete;
    PostgresCluster &operator=(const PostgresCluster &) = delete;

    // Creates the cluster on the first call and starts the server; false with *error set when
    // PostgreSQL is not installed or does not come up.
    bool start(QString *error)
    {
        if (m_running)
            return true;
        if (!m_dir.isValid()) {
            *error = QStringLiteral("cannot create a temporary folder for PostgreSQL");
            return false;
        }
        if (!run(QStringLiteral("start"), error))
            return false;
        m_running = true;
        return true;
    }

    void stop()
    {
        if (!m_running)
            return;
        QString ignored;
        run(QStringLiteral("stop"), &ignored);
        m_running = false;
    }

    // A libpq URI for a database of the cluster.
    QString uri(const QString &database = QStringLiteral("postgres")) const
    {
        return QStringLiteral("postgresql:///%1?host=%2&port=%3&user=postgres")
            .arg(database, QString::fromLatin1(QUrl::toPercentEncoding(m_dir.path())),
                 QString::number(port));
    }

    // Creates an empty database and returns its URI, or an empty string with *error set.
    QString createDatabase(QString *error)
    {
        // The name comes from a counter, never from input.
        const QString name = QStringLiteral("test_%1").arg(++m_databases);
        PGconn *conn = PQconnectdb(uri().toUtf8().constData());
        PGresult *result = nullptr;
        if (PQstatus(conn) == CONNECTION_OK) {
            const QByteArray sql = "CREATE DATABASE " + name.toLatin1();
            result = PQexec(conn, sql.constData());
        }
        const bool ok = result && PQresultStatus(result) == PGRES_COMMAND_OK;
        if (!ok)
            *error = QStringLiteral("cannot create a database: %1")
                         .arg(QString::fromUtf8(PQerrorMessage(conn)));
        PQclear(result);
        PQfinish(conn);
        return ok ? uri(name) : QString();
    }

    QString logPath() const { return m_dir.filePath(QStringLiteral("server.log")); }

    static const int port = 5432;

private:
    bool run(const QString &command, QString *error)
    {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral(KELVANE_PRIVATE_POSTGRES), {command, m_dir.path()});
        if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit
            || process.exitCode() != 0) {
            *error = QStringLiteral("PostgreSQL %1 failed: %2 %3")
                         .arg(command, process.errorString(),
                              QString::fromLocal8Bit(process.readAll()));
            return false;
        }
        return true;
    }

    QTemporaryDir m_dir;
    bool m_running = false;
    int m_databases = 0;
};
