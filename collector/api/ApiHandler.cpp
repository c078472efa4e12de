/*
 * Turns a telemetry request into a JSON reply. handle() parses the body on the caller's thread and
 * submits the event; the writer's thread later runs the callback, which builds the answer with
 * success() or storeError(). A second thread, refreshLoop(), replaces m_announcements at
 * intervals, and success() reads that list for AppOpened, so both take m_mutex. The replies, good
 * or bad, are built by jsonResponse() and so are plain ASCII.
 */
#include "ApiHandler.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QStringList>

#include <algorithm>
#include <limits>

namespace {

HttpResponse jsonResponse(int status, const QJsonObject &object)
{
    HttpResponse response;
    response.status = status;
    response.headers.append({QByteArrayLiteral("Content-Type"),
                             QByteArrayLiteral("application/json")});
    response.body = ApiHandler::asciiJson(object);
    return response;
}

// Busy and Unavailable become 503, to which error() adds Retry-After; Full (507) and Failed (500)
// carry no such hint.
HttpResponse storeError(const StoreResult &result)
{
    const QString reason = result.reason.isEmpty() ? QStringLiteral("storage failed")
                                                   : result.reason;
    switch (result.status) {
    case StoreResult::Ok:
        break;
    case StoreResult::Unavailable:
        return ApiHandler::error(503, QStringLiteral("storage unavailable: ") + reason);
    case StoreResult::Busy:
        return ApiHandler::error(503, QStringLiteral("storage busy: ") + reason);
    case StoreResult::Full:
        return ApiHandler::error(507, QStringLiteral("storage full: ") + reason);
    case StoreResult::Failed:
        break;
    }
    return ApiHandler::error(500, QStringLiteral("storage failed: ") + reason);
}

// The leading digits of a part; "3rc1" counts as 3, a part without digits as 0.
qint64 partNumber(const QString &part)
{
    qint64 number = 0;
    for (QChar c : part) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            break;
        // Checked before multiplying, so that number * 10 + 9 still fits in a qint64.
        if (number > (std::numeric_limits<qint64>::max() - 9) / 10)
            break;   // absurdly long parts compare by their first eighteen digits
        number = number * 10 + (c.unicode() - '0');
    }
    return number;
}

} // namespace

ApiHandler::ApiHandler(EventWriter *writer, std::unique_ptr<Store> announcementStore,
                       const Options &options)
    : m_writer(writer)
    , m_announcementStore(std::move(announcementStore))
    , m_options(options)
{
    // The first read happens before the thread starts, so it needs no lock and requests find a
    // list from the beginning. Afterwards only the refresher uses this store. Without a store
    // there is no thread and the list stays empty.
    if (m_announcementStore) {
        m_announcements = m_announcementStore->announcements().value_or(
            std::vector<Announcement>());
        m_refresher = std::thread([this] { refreshLoop(); });
    }
}

ApiHandler::~ApiHandler()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    // Cuts the refresher's wait short. The join must follow, because the thread uses members and
    // destroying a joinable std::thread terminates the process.
    m_wake.notify_all();
    if (m_refresher.joinable())
        m_refresher.join();
}

void ApiHandler::refreshLoop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // True means stopping, false that the interval has passed. The flag is tested before
        // waiting, so a stop requested during the unlocked read below is noticed at once even
        // though its notification found nobody waiting.
        if (m_wake.wait_for(lock, m_options.announcementRefresh, [this] { return m_stopping; }))
            return;
        lock.unlock();
        // Read outside the lock: requests keep the previous list meanwhile, and after a
        // failed read until one succeeds.
        std::optional<std::vector<Announcement>> fresh = m_announcementStore->announcements();
        lock.lock();
        if (fresh)
            m_announcements = std::move(*fresh);
    }
}

void ApiHandler::handle(const HttpRequest &request, const Reply &reply)
{
    EventParser::Options parserOptions;
    parserOptions.keepFileNames = m_options.keepFileNames;
    EventParser::Result parsed = EventParser::parse(
        request.body, parserOptions, QDateTime::currentMSecsSinceEpoch());
    if (!parsed.ok()) {
        reply(error(parsed.refusal.status, parsed.refusal.reason));
        return;
    }

    // Copied before the original is moved to the writer, because success() needs the method, IDs
    // and version after the write.
    Event event = *parsed.event;
    // The callback uses this from the writer's thread, so the handler must outlive every queued
    // event. A refused event never has its callback run, which is why the two branches below reply
    // themselves and a request still gets exactly one reply.
    const EventWriter::Submitted submitted = m_writer->submit(
        std::move(*parsed.event), [this, event, reply](const StoreResult &result) {
            reply(result.ok() ? success(event) : storeError(result));
        });
    if (submitted == EventWriter::Submitted::Full)
        reply(error(503, QStringLiteral("busy, try again later")));
    else if (submitted == EventWriter::Submitted::Stopped)
        reply(error(503, QStringLiteral("shutting down, try again later")));
}

HttpResponse ApiHandler::success(const Event &event) const
{
    QJsonObject answer{{QStringLiteral("Status"), QStringLiteral("SUCCESS")}};
    if (event.method == QLatin1String("AppOpened")) {
        std::optional<Announcement> update;
        {
            // Held only for the lookup: updateFor() returns a copy, so the JSON is built after the
            // refresher is free to replace the list.
            std::lock_guard<std::mutex> lock(m_mutex);
            update = updateFor(m_announcements, event.appId, event.brandId, event.appVersion);
        }
        if (update) {
            const QJsonObject prompt{
                {QStringLiteral("Required"), update->required ? 1 : 0},
                {QStringLiteral("Message"), update->message},
                {QStringLiteral("BrowsableURL"), update->url},
            };
            answer.insert(QStringLiteral("Contents"),
                          QJsonObject{{QStringLiteral("Update"), prompt}});
        }
    }
    return jsonResponse(200, answer);
}

HttpResponse ApiHandler::error(int status, const QString &reason)
{
    HttpResponse response = jsonResponse(status, QJsonObject{
        {QStringLiteral("Status"), QStringLiteral("ERROR")},
        {QStringLiteral("Reason"), reason},
    });
    if (status == 503)
        response.headers.append({QByteArrayLiteral("Retry-After"), QByteArrayLiteral("5")});
    return response;
}

QByteArray ApiHandler::asciiJson(const QJsonObject &object)
{
    const QString text =
        QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    QByteArray ascii;
    ascii.reserve(text.size());
    for (QChar c : text) {
        // Outside strings the writer emits only ASCII, so escaping here stays valid JSON.
        if (c.unicode() < 0x7f) {
            ascii.append(char(c.unicode()));
        } else {
            ascii.append("\\u");
            ascii.append(QByteArray::number(c.unicode(), 16).rightJustified(4, '0'));
        }
    }
    return ascii;
}

int ApiHandler::compareVersions(const QString &a, const QString &b)
{
    const QStringList left = a.split(QLatin1Char('.'));
    const QStringList right = b.split(QLatin1Char('.'));
    // The first differing part decides: "2.10" is above "2.9" because 10 > 9, while "1.3rc1"
    // equals "1.3" because partNumber() stops at the "r".
    for (int i = 0; i < std::max(left.size(), right.size()); ++i) {
        const qint64 x = i < left.size() ? partNumber(left.at(i)) : 0;
        const qint64 y = i < right.size() ? partNumber(right.at(i)) : 0;
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

std::optional<Announcement> ApiHandler::updateFor(const std::vector<Announcement> &announcements,
                                                  qint32 appId, qint32 brandId,
                                                  const QString &version)
{
    // The brand's own entry ends the search wherever it stands; otherwise the first entry for
    // every brand is kept.
    const Announcement *chosen = nullptr;
    for (const Announcement &announcement : announcements) {
        if (announcement.appId != appId)
            continue;
        if (announcement.brandId == brandId) {
            chosen = &announcement;
            break;
        }
        if (!announcement.brandId && !chosen)
            chosen = &announcement;
    }
    // Tested after choosing, so a brand's own entry hides a newer general one: with 2.0 for the
    // brand, 3.0 for all and a client at 2.5, no update is offered.
    if (!chosen || compareVersions(chosen->version, version) <= 0)
        return std::nullopt;
    return *chosen;
}
