/*
 * Table-driven checks of two static calculations: a job count taken from file and core counts, and
 * a weighted mean of per-file progress. Qt Test runs a slot ending in _data first, then its
 * partner once per row, where QFETCH picks up the columns by name. Names and types of the columns
 * must therefore agree in both slots.
 */
#include "ui/conversion/ConversionBatch.h"

#include "TestEnvironment.h"

Q_DECLARE_METATYPE(ConversionBatch::Share)

// How a batch shares out the machine and sums its files' progress into one percentage.
class tst_ConversionBatch : public QObject
{
    Q_OBJECT

private slots:
    void parallelJobs_data();
    void parallelJobs();
    void percentage_data();
    void percentage();
};

void tst_ConversionBatch::parallelJobs_data()
{
    QTest::addColumn<int>("files");
    QTest::addColumn<int>("cores");
    QTest::addColumn<int>("jobs");

    QTest::newRow("twelve files, two cores") << 12 << 2 << 2;
    QTest::newRow("two files, eight cores") << 2 << 8 << 2;
    // A core count of zero or below still has to give one job, or nothing would be converted.
    QTest::newRow("cores unknown") << 5 << 0 << 1;
    QTest::newRow("cores said to be negative") << 5 << -1 << 1;
    QTest::newRow("one file") << 1 << 16 << 1;
}

void tst_ConversionBatch::parallelJobs()
{
    QFETCH(int, files);
    QFETCH(int, cores);
    QFETCH(int, jobs);
    QCOMPARE(ConversionBatch::ParallelJobs(files, cores), jobs);
}

void tst_ConversionBatch::percentage_data()
{
    using Share = ConversionBatch::Share;
    QTest::addColumn<QList<Share>>("shares");
    QTest::addColumn<int>("percentage");

    // size, duration (0: not known yet), done
    QTest::newRow("nothing begun") << QList<Share>{{100, 0, 0}, {100, 0, 0}} << 0;
    QTest::newRow("by size while no duration is known")
            << QList<Share>{{300, 0, 1.0}, {100, 0, 0}} << 75;
    // 600 of 800 seconds gives 75; weighing by size would give 100 of 400, or 25.
    QTest::newRow("by duration once known: a long file weighs more than a big one")
            << QList<Share>{{100, 600, 1.0}, {300, 200, 0}} << 75;
    // A size of 100 goes with 100 seconds, so the file of size 300 is estimated at 300 seconds:
    // 100 of 400 is done.
    QTest::newRow("unknown durations estimated from the known ones' sizes")
            << QList<Share>{{100, 100, 1.0}, {300, 0, 0}} << 25;
    QTest::newRow("half of each") << QList<Share>{{10, 60, 0.5}, {999, 240, 0.5}} << 50;
    // The average counts the empty file too: (0 + 200) / 2 = 100, so 100 of 300 is done, cut to
    // 33.
    QTest::newRow("empty files weigh as much as an average one")
            << QList<Share>{{0, 0, 1.0}, {200, 0, 0}} << 33;
    QTest::newRow("every size unreadable") << QList<Share>{{0, 0, 1.0}, {0, 0, 0}} << 50;
    QTest::newRow("all done") << QList<Share>{{5, 1, 1.0}, {7, 0, 1.0}} << 100;
    // Progress is capped at 1.0 per file; uncapped, 30 of 20 seconds would read as 150.
    QTest::newRow("a converter that overshoots counts as done")
            << QList<Share>{{1, 10, 3.0}, {1, 10, 0}} << 50;
    QTest::newRow("no files") << QList<Share>() << 0;
}

void tst_ConversionBatch::percentage()
{
    QFETCH(QList<ConversionBatch::Share>, shares);
    QFETCH(int, percentage);
    QCOMPARE(ConversionBatch::Percentage(shares), percentage);
}

KELVANE_TEST_MAIN(tst_ConversionBatch)
#include "tst_conversionbatch.moc"
