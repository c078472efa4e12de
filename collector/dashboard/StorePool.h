// The pool the dashboard's pages and its sign-in both draw on, so it stands apart from both.
#pragma once

#include "Store.h"

#include <QString>

#include <memory>
#include <mutex>
#include <vector>

// The dashboard's connections to its database. A request borrows one and gives it back, so
// that each is used by one thread at a time and a page does not pay for a new connection.
class StorePool
{
public:
    // database: as for Store::open.
    explicit StorePool(const QString &database);

    // An idle connection, or a new one when none is idle, until it goes out of scope; false
    // when the database cannot be opened.
    class Connection
    {
    public:
        explicit Connection(StorePool *pool);
        ~Connection();
        Connection(const Connection &) = delete;
        Connection &operator=(const Connection &) = delete;

        Store *operator->() const { return m_store.get(); }
        Store &operator*() const { return *m_store; }
        explicit operator bool() const { return bool(m_store); }

    private:
        StorePool *const m_pool;
        std::unique_ptr<Store> m_store;
    };

private:
    const QString m_database;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Store>> m_idle;
};
