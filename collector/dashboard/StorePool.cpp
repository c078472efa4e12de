// Apart from the dashboard's pages: lending connections to threads is a job of its own.
#include "StorePool.h"

StorePool::StorePool(const QString &database) : m_database(database) {}

StorePool::Connection::Connection(StorePool *pool) : m_pool(pool)
{
    {
        std::lock_guard<std::mutex> lock(m_pool->m_mutex);
        if (!m_pool->m_idle.empty()) {
            m_store = std::move(m_pool->m_idle.back());
            m_pool->m_idle.pop_back();
        }
    }
    if (!m_store) {
        QString error;
        m_store = Store::open(m_pool->m_database, &error);
    }
}

StorePool::Connection::~Connection()
{
    if (!m_store)
        return;
    std::lock_guard<std::mutex> lock(m_pool->m_mutex);
    m_pool->m_idle.push_back(std::move(m_store));
}
