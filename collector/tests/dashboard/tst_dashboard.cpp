// The dashboard as the HTTP server calls it: requests in, responses out, over a SQLite store
// seeded with a known set of events.

#include "Dashboard.h"
#include "PasswordHash.h"
#include "Store.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <sodium.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

// The one account in the seeded store. initTestCase creates it, and logins, sessions and the
// "Logged in as" check refer to it.
const QString account = QStringLiteral("admin");
// The space, the plus and the ampersand have a meaning of their own in a form body: unencoded, '&'
// would end the field and '+' would be read as a space. A login with this password therefore also
// shows that the form is decoded properly.
const QByteArray password = QByteArrayLiteral("correct horse+battery&staple");
// Covers the fixed dates of knownEvents(), 2 to 4 March, so that the expected figures do not
// depend on the day the tests run.
const QByteArray range = QByteArrayLiteral("from=2026-03-01&to=2026-03-31");
// One value has double quotes and the other single quotes, so that hostileTextIsEscaped() can look
// for both &quot; and &#39;.
const QString hostileVersion = QStringLiteral("<script>alert(\"v\")</script>");
const QString hostileLocale = QStringLiteral("<script>alert('l')</script>");

// Milliseconds since the epoch for a full hour of an ISO day. UTC is given explicitly, so an event
// lands on the same day whatever the time zone of the machine.
qint64 at(const char *day, int hour = 12)
{
    return QDateTime(QDate::fromString(QLatin1String(day), Qt::ISODate), QTime(hour, 0), Qt::UTC)
        .toMSecsSinceEpoch();
}

// Builds an event as if received at the given time. Every event made here shares one user and one
// session, so the figures expected below count events and not distinct users: five NewUser events
// from user-1 are five new users.
Event event(const QString &method, qint32 appId, const QString &version, qint64 receivedAtMs,
            const QJsonObject &extra = QJsonObject())
{
    Event e;
    e.method = method;
    e.appId = appId;
    e.appVersion = version;
    e.userId = QStringLiteral("user-1");
    e.appSessionId = QStringLiteral("session-1");
    e.receivedAtMs = receivedAtMs;
    // The extra fields go in first and the common ones after them, since insert() replaces an
    // existing key: a caller cannot make the fields disagree with the event's own method,
    // application or version.
    e.fields = extra;
    e.fields.insert(QStringLiteral("Method"), method);
    e.fields.insert(QStringLiteral("AppID"), QString::number(appId));
    e.fields.insert(QStringLiteral("AppVersion"), version);
    return e;
}

// Application 7, mostly version 1.0, in March 2026:
//   new users 3 (de_DE, fr_FR, a hostile locale), installs 2 (de_DE), opens 4 (OS 12, 12, 11,
//   12) plus one by a hostile version;
//   conversions: 7 mp3 jobs completed in 1, 2, 3, 4, 5, 6, 100 s; 4 flac in 10, 20, 30, 40 s;
//   one mp3 cancelled (and then completed, as the program sends it); failed: one with EC3,
//   one flac with EC9, and one mp3 with EC4 and one flac with EC7 that older programs then
//   report completed in 50 and 60 s; one still running: 17 started, 11 completed,
//   1 cancelled, 4 failed; EC1 twice.
// Application 9: 5 new users. Application 11: one opening today, for the default range.
std::vector<Event> knownEvents()
{
    const QString v1 = QStringLiteral("1.0");
    std::vector<Event> events;
    const auto locale = [](const QString &name) {
        return QJsonObject{{QStringLiteral("OSLocale"), name}};
    };
    const auto os = [](const QString &name) {
        return QJsonObject{{QStringLiteral("OSVersion"), name}};
    };
    events.push_back(event(QStringLiteral("NewUser"), 7, v1, at("2026-03-02"),
                           locale(QStringLiteral("de_DE"))));
    events.push_back(event(QStringLiteral("NewUser"), 7, v1, at("2026-03-02"),
                           locale(QStringLiteral("fr_FR"))));
    events.push_back(event(QStringLiteral("NewUser"), 7, v1, at("2026-03-03"),
                           locale(hostileLocale)));
    for (int i = 0; i < 2; ++i) {
        events.push_back(event(QStringLiteral("AppInstalled"), 7, v1, at("2026-03-02"),
                               locale(QStringLiteral("de_DE"))));
    }
    for (const char *osVersion : {"12", "12", "11"}) {
        events.push_back(event(QStringLiteral("AppOpened"), 7, v1, at("2026-03-02"),
                               os(QLatin1String(osVersion))));
    }
    // With the three openings above, this makes 4 for version 1.0. The next one, under the hostile
    // version, brings application 7 to 5 over all versions.
    events.push_back(event(QStringLiteral("AppOpened"), 7, v1, at("2026-03-03"),
                           os(QStringLiteral("12"))));
    events.push_back(event(QStringLiteral("AppOpened"), 7, hostileVersion, at("2026-03-02"),
                           os(QStringLiteral("12"))));

    // Starts are put at 10:00 and their ends at 11:00 of the same day, so a start precedes its end
    // in time as well as in the list.
    const auto start = [&](const QString &id, const char *format) {
        events.push_back(event(QStringLiteral("ConversionStarted"), 7, v1, at("2026-03-02", 10),
                               {{QStringLiteral("ConversionID"), id},
                                {QStringLiteral("FormatToConvertTo"), QLatin1String(format)}}));
    };
    // A completion carries the ID and the seconds but no format. The format its duration counts
    // under has to be found through the start with the same ConversionID, so start() must be
    // called first with that ID.
    const auto complete = [&](const QString &id, int seconds) {
        events.push_back(event(QStringLiteral("ConversionCompleted"), 7, v1,
                               at("2026-03-02", 11),
                               {{QStringLiteral("ConversionID"), id},
                                {QStringLiteral("ConversionDurationInSeconds"), seconds}}));
    };
    // Out of order on purpose for the percentiles: sorted they are 1, 2, 3, 4, 5, 6, 100, so the
    // median is the fourth, 4, and the 95th percentile is the seventh, 100. An average would be
    // pulled far up by the 100.
    const int mp3Seconds[] = {6, 1, 100, 3, 2, 5, 4};
    for (int i = 0; i < 7; ++i) {
        start(QStringLiteral("m%1").arg(i), "mp3");
        complete(QStringLiteral("m%1").arg(i), mp3Seconds[i]);
    }
    // Gives 10, 20, 30 and 40 seconds, an even count with no single middle value. The figures
    // expect the lower of the two middle ones, 20, rather than their mean, 25.
    for (int i = 1; i <= 4; ++i) {
        start(QStringLiteral("f%1").arg(i), "flac");
        complete(QStringLiteral("f%1").arg(i), 10 * i);
    }
    start(QStringLiteral("cancelled"), "mp3");
    events.push_back(event(QStringLiteral("ConversionCancelled"), 7, v1, at("2026-03-02", 11),
                           {{QStringLiteral("ConversionID"), QStringLiteral("cancelled")},
                            {QStringLiteral("ConversionPercentageComplete"), 40},
                            {QStringLiteral("ConversionDurationInSeconds"), 9}}));
    // This completion must not be counted: the conversion has already ended as cancelled. If it
    // were, the completed figure would be 12 instead of 11 and the mp3 count 8 instead of 7.
    complete(QStringLiteral("cancelled"), 9);
    // The failure event has no ConversionID. What ties it to a conversion is the user and session
    // it shares with the start and its place after that start, so each call has to follow the
    // start() it is meant for.
    const auto fail = [&](const char *code) {
        events.push_back(event(QStringLiteral("AppFailed"), 7, v1, at("2026-03-02", 11),
                               {{QStringLiteral("ErrorCode"), QLatin1String(code)}}));
    };
    start(QStringLiteral("failed"), "mp3");
    fail("EC3");
    start(QStringLiteral("exit code"), "flac");
    fail("EC9");
    start(QStringLiteral("crashed"), "mp3");
    fail("EC4");
    // A completion after the failure must change neither the completed count nor the durations:
    // counted, the 50 seconds would make eight mp3 times and move their median. The 60 seconds
    // below would likewise raise the flac 95th percentile from 40 to 60.
    complete(QStringLiteral("crashed"), 50);
    start(QStringLiteral("read error"), "flac");
    fail("EC7");
    complete(QStringLiteral("read error"), 60);
    // Started and not ended, this is the remainder of the sum: 17 started less 11 completed, 1
    // cancelled and 4 failed leaves 1. The two EC1 failures that follow a day later show in the
    // error table but must not turn it into a fifth failed conversion.
    start(QStringLiteral("running"), "mp3");
    for (int i = 0; i < 2; ++i) {
        events.push_back(event(QStringLiteral("AppFailed"), 7, v1, at("2026-03-03"),
                               {{QStringLiteral("ErrorCode"), QStringLiteral("EC1")}}));
    }

    // A second application with the same version name, so that a figure which ignores the
    // application filter shows 8 new users instead of 3 or 5.
    for (int i = 0; i < 5; ++i) {
        events.push_back(event(QStringLiteral("NewUser"), 9, v1, at("2026-03-04"),
                               locale(QStringLiteral("en_GB"))));
    }
    // Uses the current time because a fixed date would drop out of the default range as time
    // passes. An application number of its own keeps it out of the figures for 7 and 9.
    events.push_back(event(QStringLiteral("AppOpened"), 11, QStringLiteral("3.0"),
                           QDateTime::currentMSecsSinceEpoch(), os(QStringLiteral("12"))));
    return events;
}

// Value of the first header with the name, compared without regard to case as HTTP requires. A
// missing header and an empty one both give an empty result.
QByteArray header(const HttpResponse &response, const QByteArray &name)
{
    for (const auto &h : response.headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return QByteArray();
}

// A response may carry several Set-Cookie headers, one per cookie, so header(), which stops at the
// first, is not enough here.
QList<QByteArray> setCookies(const HttpResponse &response)
{
    QList<QByteArray> cookies;
    for (const auto &h : response.headers) {
        if (h.first.compare("Set-Cookie", Qt::CaseInsensitive) == 0)
            cookies.append(h.second);
    }
    return cookies;
}

// "name=value" of the cookie the response sets, or empty.
QByteArray cookieSet(const HttpResponse &response, const QByteArray &name)
{
    // The '=' in the prefix keeps a longer cookie name with the same beginning from matching.
    // Attributes are cut off, so the result can be sent back as it is in a Cookie header. A cookie
    // being cleared gives "name=", which differs from the empty result for no cookie.
    for (const QByteArray &cookie : setCookies(response)) {
        if (cookie.startsWith(name + '='))
            return cookie.left(cookie.indexOf(';'));
    }
    return QByteArray();
}

// Reads the hidden csrf field out of the page, relying on name and value standing next to each
// other in that order. Without a match captured(1) is empty, which callers take as no form on the
// page.
QString formToken(const HttpResponse &response)
{
    static const QRegularExpression token(QStringLiteral("name=\"csrf\" value=\"([^\"]+)\""));
    return token.match(QString::fromUtf8(response.body)).captured(1);
}

// The text of the element with the id, tags inside it removed.
QString textOf(const HttpResponse &response, const QString &id)
{
    // Matches from the id to the end of its opening tag and then takes the text up to the next
    // '<'. Entities stay undecoded. The id is escaped so that its characters are matched
    // literally.
    const QRegularExpression element(QStringLiteral("id=\"%1\"[^>]*>([^<]*)<")
                                         .arg(QRegularExpression::escape(id)));
    const QRegularExpressionMatch match = element.match(QString::fromUtf8(response.body));
    // A missing element gives a text naming the id, so a comparison fails with a readable reason
    // and cannot be mistaken for an element that is present but empty.
    return match.hasMatch() ? match.captured(1) : QStringLiteral("(no element %1)").arg(id);
}

// Builds the request the way the server would hand it over, with the target already split at its
// first '?': "/?app=7" becomes path "/" and query "app=7", and "/login" has an empty query.
HttpRequest request(const QByteArray &method, const QByteArray &target,
                    const QByteArray &cookies = QByteArray(),
                    const QByteArray &body = QByteArray())
{
    HttpRequest r;
    r.method = method;
    const int question = target.indexOf('?');
    r.path = question < 0 ? target : target.left(question);
    r.query = question < 0 ? QByteArray() : target.mid(question + 1);
    // The same host and port as in the Origin header that loginSetsSessionCookie() sends, so that
    // the login there counts as coming from the dashboard's own page.
    r.headers.append(qMakePair(QByteArray("host"), QByteArray("127.0.0.1:47900")));
    if (!cookies.isEmpty())
        r.headers.append({"cookie", cookies});
    if (method == "POST")
        r.headers.append(qMakePair(QByteArray("content-type"),
                                   QByteArray("application/x-www-form-urlencoded")));
    r.body = body;
    return r;
}

// Encodes the values but not the names, which must be plain. The account's password becomes
// correct%20horse%2Bbattery%26staple, so its '&' is not taken for the start of a new field.
QByteArray formBody(const QList<QPair<QByteArray, QByteArray>> &fields)
{
    QByteArray body;
    for (const auto &f : fields) {
        if (!body.isEmpty())
            body += '&';
        body += f.first + '=' + QUrl::toPercentEncoding(QString::fromUtf8(f.second));
    }
    return body;
}

} // namespace

// Tests run in the order of the slots below and share one store, one dashboard and one signed-in
// session. A test that changes shared data has to restore it or use data no other test looks at.
// Qt Test calls a function once for each row of the _data function with its name.
class tst_Dashboard : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void signedOutRequestsGoToLogin_data();
    void signedOutRequestsGoToLogin();
    void failedLoginsAnswerAlike_data();
    void failedLoginsAnswerAlike();
    void loginSetsSessionCookie_data();
    void loginSetsSessionCookie();
    void securityHeadersOnEveryAnswer_data();
    void securityHeadersOnEveryAnswer();
    void figures_data();
    void figures();
    void failureCodesInOrder();
    void overlappingRangesAddUp();
    void todaysEventsShowAtOnce();
    void concurrentPages();
    void hostileTextIsEscaped();
    void announcementNeedsFormToken_data();
    void announcementNeedsFormToken();
    void announceAndWithdraw();
    void logout();
    void expiredSessionIsRefused();
    void unusableDatabaseAnswersUnavailable();

private:
    struct Login
    {
        QByteArray cookie;   // "kelvane_session=..."
        // The token in the forms of a signed-in page, bound to the session. It is not the token of
        // the login form, which goes with the login cookie.
        QByteArray formToken;
    };
    // Loads the login form and posts it; fields override the form's own.
    HttpResponse postLogin(const QByteArray &name, const QByteArray &pass,
                           const QByteArray &tokenMode = "form",
                           const QList<QPair<QByteArray, QByteArray>> &headers = {});
    Login login();
    HttpResponse get(const QByteArray &target);

    // Declared first so that it is destroyed last: the dashboard and the store are gone before the
    // folder with their database is removed.
    QTemporaryDir m_dir;
    QString m_database;
    // The tests' own way into the database the dashboard serves. It lets them add events and
    // sessions without the dashboard being told, and check what was really stored.
    std::unique_ptr<Store> m_store;
    std::unique_ptr<Dashboard> m_dashboard;
    Login m_session;
};

// Runs once before the tests, which Qt Test skips if a check here fails. The order matters: the
// events and the account must be stored before the dashboard is asked, and login() needs both the
// account and the dashboard.
void tst_Dashboard::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Set before the store and the dashboard exist, so that code which looks up the home folder
    // through the environment finds the temporary one and not the user's.
    qputenv("HOME", m_dir.path().toUtf8());
    m_database = QStringLiteral("sqlite:") + m_dir.filePath(QStringLiteral("collector.db"));
    QString error;
    m_store = Store::open(m_database, &error);
    QVERIFY2(m_store, qPrintable(error));
    const StoreResult stored = m_store->append(knownEvents());
    QVERIFY2(stored.ok(), qPrintable(stored.reason));
    QVERIFY(m_store->setAccount(account, PasswordHash::make(password)).ok());
    m_dashboard = std::make_unique<Dashboard>(m_database);
    m_session = login();
    QVERIFY(!m_session.cookie.isEmpty());
}

// Goes through a login as a browser does: fetch the form, then post its token with its cookie.
// tokenMode "form" sends both unchanged, "missing" leaves out the token, "wrong" alters it and "no
// cookie" leaves out the cookie; the extra headers are added to the post.
HttpResponse tst_Dashboard::postLogin(const QByteArray &name, const QByteArray &pass,
                                      const QByteArray &tokenMode,
                                      const QList<QPair<QByteArray, QByteArray>> &headers)
{
    const HttpResponse form = m_dashboard->handle(request("GET", "/login"));
    const QByteArray loginCookie = cookieSet(form, "kelvane_login");
    QByteArray token = formToken(form).toLatin1();
    QByteArray cookies = loginCookie;
    // The wrong token keeps its length and differs in the first character alone: "Qxyz" becomes
    // "Axyz", while "Axyz" becomes "Bxyz". Without the second case a token that happens to begin
    // with A would be sent unchanged and be accepted.
    if (tokenMode == "missing")
        token.clear();
    else if (tokenMode == "wrong")
        token = "A" + token.mid(1) == token ? "B" + token.mid(1) : "A" + token.mid(1);
    else if (tokenMode == "no cookie")
        cookies.clear();
    QList<QPair<QByteArray, QByteArray>> fields = {{"name", name}, {"password", pass}};
    // A missing token means no csrf field at all, not an empty one.
    if (!token.isEmpty())
        fields.append({"csrf", token});
    HttpRequest r = request("POST", "/login", cookies, formBody(fields));
    r.headers.append(headers);
    return m_dashboard->handle(r);
}

// Signs in and then loads the overview for the session's form token. QVERIFY cannot be used in a
// function that returns a value, so a failed login comes back as an empty cookie and the caller
// has to check for it.
tst_Dashboard::Login tst_Dashboard::login()
{
    const HttpResponse response = postLogin(account.toUtf8(), password);
    Login result;
    result.cookie = cookieSet(response, "kelvane_session");
    const HttpResponse page = m_dashboard->handle(request("GET", "/", result.cookie));
    result.formToken = formToken(page).toLatin1();
    return result;
}

HttpResponse tst_Dashboard::get(const QByteArray &target)
{
    return m_dashboard->handle(request("GET", target, m_session.cookie));
}

void tst_Dashboard::signedOutRequestsGoToLogin_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("cookie");
    QTest::newRow("overview") << QByteArray("/?" + range) << QByteArray();
    QTest::newRow("announcements") << QByteArray("/announcements") << QByteArray();
    // 43 characters is the length of 32 bytes in base64url without padding, so this cookie has the
    // right shape but belongs to no stored session. The row after it cannot be decoded at all.
    QTest::newRow("made-up session")
        << QByteArray("/") << QByteArray("kelvane_session=" + QByteArray(43, 'A'));
    QTest::newRow("malformed session") << QByteArray("/") << QByteArray("kelvane_session=%%");
}

void tst_Dashboard::signedOutRequestsGoToLogin()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, cookie);
    const HttpResponse response = m_dashboard->handle(request("GET", target, cookie));
    // 303 makes the browser fetch the login page with GET. The last check makes sure the redirect
    // does not carry the figures in its body.
    QCOMPARE(response.status, 303);
    QCOMPARE(header(response, "Location"), QByteArray("/login"));
    QVERIFY(!response.body.contains("total-new-users"));
}

void tst_Dashboard::failedLoginsAnswerAlike_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("pass");
    QTest::addColumn<QByteArray>("tokenMode");
    QTest::addColumn<QByteArray>("fetchSite");
    // In the first three rows the name or the password is at fault. The other four have both right
    // and must be refused for the token, its cookie or the sending site alone.
    QTest::newRow("wrong password") << account.toUtf8() << QByteArray("wrong")
                                    << QByteArray("form") << QByteArray();
    QTest::newRow("unknown name") << QByteArray("nobody") << password << QByteArray("form")
                                  << QByteArray();
    QTest::newRow("empty password") << account.toUtf8() << QByteArray() << QByteArray("form")
                                    << QByteArray();
    QTest::newRow("missing form token") << account.toUtf8() << password << QByteArray("missing")
                                        << QByteArray();
    QTest::newRow("wrong form token") << account.toUtf8() << password << QByteArray("wrong")
                                      << QByteArray();
    QTest::newRow("token without its cookie") << account.toUtf8() << password
                                              << QByteArray("no cookie") << QByteArray();
    QTest::newRow("cross-site post") << account.toUtf8() << password << QByteArray("form")
                                     << QByteArray("cross-site");
}

void tst_Dashboard::failedLoginsAnswerAlike()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, pass);
    QFETCH(QByteArray, tokenMode);
    QFETCH(QByteArray, fetchSite);
    QList<QPair<QByteArray, QByteArray>> headers;
    if (!fetchSite.isEmpty())
        headers.append({"sec-fetch-site", fetchSite});
    const HttpResponse response = postLogin(name, pass, tokenMode, headers);
    QCOMPARE(response.status, 403);
    QVERIFY(cookieSet(response, "kelvane_session").isEmpty());
    // The same words whatever was wrong, and a fresh form to try again.
    QCOMPARE(textOf(response, QStringLiteral("login-error")),
             QStringLiteral("The name or the password is not right, or the form had expired. "
                            "Please try again."));
    QVERIFY(!formToken(response).isEmpty());
}

void tst_Dashboard::loginSetsSessionCookie_data()
{
    QTest::addColumn<bool>("tls");
    QTest::newRow("plain http") << false;
    QTest::newRow("behind a TLS proxy") << true;
}

void tst_Dashboard::loginSetsSessionCookie()
{
    QFETCH(bool, tls);
    // The headers a browser adds for a form on the same site. The origin matches the request's
    // host, so the login must go through with them present.
    QList<QPair<QByteArray, QByteArray>> headers = {{"origin", "http://127.0.0.1:47900"},
                                                    {"sec-fetch-site", "same-origin"}};
    if (tls)
        headers.append(qMakePair(QByteArray("x-forwarded-proto"), QByteArray("https")));
    const HttpResponse response = postLogin(account.toUtf8(), password, "form", headers);
    QCOMPARE(response.status, 303);
    QCOMPARE(header(response, "Location"), QByteArray("/"));
    QByteArray session;
    // Takes the whole header and not cookieSet(), which would cut off the attributes checked next.
    for (const QByteArray &cookie : setCookies(response)) {
        if (cookie.startsWith("kelvane_session="))
            session = cookie;
    }
    QVERIFY2(session.contains("; HttpOnly"), session.constData());
    QVERIFY2(session.contains("; SameSite=Strict"), session.constData());
    // The path must be exactly "/". Looking for "; Path=/" alone would also accept a longer path
    // such as /login, with which the browser would not send the cookie to the other pages.
    QVERIFY2(session.contains("; Path=/;") || session.endsWith("; Path=/"), session.constData());
    // Secure is expected when the proxy reports https and must be absent otherwise: a browser does
    // not generally send a Secure cookie over plain http, so the login would not hold.
    QCOMPARE(session.contains("; Secure"), tls);
    // 16 is the length of "kelvane_session=". What follows must decode to 32 bytes, the size of
    // the session tokens.
    const QByteArray value = session.left(session.indexOf(';')).mid(16);
    QCOMPARE(QByteArray::fromBase64(value, QByteArray::Base64UrlEncoding).size(), 32);

    const QByteArray cookie = session.left(session.indexOf(';'));
    const HttpResponse overview = m_dashboard->handle(request("GET", "/", cookie));
    QCOMPARE(overview.status, 200);
    QVERIFY(overview.body.contains("Logged in as admin"));
}

void tst_Dashboard::securityHeadersOnEveryAnswer_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<int>("status");
    QTest::newRow("login page") << QByteArray("/login") << false << 200;
    QTest::newRow("overview") << QByteArray("/?" + range) << true << 200;
    QTest::newRow("announcements") << QByteArray("/announcements") << true << 200;
    QTest::newRow("redirect to login") << QByteArray("/") << false << 303;
    QTest::newRow("not found") << QByteArray("/nothing/here") << true << 404;
    // Requested signed out because the login page needs its stylesheet before there is a session.
    QTest::newRow("stylesheet") << QByteArray("/dashboard.css") << false << 200;
}

void tst_Dashboard::securityHeadersOnEveryAnswer()
{
    QFETCH(QByteArray, target);
    QFETCH(bool, signedIn);
    QFETCH(int, status);
    const HttpResponse response = m_dashboard->handle(
        request("GET", target, signedIn ? m_session.cookie : QByteArray()));
    QCOMPARE(response.status, status);
    const QByteArray policy = header(response, "Content-Security-Policy");
    for (const char *directive : {"default-src 'none'", "style-src 'self'", "form-action 'self'",
                                  "frame-ancestors 'none'"}) {
        QVERIFY2(policy.contains(directive), policy.constData());
    }
    // With no script-src in the policy, scripts fall under default-src 'none' and are blocked
    // altogether.
    QVERIFY(!policy.contains("script-src"));
    QCOMPARE(header(response, "X-Content-Type-Options"), QByteArray("nosniff"));
    QCOMPARE(header(response, "X-Frame-Options"), QByteArray("DENY"));
    QCOMPARE(header(response, "Referrer-Policy"), QByteArray("no-referrer"));
    // Pages may hold figures and form tokens and must not be kept by a cache. The stylesheet is
    // left out of that rule and is checked for its type instead, since nosniff makes browsers
    // refuse a stylesheet sent under another type.
    if (target != "/dashboard.css")
        QCOMPARE(header(response, "Cache-Control"), QByteArray("no-store"));
    else
        QVERIFY(header(response, "Content-Type").startsWith("text/css"));
    // Pages carry no inline script or style for the policy to block.
    QVERIFY(!response.body.contains("<script"));
    QVERIFY(!response.body.contains("style="));
}

void tst_Dashboard::figures_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("expected");
    // The version-free query shows whether versions are added up, and v1 whether they are kept
    // apart: openings are 5 with the first and 4 with the second.
    const QByteArray app7 = "app=7&" + range;
    const QByteArray v1 = "app=7&version=1.0&" + range;
    QTest::newRow("new users") << app7 << "total-new-users" << "3";
    QTest::newRow("installs") << app7 << "total-installs" << "2";
    QTest::newRow("opens, all versions") << app7 << "total-opens" << "5";
    QTest::newRow("opens, version 1.0") << v1 << "total-opens" << "4";
    // Without an app parameter the applications are added up: 3 for application 7 and 5 for
    // application 9.
    QTest::newRow("new users, all applications") << range << "total-new-users" << "8";
    QTest::newRow("new users, application 9") << "app=9&" + range << "total-new-users" << "5";
    // A range without events must still show the figure, as 0, rather than leave the element out.
    QTest::newRow("nothing in another range") << QByteArray("app=7&from=2026-04-01&to=2026-04-30")
                                              << "total-new-users" << "0";
    QTest::newRow("default range is the last 30 days") << QByteArray("app=11") << "total-opens"
                                                       << "1";
    QTest::newRow("started") << v1 << "conversions-started" << "17";
    QTest::newRow("completed, failed jobs not") << v1 << "conversions-completed" << "11";
    QTest::newRow("cancelled") << v1 << "conversions-cancelled" << "1";
    QTest::newRow("failed") << v1 << "conversions-failed" << "4";
    // The rates are shares of the started conversions, rounded to one decimal: 11/17 is 64.7%,
    // 1/17 is 5.9% and 4/17 is 23.5%. They do not reach 100% because one conversion is still
    // running.
    QTest::newRow("completion rate") << v1 << "conversions-completed-rate" << "64.7%";
    QTest::newRow("cancel rate") << v1 << "conversions-cancelled-rate" << "5.9%";
    QTest::newRow("failure rate") << v1 << "conversions-failed-rate" << "23.5%";
    QTest::newRow("EC1") << app7 << "error-EC1" << "2";
    QTest::newRow("EC3") << app7 << "error-EC3" << "1";
    // The failure counts under its code although a completion for the same conversion came later.
    QTest::newRow("EC4") << app7 << "error-EC4" << "1";
    QTest::newRow("EC9") << app7 << "error-EC9" << "1";
    QTest::newRow("EC8 shown as zero") << app7 << "error-EC8" << "0";
    QTest::newRow("EC9 shown as zero") << "app=9&" + range << "error-EC9" << "0";
    QTest::newRow("mp3 completed") << v1 << "duration-mp3-count" << "7";
    QTest::newRow("mp3 median") << v1 << "duration-mp3-median" << "4";
    QTest::newRow("mp3 95th percentile") << v1 << "duration-mp3-p95" << "100";
    QTest::newRow("flac median of an even count") << v1 << "duration-flac-median" << "20";
    // The 95th percentile is a value that occurred, not an interpolated one: 0.95 of 4 is 3.8,
    // rounded up to the fourth value, 40.
    QTest::newRow("flac 95th percentile") << v1 << "duration-flac-p95" << "40";
}

void tst_Dashboard::figures()
{
    QFETCH(QByteArray, query);
    QFETCH(QString, id);
    QFETCH(QString, expected);
    const HttpResponse response = get("/?" + query);
    QCOMPARE(response.status, 200);
    QCOMPARE(textOf(response, id), expected);
}

void tst_Dashboard::failureCodesInOrder()
{
    // Every code the program sends, in its order, zeros included: application 9 sent none.
    const HttpResponse response = get("/?app=9&" + range);
    QCOMPARE(response.status, 200);
    static const QRegularExpression code(QStringLiteral("id=\"error-(EC[0-9]+)\""));
    QStringList shown;
    // Collects the codes in the order of the page without removing repeats, so a code that is
    // missing, doubled or out of place makes the comparison fail.
    for (auto it = code.globalMatch(QString::fromUtf8(response.body)); it.hasNext();)
        shown << it.next().captured(1);
    QCOMPARE(shown, QStringList({"EC1", "EC2", "EC3", "EC4", "EC5", "EC6", "EC7", "EC8", "EC9"}));
}

void tst_Dashboard::overlappingRangesAddUp()
{
    // A fresh dashboard remembers settled days as it reads them: ranges that overlap what it
    // already holds must still count every day once.
    Dashboard dashboard(m_database);
    // The session made through m_dashboard is good here too, as sessions are kept in the database
    // both dashboards use.
    const auto newUsers = [&](const QByteArray &query) {
        return textOf(dashboard.handle(request("GET", "/?app=7&" + query, m_session.cookie)),
                      QStringLiteral("total-new-users"));
    };
    // Leaves 3 March in memory, with its one new user. The full month then has to add the two of 2
    // March to it without counting the 3rd again: 3, not 4. The last two ranges read days already
    // held, alone and together with days not yet read.
    QCOMPARE(newUsers("from=2026-03-03&to=2026-03-03"), QStringLiteral("1"));
    QCOMPARE(newUsers("from=2026-03-01&to=2026-03-31"), QStringLiteral("3"));
    QCOMPARE(newUsers("from=2026-03-02&to=2026-03-02"), QStringLiteral("2"));
    QCOMPARE(newUsers("from=2026-02-01&to=2026-03-02"), QStringLiteral("2"));
}

void tst_Dashboard::todaysEventsShowAtOnce()
{
    // Application 12 has no seeded events, and the first call has the dashboard look at its recent
    // days while they are empty. If it kept those days as settled, the second call would still
    // show 0.
    const auto opens = [&] { return textOf(get("/?app=12"), QStringLiteral("total-opens")); };
    QCOMPARE(opens(), QStringLiteral("0"));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QString opened = QStringLiteral("AppOpened");
    const QString version = QStringLiteral("1.0");
    // The leading :: is needed because inside this class a plain event means QObject::event(). The
    // second event is 86400000 ms, one day, earlier: yesterday must be read afresh as well as
    // today. The store is written directly, so nothing tells the dashboard of the change.
    QVERIFY(m_store->append({::event(opened, 12, version, now),
                             ::event(opened, 12, version, now - 86400000)}).ok());
    QCOMPARE(opens(), QStringLiteral("2"));
}

void tst_Dashboard::concurrentPages()
{
    // The server calls handle() from several threads: connections and remembered days are
    // shared between them. A fresh dashboard, so that the threads fill its memory together.
    Dashboard dashboard(m_database);
    const QList<QPair<QByteArray, QString>> pages = {
        {"/?app=7&from=2026-03-01&to=2026-03-31", QStringLiteral("3")},
        {"/?app=7&from=2026-03-03&to=2026-03-10", QStringLiteral("1")},
        {"/?app=9&from=2026-02-01&to=2026-03-31", QStringLiteral("5")},
        {"/?from=2026-03-02&to=2026-03-02", QStringLiteral("2")},
    };
    // Worker threads just count wrong pages; the check itself is made by the test's own thread
    // once they have finished.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs. The
        // rest is captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // Starts each thread at a different page: thread 0 asks for pages 0, 1, 2, 3 and
                // thread 1 for 1, 2, 3, 0. Ranges that share days are thus likely to be read and
                // remembered at the same time.
                const auto &page = pages.at((t + i) % pages.size());
                const HttpResponse response = dashboard.handle(
                    request("GET", page.first, m_session.cookie));
                if (textOf(response, QStringLiteral("total-new-users")) != page.second)
                    ++wrong;
            }
        });
    }
    // Must come before the function ends: the threads use its locals, and destroying a thread that
    // has not been joined terminates the program.
    for (std::thread &thread : threads)
        thread.join();
    QCOMPARE(wrong.load(), 0);
}

void tst_Dashboard::hostileTextIsEscaped()
{
    // The version shows in the selector, the locale in the locales table.
    const HttpResponse response = get("/?app=7&" + range);
    QCOMPARE(response.status, 200);
    QVERIFY(!response.body.contains("<script"));
    QVERIFY(response.body.contains("&lt;script&gt;alert(&quot;v&quot;)&lt;/script&gt;"));
    QVERIFY(response.body.contains("&lt;script&gt;alert(&#39;l&#39;)&lt;/script&gt;"));

    // Chosen as the version, it also lands in the page's description of its scope.
    const HttpResponse chosen = get("/?app=7&version=" + QUrl::toPercentEncoding(hostileVersion)
                                    + '&' + range);
    QCOMPARE(chosen.status, 200);
    QVERIFY(!chosen.body.contains("<script"));
    // The one opening under this version is found, so the filter compares the version as it was
    // sent and escaping happens when the page is written.
    QCOMPARE(textOf(chosen, QStringLiteral("total-opens")), QStringLiteral("1"));
}

void tst_Dashboard::announcementNeedsFormToken_data()
{
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<QByteArray>("fetchSite");
    QTest::addColumn<QByteArray>("origin");
    // The first two rows send neither header, so the token alone decides. The last two have the
    // right token and must be refused for where the request came from.
    QTest::newRow("no token") << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("wrong token") << QByteArray("not-the-token") << QByteArray() << QByteArray();
    QTest::newRow("right token, cross-site") << QByteArray("session") << QByteArray("cross-site")
                                             << QByteArray();
    QTest::newRow("right token, foreign origin") << QByteArray("session") << QByteArray()
                                                 << QByteArray("https://evil.example");
}

void tst_Dashboard::announcementNeedsFormToken()
{
    QFETCH(QByteArray, token);
    QFETCH(QByteArray, fetchSite);
    QFETCH(QByteArray, origin);
    // "session" in a row stands for the real form token of the shared session.
    if (token == "session")
        token = m_session.formToken;
    // A complete announcement, so that a 403 comes from the token or the headers and not from the
    // fields. That nothing is stored afterwards relies on no earlier test leaving an announcement
    // behind.
    QList<QPair<QByteArray, QByteArray>> fields = {
        {"action", "announce"}, {"app", "7"}, {"version", "2.0"}, {"message", "New!"},
        {"url", "https://example.org/"}};
    if (!token.isEmpty())
        fields.append({"csrf", token});
    HttpRequest r = request("POST", "/announcements", m_session.cookie, formBody(fields));
    if (!fetchSite.isEmpty())
        r.headers.append({"sec-fetch-site", fetchSite});
    if (!origin.isEmpty())
        r.headers.append({"origin", origin});
    const HttpResponse response = m_dashboard->handle(r);
    QCOMPARE(response.status, 403);
    QVERIFY(m_store->announcements().value().empty());
}

void tst_Dashboard::announceAndWithdraw()
{
    QVERIFY(!m_session.formToken.isEmpty());
    const auto post = [&](const QList<QPair<QByteArray, QByteArray>> &fields) {
        auto all = fields;
        all.append({"csrf", m_session.formToken});
        HttpRequest r = request("POST", "/announcements", m_session.cookie, formBody(all));
        // What a browser sends for its own form under Referrer-Policy: no-referrer.
        r.headers.append(qMakePair(QByteArray("origin"), QByteArray("null")));
        // The origin "null" says nothing about the sender, so this header is what marks the post
        // as the dashboard's own. Refusing "null" outright would lock out the real form.
        r.headers.append(qMakePair(QByteArray("sec-fetch-site"), QByteArray("same-origin")));
        return m_dashboard->handle(r);
    };

    // The token is right, so this gets past the 403 checks and is turned down for its content,
    // here a version with a space in it. The answer is 422 with the error on the page, and nothing
    // is stored.
    const HttpResponse refused = post({{"action", "announce"}, {"app", "7"},
                                       {"version", "2.0 beta"}, {"message", "m"},
                                       {"url", "https://example.org/"}});
    QCOMPARE(refused.status, 422);
    QVERIFY(m_store->announcements().value().empty());
    QVERIFY(refused.body.contains("id=\"announce-error\""));

    // The message and the link contain characters that are special in form bodies or HTML. They
    // must reach the store exactly as typed, and be escaped when the list is shown.
    HttpResponse response = post({{"action", "announce"}, {"app", "7"}, {"brand", "3"},
                                  {"version", "2.1.0"}, {"message", "Faster & <better>"},
                                  {"url", "https://example.org/get?a=1&b=2"}, {"required", "1"}});
    QCOMPARE(response.status, 303);
    std::vector<Announcement> stored = m_store->announcements().value();
    QCOMPARE(stored.size(), size_t(1));
    QCOMPARE(stored.front().appId, 7);
    QCOMPARE(stored.front().brandId, std::optional<qint32>(3));
    QCOMPARE(stored.front().version, QStringLiteral("2.1.0"));
    QCOMPARE(stored.front().message, QStringLiteral("Faster & <better>"));
    QCOMPARE(stored.front().url, QStringLiteral("https://example.org/get?a=1&b=2"));
    QVERIFY(stored.front().required);

    const HttpResponse list = get("/announcements");
    QVERIFY(list.body.contains("Faster &amp; &lt;better&gt;"));

    // Withdrawing for every brand leaves brand 3's announcement alone.
    response = post({{"action", "withdraw"}, {"app", "7"}, {"brand", ""}});
    QCOMPARE(response.status, 303);
    QCOMPARE(m_store->announcements().value().size(), size_t(1));
    response = post({{"action", "withdraw"}, {"app", "7"}, {"brand", "3"}});
    QCOMPARE(response.status, 303);
    QVERIFY(m_store->announcements().value().empty());
}

void tst_Dashboard::logout()
{
    // A session of its own, because logging out ends it and the shared one is needed by other
    // tests.
    const Login session = login();
    QVERIFY(!session.cookie.isEmpty());

    // A forged token must not end the session: the answer is 403 and the cookie still opens the
    // overview afterwards.
    HttpResponse response = m_dashboard->handle(
        request("POST", "/logout", session.cookie, formBody({{"csrf", "forged"}})));
    QCOMPARE(response.status, 403);
    QCOMPARE(m_dashboard->handle(request("GET", "/", session.cookie)).status, 200);

    response = m_dashboard->handle(request("POST", "/logout", session.cookie,
                                           formBody({{"csrf", session.formToken}})));
    QCOMPARE(response.status, 303);
    QCOMPARE(header(response, "Location"), QByteArray("/login"));
    // The browser is told to drop its cookie through an empty value. The 303 on the next request
    // shows that the session has also ended on the server, where a copied cookie would otherwise
    // go on working.
    QVERIFY(cookieSet(response, "kelvane_session") == "kelvane_session=");
    // The old cookie no longer opens anything, while another session still works.
    QCOMPARE(m_dashboard->handle(request("GET", "/", session.cookie)).status, 303);
    QCOMPARE(get("/").status, 200);
}

void tst_Dashboard::expiredSessionIsRefused()
{
    // A session as login stores it (a digest of the cookie's token), but already over.
    QByteArray token(32, Qt::Uninitialized);
    randombytes_buf(token.data(), size_t(token.size()));
    QByteArray digest(crypto_generichash_BYTES, Qt::Uninitialized);
    // An unkeyed hash (null key, length 0) of the raw 32 bytes, not of their base64 text. It has
    // to be computed just as the dashboard does it, or the session would not be found.
    crypto_generichash(reinterpret_cast<unsigned char *>(digest.data()), size_t(digest.size()),
                       reinterpret_cast<const unsigned char *>(token.constData()),
                       quint64(token.size()), nullptr, 0);
    const QByteArray cookie = "kelvane_session="
        + token.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);

    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // First the same session with a minute left, which must be accepted. This shows that the
    // digest and the cookie fit together, so the refusal below can come from the expiry alone.
    QVERIFY(m_store->addSession(digest, account, "form-token", now + 60000).ok());
    QCOMPARE(m_dashboard->handle(request("GET", "/", cookie)).status, 200);
    // The session goes in again under the same digest with just the expiry changed, so the first
    // one is removed beforehand.
    m_store->removeSession(digest);
    QVERIFY(m_store->addSession(digest, account, "form-token", now - 1).ok());
    const HttpResponse response = m_dashboard->handle(request("GET", "/", cookie));
    QCOMPARE(response.status, 303);
    QCOMPARE(header(response, "Location"), QByteArray("/login"));
    QVERIFY(!m_store->session(digest));
}

void tst_Dashboard::unusableDatabaseAnswersUnavailable()
{
    // SQLite creates a missing file but not missing folders, so this database cannot be opened.
    // Constructing the dashboard must still work, and the login form needs no database.
    Dashboard dashboard(QStringLiteral("sqlite:")
                        + m_dir.filePath(QStringLiteral("no/such/folder/collector.db")));
    QCOMPARE(dashboard.handle(request("GET", "/login")).status, 200);
    for (const QByteArray &target : {QByteArray("/"), QByteArray("/announcements")}) {
        // The cookie is a good one but cannot be looked up. The answer must be 503 and not a
        // redirect to the login page, which would suggest that the session is over.
        const HttpResponse response = dashboard.handle(request("GET", target, m_session.cookie));
        QCOMPARE(response.status, 503);
        QVERIFY(!header(response, "Retry-After").isEmpty());
        // Error answers carry the security headers as well.
        QCOMPARE(header(response, "X-Frame-Options"), QByteArray("DENY"));
    }
}

// Runs the tests under a QCoreApplication, so they need no display.
QTEST_GUILESS_MAIN(tst_Dashboard)
#include "tst_dashboard.moc"
