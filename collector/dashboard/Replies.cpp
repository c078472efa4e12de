// Shared by the pages and by signing in, so neither holds the other's answers.
#include "Replies.h"

namespace Replies {

// Appends without looking for headers already there, so call it once per response; page() and
// redirect() already do.
void addSecurityHeaders(HttpResponse &response, bool cacheable)
{
    // With default-src at 'none', whatever a page loads needs its own entry here, or the browser
    // blocks it. form-action and frame-ancestors are spelled out because default-src does not
    // cover them.
    response.headers.append({QByteArrayLiteral("Content-Security-Policy"),
                             QByteArrayLiteral("default-src 'none'; style-src 'self'; "
                                               "img-src 'self' data:; form-action 'self'; "
                                               "frame-ancestors 'none'")});
    response.headers.append({QByteArrayLiteral("X-Content-Type-Options"),
                             QByteArrayLiteral("nosniff")});
    response.headers.append({QByteArrayLiteral("X-Frame-Options"), QByteArrayLiteral("DENY")});
    response.headers.append({QByteArrayLiteral("Referrer-Policy"),
                             QByteArrayLiteral("no-referrer")});
    // no-store keeps pages with figures or a session's token out of caches; a cacheable answer may
    // be reused for an hour.
    response.headers.append({QByteArrayLiteral("Cache-Control"),
                             cacheable ? QByteArrayLiteral("max-age=3600")
                                       : QByteArrayLiteral("no-store")});
}

HttpResponse page(int status, const QString &html)
{
    HttpResponse response;
    response.status = status;
    response.headers.append({QByteArrayLiteral("Content-Type"),
                             QByteArrayLiteral("text/html; charset=utf-8")});
    addSecurityHeaders(response);
    response.body = html.toUtf8();
    return response;
}

// 303 makes the browser fetch the location with GET, so reloading after a posted form does not
// post it again.
HttpResponse redirect(const QByteArray &location)
{
    HttpResponse response;
    response.status = 303;
    response.headers.append({QByteArrayLiteral("Location"), location});
    addSecurityHeaders(response);
    return response;
}

HttpResponse notice(const DashboardPages::Viewer &viewer, int status, const QString &title,
                    const QString &text)
{
    return page(status, DashboardPages::notice(viewer, title, text));
}

// Built on notice() and so on page(), which has already added the security headers; only Allow,
// which HTTP requires with a 405, is left to append. The viewer is empty because none is passed
// in.
HttpResponse methodNotAllowed(const QByteArray &allowed)
{
    HttpResponse response = notice(DashboardPages::Viewer(), 405,
                                   QStringLiteral("Method not allowed"),
                                   QStringLiteral("This page does not answer that method."));
    response.headers.append({QByteArrayLiteral("Allow"), allowed});
    return response;
}

HttpResponse unavailable()
{
    HttpResponse response = notice(DashboardPages::Viewer(), 503,
                                   QStringLiteral("Database unavailable"),
                                   QStringLiteral("The database cannot be reached just now. "
                                                  "Please try again in a moment."));
    // In seconds; tells clients that the failure is temporary and when to try again.
    response.headers.append({QByteArrayLiteral("Retry-After"), QByteArrayLiteral("5")});
    return response;
}

} // namespace Replies
