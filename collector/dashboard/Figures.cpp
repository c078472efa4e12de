/*
 * Turns daily roll-up rows into the per-day series, totals, rankings and duration percentiles of
 * one dashboard page. Count rows pass the day, application and version filters in turn, and feed
 * the selector lists on the way before they are added up by metric and key. Duration rows take the
 * same filters in a second pass, are merged into one histogram per format and then reduced by
 * percentile(). Nothing is kept between calls: the result grows in a local Figures and is
 * returned.
 */
#include "Figures.h"

#include <QHash>
#include <QMap>
#include <QSet>

#include <algorithm>
#include <map>

namespace {

const int errorCodeCount = 9;

// Equal totals fall back to key order. QHash iterates in no fixed order and std::sort is not
// stable, so without that second comparison ties could change places from one call to the next.
Figures::Ranking ranked(const QHash<QString, qint64> &totals)
{
    Figures::Ranking ranking;
    for (auto it = totals.cbegin(); it != totals.cend(); ++it)
        ranking.append({it.key(), it.value()});
    std::sort(ranking.begin(), ranking.end(), [](const auto &a, const auto &b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    return ranking;
}

} // namespace

// Wraps each vector as a single part. Rows holds bare pointers to the caller's vectors, which is
// enough because they are read only during this call.
Figures Figures::compute(const std::vector<DailyCount> &counts,
                         const std::vector<DurationBucket> &durations, const QDate &from,
                         const QDate &to, std::optional<qint32> application,
                         const std::optional<QString> &version)
{
    return compute(Rows{{&counts}, {&durations}}, from, to, application, version);
}

Figures Figures::compute(const Rows &rows, const QDate &from, const QDate &to,
                         std::optional<qint32> application,
                         const std::optional<QString> &version)
{
    Figures figures;
    // Both ends count: 1 March to 3 March gives 2 + 1 = 3 days. A reversed range gives 0, and the
    // day filters below then let no row through.
    const qint64 dayCount = from.isValid() && to.isValid() && from <= to ? from.daysTo(to) + 1
                                                                         : 0;
    for (qint64 i = 0; i < dayCount; ++i)
        figures.days.append(from.addDays(i));
    figures.newUsers.fill(0, figures.days.size());
    figures.installs.fill(0, figures.days.size());
    figures.opens.fill(0, figures.days.size());

    QMap<QString, qint64> errorCodes;
    // Seeding the map is what gives a code that no row mentions its zero entry.
    for (int i = 1; i <= errorCodeCount; ++i)
        errorCodes.insert(QStringLiteral("EC%1").arg(i), 0);
    QHash<QString, qint64> osVersions;
    QHash<QString, qint64> locales;
    QSet<qint32> applications;
    QSet<QString> versions;

    for (const std::vector<DailyCount> *part : rows.counts) {
        for (const DailyCount &row : *part) {
            if (row.day < from || row.day > to)
                continue;
            // Noted before the application filter, so the selector still offers the others once
            // one is chosen. Versions are noted between the two filters for the same reason: they
            // follow the chosen application but not the chosen version.
            applications.insert(row.appId);
            if (application && row.appId != *application)
                continue;
            versions.insert(row.appVersion);
            if (version && row.appVersion != *version)
                continue;
            // The day's position in the parallel lists: with from on 1 March, a row of 3 March
            // goes to index 2. The day filter above keeps this within the lists for a valid range.
            const qint64 index = from.daysTo(row.day);
            if (row.metric == QLatin1String("Event")) {
                if (row.key == QLatin1String("NewUser")) {
                    figures.newUsers[index] += row.count;
                    figures.totalNewUsers += row.count;
                } else if (row.key == QLatin1String("AppInstalled")) {
                    figures.installs[index] += row.count;
                    figures.totalInstalls += row.count;
                } else if (row.key == QLatin1String("AppOpened")) {
                    figures.opens[index] += row.count;
                    figures.totalOpens += row.count;
                }
            } else if (row.metric == QLatin1String("ConversionOutcome")) {
                if (row.key == QLatin1String("started"))
                    figures.conversionsStarted += row.count;
                else if (row.key == QLatin1String("completed"))
                    figures.conversionsCompleted += row.count;
                else if (row.key == QLatin1String("cancelled"))
                    figures.conversionsCancelled += row.count;
                else if (row.key == QLatin1String("failed"))
                    figures.conversionsFailed += row.count;
            } else if (row.metric == QLatin1String("ErrorCode")) {
                errorCodes[row.key] += row.count;
            } else if (row.metric == QLatin1String("OSVersion")) {
                osVersions[row.key] += row.count;
            } else if (row.metric == QLatin1String("OSLocale")) {
                locales[row.key] += row.count;
            }
        }
    }

    for (auto it = errorCodes.cbegin(); it != errorCodes.cend(); ++it) {
        // The nine known codes first in their order; anything else a client sent after them.
        figures.errorCodes.append({it.key(), it.value()});
    }
    // The map hands the codes over in text order, where EC10 comes before EC2, so they are sorted
    // again by number. A key that is not EC and a number ranks as 1000, and the stable sort leaves
    // such keys in text order among themselves.
    std::stable_sort(figures.errorCodes.begin(), figures.errorCodes.end(),
                     [](const auto &a, const auto &b) {
                         const auto number = [](const QString &code) {
                             bool ok = false;
                             const int n = code.mid(2).toInt(&ok);
                             return code.startsWith(QLatin1String("EC")) && ok ? n : 1000;
                         };
                         return number(a.first) < number(b.first);
                     });
    figures.osVersions = ranked(osVersions);
    figures.locales = ranked(locales);

    // Per format, the count of each whole number of seconds over every day and version.
    QMap<QString, std::map<qint64, qint64>> byFormat;
    for (const std::vector<DurationBucket> *part : rows.durations) {
        for (const DurationBucket &bucket : *part) {
            if (bucket.day < from || bucket.day > to)
                continue;
            if ((application && bucket.appId != *application)
                || (version && bucket.appVersion != *version))
                continue;
            // A missing entry starts at zero, so equal durations from different days, versions and
            // applications add up in one bucket.
            byFormat[bucket.format][bucket.seconds] += bucket.count;
        }
    }
    for (auto it = byFormat.cbegin(); it != byFormat.cend(); ++it) {
        Duration duration;
        duration.format = it.key();
        std::vector<QPair<qint64, qint64>> buckets;
        for (const auto &bucket : it.value()) {
            buckets.push_back({bucket.first, bucket.second});
            duration.count += bucket.second;
        }
        // A format whose counts add up to zero has no percentile to show and is left out.
        if (duration.count == 0)
            continue;
        duration.medianSeconds = percentile(buckets, 50);
        duration.p95Seconds = percentile(buckets, 95);
        figures.durations.append(duration);
    }

    figures.applications = applications.values();
    std::sort(figures.applications.begin(), figures.applications.end());
    figures.versions = versions.values();
    std::sort(figures.versions.begin(), figures.versions.end());
    return figures;
}

// Sorts its own copy, so the buckets may come in any order. For 3 observations of 2 seconds and 2
// of 7 seconds the total is 5: percent 50 gives rank (250 + 99) / 100 = 3, reached in the first
// bucket, so 2; percent 95 gives rank 5, so 7.
qint64 Figures::percentile(std::vector<QPair<qint64, qint64>> buckets, int percent)
{
    std::sort(buckets.begin(), buckets.end());
    qint64 total = 0;
    for (const auto &bucket : buckets)
        total += std::max<qint64>(bucket.second, 0);
    if (total == 0)
        return 0;
    // Rank ceil(percent/100 * total), at least the first observation.
    const qint64 rank = std::max<qint64>(1, (qint64(percent) * total + 99) / 100);
    qint64 seen = 0;
    for (const auto &bucket : buckets) {
        seen += std::max<qint64>(bucket.second, 0);
        if (seen >= rank)
            return bucket.first;
    }
    return buckets.back().first;
}

std::optional<double> Figures::rate(qint64 part, qint64 whole)
{
    if (whole <= 0)
        return std::nullopt;
    // Converted before dividing, since integer division would turn 1 of 4 into 0 instead of 0.25.
    return double(part) / double(whole);
}
