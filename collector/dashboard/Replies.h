// The answers every part of the dashboard gives, so that each carries the same headers.
#pragma once

#include "DashboardPages.h"
#include "Http.h"

#include <QByteArray>
#include <QString>

// The dashboard's answers. Each carries a content security policy without scripts, nosniff,
// DENY framing and no referrer, and is not cached unless it says otherwise.
namespace Replies {

void addSecurityHeaders(HttpResponse &response, bool cacheable = false);

// An HTML page of the status.
HttpResponse page(int status, const QString &html);
// 303 to the location.
HttpResponse redirect(const QByteArray &location);
// DashboardPages::notice as a page of the status.
HttpResponse notice(const DashboardPages::Viewer &viewer, int status, const QString &title,
                    const QString &text);
HttpResponse methodNotAllowed(const QByteArray &allowed);
// 503 with Retry-After: the database cannot be reached.
HttpResponse unavailable();

} // namespace Replies
