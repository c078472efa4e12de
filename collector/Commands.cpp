/*
 * Carries out the collector's commands, each a function that takes the parsed options and returns
 * an exit status: 0 for success, 1 for work that failed, 2 for wrong usage. Options are mostly
 * checked before the database is opened, so a usage error leaves it untouched. serve is the
 * long-running one: it joins stores, event writer, API handler, dashboard and HTTP server, then
 * stays in a loop that deletes old events until a signal ends it. The others open one store, do a
 * single job and return.
 */
#include "Commands.h"

#include "ApiHandler.h"
#include "CommandLine.h"
#include "Dashboard.h"
#include "EventWriter.h"
#include "HttpServer.h"
#include "PasswordHash.h"
#include "Store.h"

#include <QDateTime>
#include <QRegularExpression>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <limits>
#include <string>
#include <thread>

namespace {

// 86,400,000. The 64-bit type matters where it is multiplied by the days kept: 100000 days make
// 8,640,000,000,000 ms, far beyond 32 bits.
const qint64 dayMs = 24 * 3600 * 1000;

// Flushes each message, since standard output is buffered when it goes to a file or a pipe and a
// line from serve could otherwise stay unseen for hours.
void say(const QString &text)
{
    std::fputs(qPrintable(text + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

int usageError(const QString &text)
{
    std::fprintf(stderr, "kelvane-collector: %s\n", qPrintable(text));
    return 2;
}

int failure(const QString &text)
{
    std::fprintf(stderr, "kelvane-collector: %s\n", qPrintable(text));
    return 1;
}

// Every command needs the database; a missing one is a usage error, an unusable one is not.
bool openStore(const CommandLine &options, std::unique_ptr<Store> *store, int *status)
{
    // An empty value, as from "database =" in the file, counts as missing. *status is written only
    // on failure, so callers return it only then.
    const QString database = options.value(QStringLiteral("database"));
    if (database.isEmpty()) {
        *status = usageError(QStringLiteral("--database is required (sqlite:PATH or "
                                            "postgresql://...)"));
        return false;
    }
    QString error;
    *store = Store::open(database, &error);
    if (!*store) {
        *status = failure(QStringLiteral("cannot open the database: ") + error);
        return false;
    }
    return true;
}

// A negative count from the store means failure. That is reported but not passed on, so serve
// keeps running and tries again at the next round; a count of zero prints nothing.
void deleteExpired(Store *store, qint64 retentionDays)
{
    const qint64 before = QDateTime::currentMSecsSinceEpoch() - retentionDays * dayMs;
    const qint64 deleted = store->deleteEventsBefore(before);
    if (deleted < 0)
        std::fprintf(stderr, "kelvane-collector: deleting events older than %lld days failed\n",
                     qint64(retentionDays));
    else if (deleted > 0)
        say(QStringLiteral("deleted %1 events older than %2 days")
                .arg(deleted)
                .arg(retentionDays));
}

// *brandId stays unset when no brand was given, which announce words as "every brand". The limits
// are those of qint32, so the narrowing casts lose nothing.
bool readAppAndBrand(const CommandLine &options, qint32 *appId, std::optional<qint32> *brandId,
                     QString *error)
{
    const qint64 low = std::numeric_limits<qint32>::min();
    const qint64 high = std::numeric_limits<qint32>::max();
    qint64 number = 0;
    if (!options.has(QStringLiteral("app-id"))) {
        *error = QStringLiteral("--app-id is required");
        return false;
    }
    if (!options.integer(QStringLiteral("app-id"), low, high, 0, &number, error))
        return false;
    *appId = qint32(number);
    if (options.has(QStringLiteral("brand-id"))) {
        if (!options.integer(QStringLiteral("brand-id"), low, high, 0, &number, error))
            return false;
        *brandId = qint32(number);
    }
    return true;
}

// One serving thread a processor: more only take turns on the same processors.
qint64 defaultThreads()
{
    // hardware_concurrency may return 0 when the number is unknown; the lower bound turns that
    // into 1. The upper bound matches the limit of --threads, so the default is always a value the
    // option would accept.
    return qBound(1u, std::thread::hardware_concurrency(), 256u);
}

} // namespace

namespace Commands {

int serve(const CommandLine &options)
{
    QString error;
    qint64 retentionDays = 0, maxConnections = 0, timeout = 0, threads = 0;
    // The minimum of 1 for each number, and the maximums, make the casts to unsigned below
    // lossless. The chain stops at the first bad option, and error then describes that one.
    if (!options.integer(QStringLiteral("retention-days"), 1, 100000, 365, &retentionDays,
                         &error)
        || !options.integer(QStringLiteral("max-connections"), 1, 1000000, 1024,
                            &maxConnections, &error)
        || !options.integer(QStringLiteral("connection-timeout"), 1, 3600, 15, &timeout,
                            &error)
        || !options.integer(QStringLiteral("threads"), 1, 256, defaultThreads(), &threads,
                            &error))
        return usageError(error);
    HttpServer::Options serverOptions;
    serverOptions.listen = options.value(QStringLiteral("listen"), serverOptions.listen);
    serverOptions.apiBasePath =
        options.value(QStringLiteral("base-path"), QStringLiteral("/API/")).toUtf8();
    serverOptions.connectionLimit = unsigned(maxConnections);
    serverOptions.connectionTimeoutSeconds = unsigned(timeout);
    serverOptions.threads = unsigned(threads);
    // host is kept for the address printed later; the port printed there comes from the running
    // server instead.
    QByteArray host;
    quint16 port = 0;
    if (!HttpServer::splitListen(serverOptions.listen, &host, &port))
        return usageError(QStringLiteral("--listen wants HOST:PORT, not \"%1\"")
                              .arg(serverOptions.listen));
    if (!serverOptions.apiBasePath.startsWith('/') || !serverOptions.apiBasePath.endsWith('/'))
        return usageError(QStringLiteral("--base-path must start and end with /"));

    // The signals are taken by sigtimedwait below; blocked before any thread starts, so that
    // every thread inherits the mask and none of them is interrupted.
    sigset_t stopSignals;
    // The same set serves twice: blocked here and waited for in the loop below. A signal left out
    // of the mask would end the process in its default way, without the orderly stop.
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A closed standard output must not end the service in the middle of a write.
    std::signal(SIGPIPE, SIG_IGN);

    int status = 0;
    std::vector<std::unique_ptr<Store>> writerStores(1);
    std::unique_ptr<Store> announcementStore, maintenanceStore;
    if (!openStore(options, &writerStores.front(), &status))
        return status;
    // The first store says how many writers are useful. The added entries start out null and are
    // opened one by one; an answer of 1 adds none. Returning early on a failure closes those
    // already open, as the vector owns them.
    writerStores.resize(size_t(writerStores.front()->usefulWriters()));
    for (size_t i = 1; i < writerStores.size(); ++i) {
        if (!openStore(options, &writerStores[i], &status))
            return status;
    }
    // The API handler gets a store of its own, and the hourly deletion on this thread another, so
    // neither shares one with the writers.
    if (!openStore(options, &announcementStore, &status)
        || !openStore(options, &maintenanceStore, &status))
        return status;
    // Clears old events once before serving; the loop below deletes for the first time only after
    // a full hour.
    deleteExpired(maintenanceStore.get(), retentionDays);

    const QString database = options.value(QStringLiteral("database"));
    // The order of these objects matters: api points to writer, and the server's callbacks refer
    // to api and dashboard. Locals are destroyed in reverse, so the server goes first and what it
    // uses outlives it.
    EventWriter writer(std::move(writerStores), EventWriter::Options());
    ApiHandler::Options apiOptions;
    apiOptions.keepFileNames = options.flag(QStringLiteral("keep-file-names"));
    ApiHandler api(&writer, std::move(announcementStore), apiOptions);
    Dashboard dashboard(database);
    HttpServer server(
        serverOptions,
        [&api](const HttpRequest &request, const HttpServer::Reply &reply) {
            api.handle(request, reply);
        },
        [&dashboard](const HttpRequest &request) { return dashboard.handle(request); },
        &ApiHandler::error);
    // The thread below starts only after this check: returning with a std::thread that is still
    // joinable would terminate the program.
    if (!server.start(&error)) {
        writer.stop();
        return failure(error);
    }
    std::thread rememberDays([&dashboard] { dashboard.rememberLastYear(); });

    // A host with a colon, as in an IPv6 address, gets brackets to keep it apart from the port:
    // ::1 becomes [::1].
    const QString origin = QStringLiteral("http://%1:%2")
                               .arg(host.contains(':') ? '[' + host + ']' : host)
                               .arg(server.port());
    say(QStringLiteral("kelvane-collector: events at %1%2 (POST), dashboard at %1/")
            .arg(origin, QString::fromUtf8(serverOptions.apiBasePath)));
    if (apiOptions.keepFileNames)
        say(QStringLiteral("keeping file and folder names (--keep-file-names)"));

    // Retention runs hourly until a stop signal arrives.
    for (;;) {
        // Set anew on each round, so the hour counts from the end of the last deletion.
        timespec hour{3600, 0};
        // A stop signal that arrives during a deletion is blocked and stays pending, so this call
        // returns it at once afterwards.
        const int signal = sigtimedwait(&stopSignals, nullptr, &hour);
        if (signal == SIGTERM || signal == SIGINT)
            break;
        // EAGAIN means the hour passed without a signal. After any other error the loop just waits
        // again, without deleting.
        if (signal < 0 && errno == EAGAIN)
            deleteExpired(maintenanceStore.get(), retentionDays);
    }

    say(QStringLiteral("stopping: finishing the events already received"));
    // The writer stops between the two server calls, so the server still exists while the last
    // events are finished. The join comes before the return because the thread uses dashboard, a
    // local of this function.
    server.quiesce();
    writer.stop();
    server.stop();
    rememberDays.join();
    return 0;
}

int announce(const CommandLine &options)
{
    QString error;
    Announcement announcement;
    if (!readAppAndBrand(options, &announcement.appId, &announcement.brandId, &error))
        return usageError(error);
    const bool withdraw = options.flag(QStringLiteral("withdraw"));
    if (withdraw) {
        // Options that describe a new version are refused, not ignored, so a command that mixes
        // both intentions changes nothing.
        for (const char *name : {"version", "message", "url", "required"}) {
            if (options.has(QLatin1String(name)))
                return usageError(QStringLiteral("--withdraw takes no --%1").arg(name));
        }
    } else {
        for (const char *name : {"version", "message", "url"}) {
            if (!options.has(QLatin1String(name)))
                return usageError(QStringLiteral("--%1 is required (or --withdraw)").arg(name));
        }
        announcement.version = options.value(QStringLiteral("version"));
        // Accepts 7 and 1.4.2; refuses v1.4, 1..2 and "1.4.", because each dot needs digits on
        // both sides.
        static const QRegularExpression dotted(QStringLiteral("^[0-9]+(\\.[0-9]+)*$"));
        if (!dotted.match(announcement.version).hasMatch())
            return usageError(QStringLiteral("--version must be dotted numbers like 1.4.2"));
        announcement.message = options.value(QStringLiteral("message"));
        announcement.url = options.value(QStringLiteral("url"));
        if (!Announcement::isWebPage(announcement.url))
            return usageError(QStringLiteral("--url must be an absolute http or https address "
                                             "with a host, such as "
                                             "https://www.kelvane.example/download"));
        announcement.required = options.flag(QStringLiteral("required"));
        announcement.updatedAtMs = QDateTime::currentMSecsSinceEpoch();
    }

    int status = 0;
    std::unique_ptr<Store> store;
    if (!openStore(options, &store, &status))
        return status;
    const QString which = announcement.brandId
        ? QStringLiteral("application %1, brand %2").arg(announcement.appId)
              .arg(*announcement.brandId)
        : QStringLiteral("application %1, every brand").arg(announcement.appId);
    // Only the application and the brand identify what to withdraw; the other fields were left
    // unfilled. Both outcomes return 0, and the message tells them apart.
    if (withdraw) {
        say(store->withdraw(announcement.appId, announcement.brandId)
                ? QStringLiteral("withdrawn: the announcement for %1").arg(which)
                : QStringLiteral("nothing to withdraw for %1").arg(which));
        return 0;
    }
    const StoreResult result = store->announce(announcement);
    if (!result.ok())
        return failure(QStringLiteral("cannot store the announcement: ") + result.reason);
    say(QStringLiteral("announced version %1 for %2%3").arg(announcement.version, which,
        announcement.required ? QStringLiteral(" (required)") : QString()));
    return 0;
}

int exportEvents(const CommandLine &options)
{
    int status = 0;
    std::unique_ptr<Store> store;
    if (!openStore(options, &store, &status))
        return status;
    // Each event is written as the store hands it over, followed by a newline, so the export is
    // not collected in memory here. Standard output carries nothing else: errors go to standard
    // error.
    const StoreResult result = store->forEachEvent([](const QByteArray &json) {
        std::fwrite(json.constData(), 1, size_t(json.size()), stdout);
        std::fputc('\n', stdout);
    });
    // Flushed before ferror is asked, because a full disk may show only when the buffer is written
    // out. The error mark stays set, so one check at the end covers all the writes above.
    std::fflush(stdout);
    if (!result.ok())
        return failure(QStringLiteral("export failed: ") + result.reason);
    return std::ferror(stdout) ? failure(QStringLiteral("cannot write the export")) : 0;
}

int forget(const CommandLine &options)
{
    const QString userId = options.value(QStringLiteral("user-id"));
    if (userId.isEmpty())
        return usageError(QStringLiteral("--user-id is required"));
    int status = 0;
    std::unique_ptr<Store> store;
    if (!openStore(options, &store, &status))
        return status;
    // Zero is no failure: an unknown user gives "0 events deleted" and status 0.
    const qint64 deleted = store->forgetUser(userId);
    if (deleted < 0)
        return failure(QStringLiteral("deleting the user's events failed"));
    say(QStringLiteral("%1 events deleted").arg(deleted));
    return 0;
}

int account(const CommandLine &options)
{
    const QString name = options.value(QStringLiteral("name"));
    if (name.isEmpty())
        return usageError(QStringLiteral("--name is required"));
    std::string line;
    // getline drops the line feed, and the check below one carriage return, so "abc" sent with a
    // Windows line end is still "abc". Spaces are kept as part of the password. At end of input
    // the line stays empty and is refused.
    std::getline(std::cin, line);
    QByteArray password = QByteArray::fromStdString(line);
    if (password.endsWith('\r'))
        password.chop(1);
    if (password.isEmpty())
        return usageError(QStringLiteral("give the password on the first line of stdin"));
    int status = 0;
    std::unique_ptr<Store> store;
    if (!openStore(options, &store, &status))
        return status;
    const QByteArray hash = PasswordHash::make(password);
    // An empty hash is the sign of failure; stopping here keeps it from being stored as the
    // account's.
    if (hash.isEmpty())
        return failure(QStringLiteral("hashing the password failed"));
    const StoreResult result = store->setAccount(name, hash);
    if (!result.ok())
        return failure(QStringLiteral("cannot store the account: ") + result.reason);
    say(QStringLiteral("account %1 saved").arg(name));
    return 0;
}

} // namespace Commands
