// Signing in and out, away from the pages: cookies, tokens and password checks in one place.
#include "Sessions.h"

#include "FormFields.h"
#include "PasswordHash.h"
#include "Replies.h"

#include <QDateTime>
#include <QUrl>

#include <sodium.h>

namespace {

// Names the cookie that login() sets, signedIn() reads and logout() clears; all three have to
// agree on it.
const char sessionCookie[] = "kelvane_session";
// Binds the login form to the browser that loaded it: the form's token must equal it.
const char loginCookie[] = "kelvane_login";
// Works out in int as 43,200,000, which fits; a lifetime of 25 days would overflow before it is
// widened to qint64.
const qint64 sessionLifetimeMs = 12 * 3600 * 1000;
// signedIn() turns away any session token of another length, so changing this number ends every
// session already handed out.
const int tokenBytes = 32;
// Argon2id takes tens of megabytes per check: a burst of logins must not exhaust memory.
const int concurrentPasswordChecks = 2;
// Longer names or passwords are refused before any hashing.
const int longestCredential = 1024;

const char failedLogin[] = "The name or the password is not right, or the form had expired. "
                           "Please try again.";
const char refusedFormText[] = "The form had expired or came from another site. "
                               "Reload the page and try again.";

// The URL alphabet without padding needs no quoting in a cookie or a form field. The 32 bytes of a
// token become 43 characters.
QByteArray base64Url(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray randomBytes(int size)
{
    // The buffer may start uninitialized because randombytes_buf fills every byte of it.
    QByteArray bytes(size, Qt::Uninitialized);
    randombytes_buf(bytes.data(), size_t(bytes.size()));
    return bytes;
}

// Only this digest of a session token is stored: the table holds no working cookies.
QByteArray tokenHash(const QByteArray &token)
{
    // An unkeyed, unsalted digest gives the same result for the same token, which signedIn() needs
    // to find the row by it. The token is 32 random bytes, so there is nothing to guess from a
    // dictionary, unlike a password.
    QByteArray hash(crypto_generichash_BYTES, Qt::Uninitialized);
    crypto_generichash(reinterpret_cast<unsigned char *>(hash.data()), size_t(hash.size()),
                       reinterpret_cast<const unsigned char *>(token.constData()),
                       quint64(token.size()), nullptr, 0);
    return hash;
}

// Two empty values do not match: otherwise a request lacking both the cookie and the form field
// would pass. The sizes are compared first because sodium_memcmp reads the same number of bytes
// from both, in a time that does not depend on where they differ.
bool sameSecret(const QByteArray &a, const QByteArray &b)
{
    return !a.isEmpty() && a.size() == b.size()
        && sodium_memcmp(a.constData(), b.constData(), size_t(a.size())) == 0;
}

// Gives the first cookie of that name, or an empty array, which callers treat as no token. For
// "a=1; b=2" the second pair is " b=2", hence the trimming. Only the first equals sign splits a
// pair, so a value may contain more of them.
QByteArray cookie(const HttpRequest &request, const QByteArray &name)
{
    for (const auto &header : request.headers) {
        if (header.first != "cookie")
            continue;
        for (const QByteArray &pair : header.second.split(';')) {
            const int equals = pair.indexOf('=');
            if (equals > 0 && pair.left(equals).trimmed() == name)
                return pair.mid(equals + 1).trimmed();
        }
    }
    return QByteArray();
}

// A form posted from another site is refused even before its token is looked at. Browsers
// send "Origin: null" for our own forms under Referrer-Policy: no-referrer, so null proves
// nothing either way and the token decides.
bool crossOrigin(const HttpRequest &request)
{
    const QByteArray site = request.header("sec-fetch-site");
    // A client that does not send this header falls through to the Origin check. "same-site" is
    // refused too, since a sibling subdomain is not this dashboard; "none" means the user started
    // the request directly.
    if (!site.isEmpty() && site != "same-origin" && site != "none")
        return true;
    const QByteArray origin = request.header("origin");
    if (origin.isEmpty() || origin == "null")
        return false;
    const QUrl url(QString::fromLatin1(origin));
    if (!url.isValid())
        return true;
    // Behind a proxy that rewrites Host, the browser's host arrives as X-Forwarded-Host.
    const QString authority = url.authority(QUrl::FullyEncoded);
    for (const QByteArray &name : {QByteArray("host"), QByteArray("x-forwarded-host")}) {
        // A chain of proxies may send a comma-separated list, of which the first entry counts.
        // Splitting an empty value still yields one empty entry, so taking the first is valid when
        // the header is absent.
        const QByteArray host = request.header(name).split(',').constFirst().trimmed();
        if (!host.isEmpty()
            && authority.compare(QString::fromLatin1(host), Qt::CaseInsensitive) == 0)
            return false;
    }
    return true;
}

// The server itself is started without TLS, so only the proxy's header can tell that the browser's
// side is encrypted.
bool throughTls(const HttpRequest &request)
{
    return request.header("x-forwarded-proto").trimmed().toLower() == "https";
}

// A browser replaces or deletes a cookie only when name and path match those it was set with, so
// callers must repeat the same path. A maxAgeSeconds of 0 deletes it.
QByteArray cookieHeader(const HttpRequest &request, const QByteArray &name,
                        const QByteArray &value, const QByteArray &path, qint64 maxAgeSeconds)
{
    QByteArray header = name + '=' + value + "; Path=" + path + "; Max-Age="
        + QByteArray::number(maxAgeSeconds) + "; HttpOnly; SameSite=Strict";
    // Over plain HTTP a browser would discard a Secure cookie, and signing in would never take
    // hold.
    if (throughTls(request))
        header += "; Secure";
    return header;
}

} // namespace

DashboardPages::Viewer Sessions::SignedIn::viewer() const
{
    return {session.account, QString::fromLatin1(session.csrfToken)};
}

Sessions::Sessions(StorePool *stores)
    : m_stores(stores)
    , m_passwordChecks(concurrentPasswordChecks)
{
}

QString Sessions::refusedForm()
{
    return QString::fromLatin1(refusedFormText);
}

std::optional<Sessions::SignedIn> Sessions::signedIn(const HttpRequest &request, Store &store)
{
    // A missing cookie decodes to nothing and fails the length check below, so the database is not
    // asked.
    const QByteArray token = QByteArray::fromBase64(cookie(request, sessionCookie),
                                                    QByteArray::Base64UrlEncoding);
    if (token.size() != tokenBytes)
        return std::nullopt;
    const QByteArray hash = tokenHash(token);
    const std::optional<Store::Session> session = store.session(hash);
    if (!session)
        return std::nullopt;
    // A session is over in the very millisecond it expires. Nothing here moves the expiry forward,
    // however active the user is.
    if (session->expiresAtMs <= QDateTime::currentMSecsSinceEpoch()) {
        store.removeSession(hash);
        return std::nullopt;
    }
    // The digest goes along so that logout() can remove the row without decoding the cookie again.
    return SignedIn{hash, *session};
}

bool Sessions::formAccepted(const HttpRequest &request, const QUrlQuery &fields,
                            const Store::Session &session)
{
    return !crossOrigin(request)
        && sameSecret(FormFields::value(fields, QStringLiteral("csrf")).toLatin1(),
                      session.csrfToken);
}

// Each showing replaces the cookie, so a login form still open in another tab no longer matches
// and has to be loaded again.
HttpResponse Sessions::loginPage(const HttpRequest &request, int status, const QString &error)
{
    // A fresh form token each time the form is shown; the cookie carries its twin.
    const QByteArray token = base64Url(randomBytes(tokenBytes));
    HttpResponse response = Replies::page(status, DashboardPages::login(QString::fromLatin1(token),
                                                                         error));
    // The form stays usable for an hour, and the path keeps the cookie off requests to the other
    // pages.
    response.headers.append({QByteArrayLiteral("Set-Cookie"),
                             cookieHeader(request, loginCookie, token, "/login", 3600)});
    return response;
}

HttpResponse Sessions::login(const HttpRequest &request)
{
    const QUrlQuery fields = FormFields::parse(request.body);
    const QByteArray name = FormFields::value(fields, QStringLiteral("name")).toUtf8();
    const QByteArray password = FormFields::value(fields, QStringLiteral("password")).toUtf8();
    const QByteArray formToken = FormFields::value(fields, QStringLiteral("csrf")).toLatin1();
    const QString failed = QString::fromLatin1(failedLogin);

    // Every failure answers alike, so the answer tells nothing about which part was wrong.
    if (crossOrigin(request) || !sameSecret(formToken, cookie(request, loginCookie))
        || name.isEmpty() || name.size() > longestCredential
        || password.size() > longestCredential) {
        // The reply carries a new token and cookie, so the user can try again at once.
        return loginPage(request, 403, failed);
    }

    StorePool::Connection store(m_stores);
    if (!store)
        return Replies::unavailable();
    // The first login to get here makes the decoy while others arriving meanwhile wait; afterwards
    // it is only read, so it needs no lock.
    std::call_once(m_decoyOnce, [this] { m_decoyHash = PasswordHash::make(randomBytes(16)); });
    const std::optional<QByteArray> hash = store->passwordHash(QString::fromUtf8(name));

    // Waits up to 30 seconds for one of the two permits before giving up.
    if (!m_passwordChecks.tryAcquire(1, 30000))
        return Replies::unavailable();
    // An unknown name costs the same hashing as a known one.
    const bool verified = PasswordHash::verify(hash ? *hash : m_decoyHash, password) && hash;
    // No return may come between taking the permit and this line, or one of the two would be lost
    // for good.
    m_passwordChecks.release();
    if (!verified)
        return loginPage(request, 403, failed);

    const QByteArray token = randomBytes(tokenBytes);
    // Stored as it is, not as a digest, because later pages must write it into their forms.
    const QByteArray csrf = base64Url(randomBytes(tokenBytes));
    const StoreResult added = store->addSession(tokenHash(token), QString::fromUtf8(name), csrf,
                                                QDateTime::currentMSecsSinceEpoch()
                                                    + sessionLifetimeMs);
    if (!added.ok())
        return Replies::unavailable();
    // The cookie goes out only once the session is stored, so it never names a row that failed to
    // be written.
    HttpResponse response = Replies::redirect("/");
    response.headers.append({QByteArrayLiteral("Set-Cookie"),
                             cookieHeader(request, sessionCookie, base64Url(token), "/",
                                          sessionLifetimeMs / 1000)});
    // The login token has served its purpose and is deleted under the path it was set with.
    response.headers.append({QByteArrayLiteral("Set-Cookie"),
                             cookieHeader(request, loginCookie, QByteArray(), "/login", 0)});
    return response;
}

HttpResponse Sessions::logout(const HttpRequest &request)
{
    StorePool::Connection store(m_stores);
    if (!store)
        return Replies::unavailable();
    const std::optional<SignedIn> user = signedIn(request, *store);
    if (!user)
        return Replies::redirect("/login");
    const QUrlQuery fields = FormFields::parse(request.body);
    // Without this check another site could sign the user out.
    if (!formAccepted(request, fields, user->session))
        return Replies::notice(user->viewer(), 403, QStringLiteral("Refused"), refusedForm());
    // Removing the row is what ends the session; a copy of the cookie then finds nothing.
    store->removeSession(user->tokenHash);
    HttpResponse response = Replies::redirect("/login");
    response.headers.append({QByteArrayLiteral("Set-Cookie"),
                             cookieHeader(request, sessionCookie, QByteArray(), "/", 0)});
    return response;
}
