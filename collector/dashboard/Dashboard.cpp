// The pages' requests, routed and read here; who may see them is Sessions' business.
#include "Dashboard.h"

#include "DashboardPages.h"
#include "Figures.h"
#include "FormFields.h"
#include "Replies.h"
#include "RollUpCache.h"
#include "Sessions.h"
#include "Store.h"
#include "StorePool.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QUrlQuery>

#include <sodium.h>

#include <vector>

namespace {

// Without a date range the overview shows the last 30 days; ranges are capped at ten years.
const int defaultDays = 30;
// Counts both end days, as defaultDays does.
const int longestRangeDays = 3660;

// Empty text, stray characters and numbers beyond 32 bits all give no value: "2147483648" is
// refused just like "12x".
std::optional<qint32> int32Field(const QString &text)
{
    bool ok = false;
    const qint32 value = text.trimmed().toInt(&ok);
    return ok ? std::optional<qint32>(value) : std::nullopt;
}

// A missing or malformed date comes back as an invalid QDate, which the caller has to test for.
QDate dateField(const QUrlQuery &query, const QString &name)
{
    return QDate::fromString(FormFields::value(query, name), Qt::ISODate);
}

} // namespace

struct Dashboard::Private
{
    explicit Private(const QString &database) : stores(database), sessions(&stores) {}

    // Must stay declared before sessions, which receives its address: members are built in this
    // order and destroyed in reverse.
    StorePool stores;
    Sessions sessions;
    RollUpCache rollUps;

    HttpResponse overview(const HttpRequest &request);
    HttpResponse announcements(const HttpRequest &request);
    HttpResponse changeAnnouncement(const HttpRequest &request);
};

// Bad or missing parameters never cause an error here; each falls back to a default or is
// adjusted, and the page shows the choice that was really used.
HttpResponse Dashboard::Private::overview(const HttpRequest &request)
{
    StorePool::Connection store(&stores);
    if (!store)
        return Replies::unavailable();
    const std::optional<Sessions::SignedIn> user = sessions.signedIn(request, *store);
    if (!user)
        return Replies::redirect("/login");

    const QUrlQuery query = FormFields::parse(request.query);
    DashboardPages::OverviewChoice choice;
    // The end is settled first because the default start is counted back from it: an end of 30
    // March gives a start of 1 March, 30 days with both ends.
    choice.to = dateField(query, QStringLiteral("to"));
    if (!choice.to.isValid())
        choice.to = QDateTime::currentDateTimeUtc().date();
    choice.from = dateField(query, QStringLiteral("from"));
    if (!choice.from.isValid())
        choice.from = choice.to.addDays(1 - defaultDays);
    // Has to come before the cap below, which would see a negative distance in a reversed range
    // and let it through.
    if (choice.from > choice.to)
        std::swap(choice.from, choice.to);
    // Keeps the end and moves the start. From 2010-01-01 to 2024-01-01 is 5113 days, so the start
    // becomes 2013-12-25, 3659 days before the end.
    if (choice.from.daysTo(choice.to) >= longestRangeDays)
        choice.from = choice.to.addDays(1 - longestRangeDays);
    // The selector sends an empty "app" for all applications, which becomes no value here, as does
    // text that is not a number.
    choice.application = int32Field(FormFields::value(query, QStringLiteral("app")));
    // Presence is tested apart from the value because "version=" asks for events with an empty
    // version, while a missing parameter or "*" means no filter.
    if (query.hasQueryItem(QStringLiteral("version"))
        && FormFields::value(query, QStringLiteral("version")) != QLatin1String("*")) {
        choice.version = FormFields::value(query, QStringLiteral("version"));
    }

    const std::optional<RollUpCache::Rows> rows =
        rollUps.read(*store, choice.from, choice.to, QDateTime::currentDateTimeUtc().date());
    if (!rows)
        return Replies::unavailable();
    const Figures figures = Figures::compute(rows->parts(), choice.from, choice.to,
                                             choice.application, choice.version);
    return Replies::page(200, DashboardPages::overview(user->viewer(), choice, figures));
}

HttpResponse Dashboard::Private::announcements(const HttpRequest &request)
{
    StorePool::Connection store(&stores);
    if (!store)
        return Replies::unavailable();
    const std::optional<Sessions::SignedIn> user = sessions.signedIn(request, *store);
    if (!user)
        return Replies::redirect("/login");
    const std::optional<std::vector<Announcement>> list = store->announcements();
    if (!list)
        return Replies::unavailable();
    return Replies::page(200, DashboardPages::announcements(user->viewer(), *list,
                                                            DashboardPages::AnnouncementForm()));
}

// Handles both forms of the announcements page, told apart by "action". The checks run in a fixed
// order: login, form token, IDs, then the fields that only an announcement has.
HttpResponse Dashboard::Private::changeAnnouncement(const HttpRequest &request)
{
    StorePool::Connection store(&stores);
    if (!store)
        return Replies::unavailable();
    const std::optional<Sessions::SignedIn> user = sessions.signedIn(request, *store);
    if (!user) {
        return Replies::notice(DashboardPages::Viewer(), 403, QStringLiteral("Refused"),
                               QStringLiteral("Log in first."));
    }
    const QUrlQuery fields = FormFields::parse(request.body);
    if (!Sessions::formAccepted(request, fields, user->session)) {
        return Replies::notice(user->viewer(), 403, QStringLiteral("Refused"),
                               Sessions::refusedForm());
    }

    // Keeps the text as typed, apart from outer spaces, so that a refused form can be shown again
    // with its contents.
    DashboardPages::AnnouncementForm form;
    form.application = FormFields::value(fields, QStringLiteral("app")).trimmed();
    form.brand = FormFields::value(fields, QStringLiteral("brand")).trimmed();
    form.version = FormFields::value(fields, QStringLiteral("version")).trimmed();
    form.message = FormFields::value(fields, QStringLiteral("message")).trimmed();
    form.url = FormFields::value(fields, QStringLiteral("url")).trimmed();
    // A browser leaves an unticked box out of the form, so any text at all counts as ticked.
    form.required = !FormFields::value(fields, QStringLiteral("required")).isEmpty();
    const std::optional<qint32> application = int32Field(form.application);
    const std::optional<qint32> brand = int32Field(form.brand);
    const QString action = FormFields::value(fields, QStringLiteral("action"));

    // Shows the page again with the error, the typed fields and a freshly read list. It captures
    // by reference and uses the connection, so it must be called within this method.
    const auto refuse = [&](const QString &error) {
        form.error = error;
        const std::optional<std::vector<Announcement>> list = store->announcements();
        if (!list)
            return Replies::unavailable();
        return Replies::page(422, DashboardPages::announcements(user->viewer(), *list, form));
    };
    if (!application)
        return refuse(QStringLiteral("The application ID must be a whole number."));
    // An empty brand is valid and means every brand. Without this check a mistyped one would also
    // have no value and would silently widen the announcement to all of them.
    if (!form.brand.isEmpty() && !brand)
        return refuse(QStringLiteral("The brand ID must be a whole number or empty."));

    // Stands before the version, message and address checks because the Withdraw buttons send none
    // of those fields.
    if (action == QLatin1String("withdraw")) {
        store->withdraw(*application, brand);
        return Replies::redirect("/announcements");
    }
    if (action != QLatin1String("announce"))
        return refuse(QStringLiteral("Unknown action."));

    // Accepts "2.1.0" and "7" but not "2..1", "2.1." or "v2". Nine digits at most keep each part
    // within 32 bits.
    static const QRegularExpression dottedNumbers(QStringLiteral("^[0-9]{1,9}(\\.[0-9]{1,9})*$"));
    if (!dottedNumbers.match(form.version).hasMatch())
        return refuse(QStringLiteral("The version must be dotted numbers, such as 2.1.0."));
    // The length counts UTF-16 units, so a character outside the basic plane, such as most emoji,
    // takes two.
    if (form.message.isEmpty() || form.message.size() > 2000)
        return refuse(QStringLiteral("The message must have 1 to 2000 characters."));
    if (!Announcement::isWebPage(form.url))
        return refuse(QStringLiteral("The web page must be an http or https address."));

    Announcement announcement;
    announcement.appId = *application;
    announcement.brandId = brand;
    announcement.version = form.version;
    announcement.message = form.message;
    announcement.url = form.url;
    announcement.required = form.required;
    announcement.updatedAtMs = QDateTime::currentMSecsSinceEpoch();
    const StoreResult result = store->announce(announcement);
    if (!result.ok())
        return refuse(QStringLiteral("The announcement was not stored: ") + result.reason);
    return Replies::redirect("/announcements");
}

// Drops the rows it reads: the point is what rollUps keeps of them. The range is 365 days with
// today included, and without a connection it does nothing.
void Dashboard::rememberLastYear()
{
    StorePool::Connection store(&d->stores);
    if (!store)
        return;
    const QDate today = QDateTime::currentDateTimeUtc().date();
    d->rollUps.read(*store, today.addDays(-364), today, today);
}

Dashboard::Dashboard(const QString &database)
    : d(new Private(database))
{
    // sodium_init() returns 1 when the library is already initialised, so only a negative value is
    // a failure; qFatal then ends the process.
    if (sodium_init() < 0)
        qFatal("libsodium cannot be initialised");
}

// Defined here because unique_ptr needs the complete Private to delete it, and the header only
// declares that type.
Dashboard::~Dashboard() = default;

// Paths are compared exactly, so "/login/" is not found. HEAD takes the same route as GET, and the
// wrong method on a known path is answered with the methods that path takes.
HttpResponse Dashboard::handle(const HttpRequest &request)
{
    const bool read = request.method == "GET" || request.method == "HEAD";
    const bool post = request.method == "POST";

    // Served without a login, since the login page links to it too.
    if (request.path == "/dashboard.css") {
        if (!read)
            return Replies::methodNotAllowed("GET, HEAD");
        HttpResponse response;
        response.headers.append({QByteArrayLiteral("Content-Type"),
                                 QByteArrayLiteral("text/css; charset=utf-8")});
        Replies::addSecurityHeaders(response, true);
        response.body = DashboardPages::stylesheet();
        return response;
    }
    if (request.path == "/login") {
        if (read)
            return d->sessions.loginPage(request, 200, QString());
        return post ? d->sessions.login(request) : Replies::methodNotAllowed("GET, HEAD, POST");
    }
    if (request.path == "/logout")
        return post ? d->sessions.logout(request) : Replies::methodNotAllowed("POST");
    if (request.path == "/")
        return read ? d->overview(request) : Replies::methodNotAllowed("GET, HEAD");
    if (request.path == "/announcements") {
        if (read)
            return d->announcements(request);
        return post ? d->changeAnnouncement(request)
                    : Replies::methodNotAllowed("GET, HEAD, POST");
    }
    return Replies::notice(DashboardPages::Viewer(), 404, QStringLiteral("Not found"),
                           QStringLiteral("There is no page at this address."));
}
