#pragma once

#include "Event.h"

#include <QDate>
#include <QString>

#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

// The roll-up rows one batch of events adds, summed per key so that storing them costs one
// upsert per distinct key rather than one per event. Backends look up the state of the
// conversions and running jobs the batch mentions, let add() update it, and write back what
// changed.
class RollUp
{
public:
    // ConversionID and UserID: IDs are only unique per user.
    using ConversionKey = std::pair<QString, QString>;
    struct Conversion
    {
        std::optional<QString> format;   // from ConversionStarted, when seen
        bool cancelled = false;
        bool failed = false;             // the converter failed while it ran (AppFailed)
        bool changed = false;            // to be written back
        qint64 touchedAtMs = 0;
    };
    // The conversion a user started last and has not heard the end of, kept per UserID: a
    // failure report (AppFailed) names no conversion, and belongs to that one.
    struct Running
    {
        std::optional<QString> conversionId;   // empty: no job known to be running
        bool changed = false;                  // to be written back (or deleted when empty)
        qint64 touchedAtMs = 0;
    };
    // day ("YYYY-MM-DD"), app ID, app version, metric, key
    using CountKey = std::tuple<QString, qint32, QString, QString, QString>;
    // day, app ID, app version, format, whole seconds
    using DurationKey = std::tuple<QString, qint32, QString, QString, qint64>;

    // The conversions whose stored state add() needs.
    static std::set<ConversionKey> conversionKeys(const std::vector<Event> &events);
    // The users whose running job add() needs.
    static std::set<QString> runningKeys(const std::vector<Event> &events);

    // Counts the events in order. `conversions` and `running` hold the stored state of the keys
    // that were found; add() inserts the ones it meets first and marks what it changes. A
    // failure marks a conversion that the batch may not mention: its stored row is to be
    // merged with what add() leaves, not replaced.
    void add(const std::vector<Event> &events, std::map<ConversionKey, Conversion> *conversions,
             std::map<QString, Running> *running);

    static QString day(qint64 receivedAtMs);
    // The date of a day as day() writes it; invalid for anything else.
    static QDate parseDay(const char *text, qsizetype size);

    std::map<CountKey, qint64> counts;
    std::map<DurationKey, qint64> durations;

private:
    void count(const Event &event, const QString &day, const QString &metric,
               const QString &key);
};
