// The PostgreSQL back-end as the collector sees it; its connection is PostgresConnection.
#pragma once

#include "Store.h"

#include <memory>

class PostgresConnection;

// Storage in a PostgreSQL database that several collectors, on several machines, write to at
// once: roll-ups are added to with upserts, never read and written back, and schema upgrades
// run under an advisory lock.
class PostgresStore : public Store
{
public:
    // Connects (libpq URI or key=value string) and brings the schema to the current version.
    static std::unique_ptr<PostgresStore> open(const QString &conninfo, QString *error);
    ~PostgresStore() override;

    StoreResult append(const std::vector<Event> &events) override;
    // One connection commits while the other builds its batch.
    int usefulWriters() const override { return 2; }
    StoreResult forEachEvent(const std::function<void(const QByteArray &json)> &visit) override;
    qint64 forgetUser(const QString &userId) override;
    qint64 deleteEventsBefore(qint64 receivedAtMs) override;

    std::optional<std::vector<Announcement>> announcements() override;
    StoreResult announce(const Announcement &announcement) override;
    bool withdraw(qint32 appId, std::optional<qint32> brandId) override;

    std::optional<std::vector<DailyCount>> dailyCounts(const QDate &from, const QDate &to,
                                                       std::optional<qint32> appId) override;
    std::optional<std::vector<DurationBucket>> durations(const QDate &from, const QDate &to,
                                                         std::optional<qint32> appId) override;

    StoreResult setAccount(const QString &name, const QByteArray &passwordHash) override;
    std::optional<QByteArray> passwordHash(const QString &name) override;
    StoreResult addSession(const QByteArray &tokenHash, const QString &account,
                           const QByteArray &csrfToken, qint64 expiresAtMs) override;
    std::optional<Session> session(const QByteArray &tokenHash) override;
    void removeSession(const QByteArray &tokenHash) override;

    // The schema version this code creates and understands.
    static int schemaVersion();

private:
    explicit PostgresStore(std::unique_ptr<PostgresConnection> connection);
    StoreResult writeBatch(const std::vector<Event> &events);

    std::unique_ptr<PostgresConnection> m_db;
};
