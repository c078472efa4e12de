/*
 * Chooses the storage class by the prefix of the database string and hands over to it, and decides
 * which URLs may be announced.
 */
#include "Store.h"

#include "PostgresStore.h"
#include "SqliteStore.h"

#include <QUrl>

bool Announcement::isWebPage(const QString &url)
{
    if (url.size() > 2000)
        return false;
    // QUrl gives the scheme in lower case, so HTTPS:// passes as it does in a browser.
    const QUrl parsed(url, QUrl::StrictMode);
    return parsed.isValid() && !parsed.host().isEmpty()
           && (parsed.scheme() == QLatin1String("https")
               || parsed.scheme() == QLatin1String("http"));
}

std::unique_ptr<Store> Store::open(const QString &database, QString *error)
{
    QString ignored;
    // A null error is pointed at a local string, so everything below can write to it unchecked.
    if (!error)
        error = &ignored;
    // The prefix is 7 characters, so sqlite:/a/b opens /a/b; a PostgreSQL URI is passed on whole.
    if (database.startsWith(QLatin1String("sqlite:")))
        return SqliteStore::open(database.mid(7), error);
    if (database.startsWith(QLatin1String("postgresql://"))
        || database.startsWith(QLatin1String("postgres://")))
        return PostgresStore::open(database, error);
    *error = QStringLiteral("unknown database \"%1\": give sqlite:PATH or a "
                            "postgresql://... URI")
                 .arg(database);
    return nullptr;
}
