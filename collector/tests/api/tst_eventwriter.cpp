// The group-commit writer against stores that the test holds up at will: what queues during a
// write goes in the next one, a full queue refuses at once, every callback hears its write's
// outcome, stopping writes what was already queued, and two stores share users, not orders.

#include "EventWriter.h"

#include <QTest>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

// A store whose append waits until released, then answers with a set result.
class GatedStore : public Store
{
public:
    // Runs on the writer's thread. The batch is recorded before the wait, so a test can see what
    // was taken while the write is still in progress.
    StoreResult append(const std::vector<Event> &events) override
    {
        std::unique_lock<std::mutex> lock(mutex);
        batches.push_back(events.size());
        written.insert(written.end(), events.begin(), events.end());
        ++entered;
        // One condition serves two kinds of waiter, the test waiting for entered and the writer
        // waiting for open. notify_one could wake the wrong one.
        changed.notify_all();
        // Waiting gives up the mutex, which lets release() and waitEntered() in. Once open is
        // true, later appends pass straight through.
        changed.wait(lock, [this] { return open; });
        return result;
    }

    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Nothing closes the gate again, so one release() covers all later batches of this store.
        open = true;
        changed.notify_all();
    }

    // True once at least count appends have begun. After ten seconds it returns false, so a writer
    // that does not start fails the check instead of hanging it.
    bool waitEntered(int count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return entered >= count; });
    }

    // Guards open, entered, batches and written while the writer's thread is running.
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int entered = 0;
    // One entry per append, holding the number of events in it.
    std::vector<size_t> batches;
    std::vector<Event> written;
    // What append answers. A test that wants a failure sets it before the writer exists, so no
    // thread is reading it yet.
    StoreResult result;

    // The tests themselves call none of the members from here on; they are present because Store
    // requires them.
    StoreResult forEachEvent(const std::function<void(const QByteArray &)> &) override
    {
        return {};
    }
    qint64 forgetUser(const QString &) override { return 0; }
    qint64 deleteEventsBefore(qint64) override { return 0; }
    // Empty braces here mean an optional without a value, not an empty list.
    std::optional<std::vector<Announcement>> announcements() override { return {}; }
    StoreResult announce(const Announcement &) override { return {}; }
    bool withdraw(qint32, std::optional<qint32>) override { return false; }
    std::optional<std::vector<DailyCount>> dailyCounts(const QDate &, const QDate &,
                                                       std::optional<qint32>) override
    {
        return {};
    }
    std::optional<std::vector<DurationBucket>> durations(const QDate &, const QDate &,
                                                         std::optional<qint32>) override
    {
        return {};
    }
    StoreResult setAccount(const QString &, const QByteArray &) override { return {}; }
    std::optional<QByteArray> passwordHash(const QString &) override { return {}; }
    StoreResult addSession(const QByteArray &, const QString &, const QByteArray &,
                           qint64) override
    {
        return {};
    }
    std::optional<Session> session(const QByteArray &) override { return {}; }
    void removeSession(const QByteArray &) override {}
};

// The number becomes the user ID, so different numbers are different users: 3 gives "u-3".
Event makeEvent(int number)
{
    Event event;
    event.method = QStringLiteral("AppOpened");
    event.userId = QStringLiteral("u-%1").arg(number);
    return event;
}

// Outcomes as the callbacks report them, from the writer's thread.
struct Outcomes
{
    std::mutex mutex;
    std::vector<StoreResult::Status> statuses;

    // The callback holds a pointer to this object, so the Outcomes must still exist when the write
    // ends. The tests wait for their outcomes before they return.
    EventWriter::Done callback()
    {
        return [this](const StoreResult &result) {
            std::lock_guard<std::mutex> lock(mutex);
            statuses.push_back(result.status);
        };
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return statuses.size();
    }
};

} // namespace

// The tests share a pattern: let the first event reach the closed store, queue more behind it,
// then release and look at the outcomes and the batches.
class TestEventWriter : public QObject
{
    Q_OBJECT

private slots:
    void groupsWhatQueuesDuringAWrite();
    void fullQueueRefusesAtOnce();
    void failureReachesEveryEventOfTheBatch_data();
    void failureReachesEveryEventOfTheBatch();
    void stopWritesWhatIsQueued();
    void storesShareTheLoadAndKeepEachUsersOrder();
};

void TestEventWriter::groupsWhatQueuesDuringAWrite()
{
    auto owned = std::make_unique<GatedStore>();
    // Ownership moves to the writer below. The plain pointer stays usable for as long as the
    // writer lives, also after stop().
    GatedStore *store = owned.get();
    EventWriter::Options options;
    options.batchSize = 4;
    EventWriter writer(std::move(owned), options);
    Outcomes outcomes;

    QCOMPARE(writer.submit(makeEvent(0), outcomes.callback()), EventWriter::Submitted::Queued);
    // Event 0 must be inside append before more are submitted, or they could join its batch and
    // the sizes below would vary.
    QVERIFY(store->waitEntered(1));
    for (int i = 1; i <= 6; ++i) {
        QCOMPARE(writer.submit(makeEvent(i), outcomes.callback()),
                 EventWriter::Submitted::Queued);
    }
    QCOMPARE(outcomes.count(), size_t(0));   // nobody hears SUCCESS before the write ends
    store->release();
    // Callbacks come from another thread at their own time, so the count is polled until it
    // arrives or the time limit passes.
    QTRY_COMPARE(outcomes.count(), size_t(7));
    writer.stop();
    // Event 0 went alone. The six that queued behind it are cut by the batch size of 4 into four
    // and two.
    QCOMPARE(store->batches, (std::vector<size_t>{1, 4, 2}));
    for (StoreResult::Status status : outcomes.statuses)
        QCOMPARE(status, StoreResult::Ok);
}

void TestEventWriter::fullQueueRefusesAtOnce()
{
    auto owned = std::make_unique<GatedStore>();
    GatedStore *store = owned.get();
    EventWriter::Options options;
    // Only waiting events count towards the capacity: the one being written has left the queue, so
    // two more fit and the third is refused.
    options.queueCapacity = 2;
    EventWriter writer(std::move(owned), options);
    Outcomes outcomes;

    QCOMPARE(writer.submit(makeEvent(0), outcomes.callback()), EventWriter::Submitted::Queued);
    QVERIFY(store->waitEntered(1));   // out of the queue, being written
    QCOMPARE(writer.submit(makeEvent(1), outcomes.callback()), EventWriter::Submitted::Queued);
    QCOMPARE(writer.submit(makeEvent(2), outcomes.callback()), EventWriter::Submitted::Queued);
    // The store is still held here, so this answer shows that submit does not wait for room.
    QCOMPARE(writer.submit(makeEvent(3), outcomes.callback()), EventWriter::Submitted::Full);
    store->release();
    // Four were submitted but three outcomes come: the refused event's callback is not called.
    QTRY_COMPARE(outcomes.count(), size_t(3));
    // Room again once written.
    QCOMPARE(writer.submit(makeEvent(4), outcomes.callback()), EventWriter::Submitted::Queued);
    QTRY_COMPARE(outcomes.count(), size_t(4));
}

void TestEventWriter::failureReachesEveryEventOfTheBatch_data()
{
    // The status travels as an int, which Qt Test can store without registering the enum, and is
    // cast back in the test.
    QTest::addColumn<int>("status");
    QTest::newRow("busy") << int(StoreResult::Busy);
    QTest::newRow("full") << int(StoreResult::Full);
    QTest::newRow("unavailable") << int(StoreResult::Unavailable);
}

void TestEventWriter::failureReachesEveryEventOfTheBatch()
{
    QFETCH(int, status);
    auto owned = std::make_unique<GatedStore>();
    GatedStore *store = owned.get();
    // Set before the writer is built, and so before its thread can read it.
    store->result.status = StoreResult::Status(status);
    EventWriter writer(std::move(owned));
    Outcomes outcomes;

    writer.submit(makeEvent(0), outcomes.callback());
    // Splits the three events into one being written and two waiting, so the failure must reach
    // both a lone event and those queued behind it.
    QVERIFY(store->waitEntered(1));
    writer.submit(makeEvent(1), outcomes.callback());
    writer.submit(makeEvent(2), outcomes.callback());
    store->release();
    QTRY_COMPARE(outcomes.count(), size_t(3));
    for (StoreResult::Status outcome : outcomes.statuses)
        QCOMPARE(int(outcome), status);
}

void TestEventWriter::stopWritesWhatIsQueued()
{
    auto owned = std::make_unique<GatedStore>();
    GatedStore *store = owned.get();
    EventWriter writer(std::move(owned));
    Outcomes outcomes;

    writer.submit(makeEvent(0), outcomes.callback());
    QVERIFY(store->waitEntered(1));
    // These 49 wait in the queue under the default options, whose capacity and batch size must be
    // at least 49 for the checks below to hold.
    for (int i = 1; i < 50; ++i)
        writer.submit(makeEvent(i), outcomes.callback());
    std::atomic<bool> stopped{false};
    // stop() blocks until the queue is written, so it needs a thread of its own while this one
    // opens the gate.
    std::thread stopper([&] {
        writer.stop();
        stopped = true;
    });
    // Gives stop() time to return too early if it were going to.
    QTest::qWait(100);
    QVERIFY(!stopped);   // held up by the write in progress
    store->release();
    stopper.join();
    // A plain comparison with no polling: by the time stop() returns, every callback must already
    // have run.
    QCOMPARE(outcomes.count(), size_t(50));
    QCOMPARE(writer.submit(makeEvent(99), outcomes.callback()), EventWriter::Submitted::Stopped);
    // Stopping wrote the whole remainder in one batch and dropped nothing.
    QCOMPARE(store->batches, (std::vector<size_t>{1, 49}));
}

void TestEventWriter::storesShareTheLoadAndKeepEachUsersOrder()
{
    std::vector<std::unique_ptr<Store>> owned;
    std::vector<GatedStore *> stores;
    for (int i = 0; i < 2; ++i) {
        owned.push_back(std::make_unique<GatedStore>());
        // The pointers are taken before the vector is moved into the writer; moving it does not
        // move the stores themselves.
        stores.push_back(static_cast<GatedStore *>(owned.back().get()));
    }
    EventWriter::Options options;
    options.batchSize = 5;
    EventWriter writer(std::move(owned), options);
    Outcomes outcomes;

    // Rounds of one event from each of twenty users; the session ID numbers the user's events.
    const int users = 20;
    // Four rounds of twenty users make 80 events, many batches of five, so one user's events are
    // spread over several writes.
    const int rounds = 4;
    for (int round = 0; round < rounds; ++round) {
        for (int user = 0; user < users; ++user) {
            Event event = makeEvent(user);
            event.appSessionId = QString::number(round);
            QCOMPARE(writer.submit(std::move(event), outcomes.callback()),
                     EventWriter::Submitted::Queued);
        }
    }
    // Both stores are written at once: neither waits for the other's commit.
    QVERIFY(stores[0]->waitEntered(1));
    // Neither store has been released yet, so this passes only if the other store's unfinished
    // write does not hold it up. It also needs the twenty users to be spread over both stores.
    QVERIFY(stores[1]->waitEntered(1));
    stores[0]->release();
    stores[1]->release();
    QTRY_COMPARE(outcomes.count(), size_t(users * rounds));
    // After this no thread is writing, so the written lists can be read without the mutex.
    writer.stop();

    QHash<QString, int> storeOfUser;
    for (int i = 0; i < 2; ++i) {
        QHash<QString, int> nextRound;
        for (const Event &event : stores[i]->written) {
            // The default i lets a user pass on first sight. A user recorded for store 0 who turns
            // up in store 1 gives 0 against 1 and fails.
            QVERIFY2(storeOfUser.value(event.userId, i) == i, qPrintable(event.userId));
            storeOfUser.insert(event.userId, i);
            // A user not met before reads as 0, so the rounds must come as 0, 1, 2, 3. A gap, a
            // repeat or a swap fails at once.
            QCOMPARE(event.appSessionId.toInt(), nextRound.value(event.userId));
            nextRound[event.userId] += 1;
        }
        // as_const keeps the loop from detaching the hash. The count shows that no user's last
        // events are missing, which the order check alone would not notice.
        for (int count : std::as_const(nextRound))
            QCOMPARE(count, rounds);
    }
    // All twenty users turned up in one store or the other.
    QCOMPARE(storeOfUser.size(), users);
}

// No display is needed here either; the writer brings its own thread, and the test polls from this
// one.
QTEST_GUILESS_MAIN(TestEventWriter)
#include "tst_eventwriter.moc"
