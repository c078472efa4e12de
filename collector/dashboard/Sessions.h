// Signing in apart from the pages, so that what guards the dashboard can be read on its own.
#pragma once

#include "DashboardPages.h"
#include "Http.h"
#include "Store.h"
#include "StorePool.h"

#include <QByteArray>
#include <QSemaphore>
#include <QString>
#include <QUrlQuery>

#include <mutex>
#include <optional>

// Who may see the dashboard: the login form and the check of its password, the session cookie
// it hands out, and the tokens that bind every form to the browser that loaded it. Called from
// several server threads at once.
class Sessions
{
public:
    struct SignedIn
    {
        QByteArray tokenHash;
        Store::Session session;
        DashboardPages::Viewer viewer() const;
    };

    explicit Sessions(StorePool *stores);

    // The session the request's cookie names, while it lasts; an expired one is removed.
    std::optional<SignedIn> signedIn(const HttpRequest &request, Store &store);
    // A form of a signed-in page: from our own pages and carrying the session's token.
    static bool formAccepted(const HttpRequest &request, const QUrlQuery &fields,
                             const Store::Session &session);

    HttpResponse loginPage(const HttpRequest &request, int status, const QString &error);
    HttpResponse login(const HttpRequest &request);
    HttpResponse logout(const HttpRequest &request);

    // Why a form of a signed-in page was refused.
    static QString refusedForm();

private:
    StorePool *const m_stores;
    QSemaphore m_passwordChecks;
    std::once_flag m_decoyOnce;
    QByteArray m_decoyHash;
};
