/*
 * Covers two layers of reading converter output. The parser functions are called without an object
 * and turn a clock, a time= value or a chunk of bytes into seconds, a percentage or text. The
 * reader keeps state between chunks: it appends each one to the caller's output buffer, looks
 * there for the duration, writes that to the caller's variable and reports progress once it is
 * known. BeginJob comes before a job's first Read, so that text already in the buffer stays out of
 * the search.
 */
#include "TestEnvironment.h"

#include "ui/conversion/ConverterOutputParser.h"
#include "ui/conversion/ConverterOutputReader.h"

// Reading FFmpeg's standard error: the source's duration, also across chunks and jobs, the
// position reached and the percentage shown to the user, and how chunks become text.
class tst_ConverterOutput : public QObject
{
    Q_OBJECT

private slots:
    void durationInSeconds_data();
    void durationInSeconds();
    void position_data();
    void position();
    void durationAcrossChunks_data();
    void durationAcrossChunks();
    void progressAfterDuration();
    void chunkText_data();
    void chunkText();
};

void tst_ConverterOutput::durationInSeconds_data()
{
    QTest::addColumn<QString>("clock");
    QTest::addColumn<int>("seconds");

    QTest::newRow("minutes and seconds") << "00:03:25" << 205;
    QTest::newRow("one hour") << "01:00:00" << 3600;
    QTest::newRow("every field") << "12:34:56" << 45296;
    // The eight characters behind a marker need not be a clock. A field that is not made of digits
    // counts as 0 and the others still add up: 01:x1:05 gives 3600 + 5.
    QTest::newRow("not available") << "N/A, sta" << 0;
    QTest::newRow("hours not a number") << "ab:03:25" << 205;
    QTest::newRow("minutes not a number") << "01:x1:05" << 3605;
    QTest::newRow("seconds not a number") << "00:01:?0" << 60;
    // A sign or a blank turns its field into 0, even where a plain number conversion would accept
    // it: -1:30:00 yields 1800, not -1800.
    QTest::newRow("signed field") << "-1:30:00" << 1800;
    QTest::newRow("blank in a field") << " 1:00:05" << 5;
    QTest::newRow("empty") << "" << 0;
}

void tst_ConverterOutput::durationInSeconds()
{
    QFETCH(QString, clock);
    QTEST(ConverterOutputParser::DurationInSeconds(clock), "seconds");
}

void tst_ConverterOutput::position_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("duration");
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("percentage");

    // FFmpeg 5.1 as it writes a progress line, with "\r" between updates.
    const QString line = QStringLiteral("size=    1536kB time=%1 bitrate= 177.5kbits/s "
                                        "speed= 142x    \r");

    // 102.50 is cut to 102, and 102 of 205 is 49.7 percent, cut to 49. Keeping the fraction would
    // give exactly 50.
    QTest::newRow("seconds, fraction cut before dividing")
            << "size= 10kB time=102.50 bitrate=1kbits/s " << 205 << 102 << 49;
    QTest::newRow("seconds without fraction") << "time=102 " << 205 << 102 << 49;
    QTest::newRow("clock") << line.arg("00:01:42.50") << 205 << 102 << 49;
    QTest::newRow("clock with hours") << line.arg("01:02:03.99") << 7200 << 3723 << 51;
    QTest::newRow("end of the source") << line.arg("00:03:25.00") << 205 << 205 << 100;
    QTest::newRow("just beyond the end") << "time=207.00 " << 205 << 207 << 100;
    // 210 of 205 is 102.4 percent, so whoever shows the result must expect values above 100.
    QTest::newRow("beyond the end, not clamped") << "time=210.00 " << 205 << 210 << 102;
    // 0.29 has no exact binary form, and times 100 it lands just below 29, so the cut leaves 28.
    // Multiplying first would give 29.
    QTest::newRow("divided before multiplied") << "time=29.00 " << 100 << 29 << 28;
    // A marker with an unusable value gives position 0, which is distinct from the -1 for text
    // without a marker.
    QTest::newRow("not available") << line.arg("N/A") << 205 << 0 << 0;
    QTest::newRow("negative clock") << line.arg("-00:00:00.02") << 205 << 0 << 0;
    // The value runs up to the next blank or the end of the text, so a blank right behind the
    // marker leaves it empty.
    QTest::newRow("nothing after the marker") << "time= 12.00 " << 205 << 0 << 0;
    QTest::newRow("value ends the text") << "size= 10kB time=102.50" << 205 << 102 << 49;
    QTest::newRow("first marker counts") << "time=20.00 x time=40.00 " << 100 << 20 << 20;
    QTest::newRow("cover picture copied along")
            << "frame=    1 fps=0.0 q=-1.0 size=     705kB time=00:00:15.01 bitrate= 192.4kbits/s "
               "speed=78.8x    \r" << 30 << 15 << 50;
    QTest::newRow("no marker") << "Press [q] to stop, [?] for help\n" << 205 << -1 << -1;
    QTest::newRow("marker is case-sensitive") << "TIME=20.00 " << 100 << -1 << -1;
}

void tst_ConverterOutput::position()
{
    QFETCH(QString, text);
    QFETCH(int, duration);
    QFETCH(int, position);

    QCOMPARE(ConverterOutputParser::PositionInSeconds(text), position);
    // Without a position there is nothing to divide, so the -1 in the percentage column of those
    // rows is not compared.
    if (position >= 0)
        QTEST(ConverterOutputParser::Percentage(position, duration), "percentage");
}

void tst_ConverterOutput::durationAcrossChunks_data()
{
    QTest::addColumn<QByteArrayList>("earlierJob");
    QTest::addColumn<QByteArrayList>("chunks");
    QTest::addColumn<QStringList>("clocks");
    QTest::addColumn<int>("duration");
    QTest::addColumn<bool>("durationMissing");

    const QByteArray line = "  Duration: 00:03:25.12, start: 0.000000, bitrate: 98 kb/s\n";
    const QByteArrayList none;

    QTest::newRow("complete marker") << none << QByteArrayList{"Input #0\n" + line}
                                     << QStringList{"00:03:25"} << 205 << false;
    QTest::newRow("clock split across chunks")
            << none << QByteArrayList{"  Duration: 00:0", "3:25.12, start: 0\n"}
            << QStringList{"00:03:25"} << 205 << false;
    QTest::newRow("marker split across chunks")
            << none << QByteArrayList{"Input #0\n  Durat", "ion: 00:03:25.12\n"}
            << QStringList{"00:03:25"} << 205 << false;
    // Seven of the clock's eight characters have arrived. Nothing is read from them yet, and the
    // duration does not count as missing because its marker is there.
    QTest::newRow("clock not complete yet")
            << none << QByteArrayList{"  Duration: 00:03:2"} << QStringList() << 0 << false;
    QTest::newRow("no marker") << none << QByteArrayList{"Input #0, flac, from 'a.flac':\n"}
                               << QStringList() << 0 << true;
    QTest::newRow("marker is case-sensitive") << none
                                              << QByteArrayList{"duration: 00:03:25.12\n"}
                                              << QStringList() << 0 << true;
    // The first clock is worth 0 seconds, so the search goes on. It resumes behind that marker:
    // the buffer still holds it during the later reads, yet its clock is listed once.
    QTest::newRow("not available, then a real marker")
            << none << QByteArrayList{"  Duration: N/A, bitrate: N/A\n", "x\n", line}
            << QStringList{"N/A, bit", "00:03:25"} << 205 << false;
    // The old duration line would give 205 if the search began at the start of the buffer. With no
    // duration for this job, its time= value yields no percentage either.
    QTest::newRow("earlier job's output ignored")
            << QByteArrayList{line, "size= 10kB time=00:03:25.12 \n"}
            << QByteArrayList{"size= 10kB time=00:00:02.00 \r", "x\n"} << QStringList() << 0
            << true;
    // Tags come before FFmpeg's own line, and a tag may hold the same words.
    const QByteArray tagged = "Input #0, flac, from 'a.flac':\n  Metadata:\n"
                              "    TITLE           : Duration: 01:00:00.00 (live)\n";
    QTest::newRow("a tag holding the words, then FFmpeg's line")
            << none << QByteArrayList{tagged + line} << QStringList{"00:03:25"} << 205 << false;
    // The first 60 bytes end in the padding between TITLE and its colon, so the start of the tag's
    // line is in one chunk and the words are in the next.
    QTest::newRow("a tag's words split across chunks, then FFmpeg's line")
            << none << QByteArrayList{tagged.left(60), tagged.mid(60), line}
            << QStringList{"00:03:25"} << 205 << false;
    QTest::newRow("a tag alone is no duration")
            << none << QByteArrayList{tagged} << QStringList() << 0 << true;
    // Leading blanks alone do not make it FFmpeg's own line: here a colon stands between them and
    // the word.
    QTest::newRow("a tag's continued line is no duration")
            << none
            << QByteArrayList{"  Metadata:\n    COMMENT         : first\n"
                              "                    : Duration: 00:09:59.00\n"}
            << QStringList() << 0 << true;
    // The second key fills all sixteen columns, leaving no padding before its colon, so it
    // contains the exact marker text. What precedes the word on the line has to be checked as
    // well.
    QTest::newRow("a tag key ending in the word is no duration")
            << none << QByteArrayList{"    TRACKDURATION   : 1\n    XXXXXXXXDuration: 00:09:59\n"}
            << QStringList() << 0 << true;
    QTest::newRow("FFmpeg's line after carriage returns")
            << none << QByteArrayList{"Input #0\r\n  Duration: 00:03:25.12\r\n"}
            << QStringList{"00:03:25"} << 205 << false;
    QTest::newRow("earlier job, then this job's marker")
            << QByteArrayList{"  Duration: 00:09:59.00\n"}
            << QByteArrayList{"  Dura", "tion: 00:00:05.00\n"} << QStringList{"00:00:05"} << 5
            << false;
}

// Chunks arrive one by one, as the converter writes them, behind what earlier jobs left.
void tst_ConverterOutput::durationAcrossChunks()
{
    QFETCH(QByteArrayList, earlierJob);
    QFETCH(QByteArrayList, chunks);

    QByteArray output = earlierJob.join();
    // A stale value, as a source of 00:09:59 would leave it; the rows expecting 0 prove that a new
    // job does not inherit it.
    int duration = 599;
    ConverterOutputReader reader(output, duration);
    reader.BeginJob();
    QStringList clocks;
    ConverterOutputReader::Result read;
    for (const QByteArray &chunk : chunks) {
        read = reader.Read(chunk);
        // Holds for each chunk here, even those with a time= value: progress needs a duration
        // found by an earlier Read.
        QCOMPARE(read.percentage, -1);
        for (const auto &clock : read.clocks)
            clocks << clock.first;
    }
    QTEST(clocks, "clocks");
    QTEST(duration, "duration");
    // This is the verdict of the last Read, whereas the clocks were gathered from all of them.
    QTEST(read.durationMissing, "durationMissing");
    // Reading must not consume or trim the buffer: it ends up with the earlier job's bytes
    // followed by this job's, unchanged.
    QCOMPARE(output, earlierJob.join() + chunks.join());
}

// One reader takes a whole job, so each result depends on the duration found in the first chunk.
// Percentages may fall as well as rise: the negative clock gives 0, 2.50 of 10 seconds is cut to 2
// and gives 20, a chunk without a marker gives -1, and 11 seconds give 110.
void tst_ConverterOutput::progressAfterDuration()
{
    QByteArray output;
    int duration = 0;
    ConverterOutputReader reader(output, duration);
    reader.BeginJob();
    QList<int> percentages;
    for (const QByteArray &chunk :
         {QByteArray("  Duration: 00:00:10.00, start: 0\nsize= 1kB time=00:00:09.00 \r"),
          QByteArray("size= 1kB time=-00:00:00.02 \r"), QByteArray("size= 1kB time=2.50 \r"),
          QByteArray("frame=1 fps=0\n"), QByteArray("size= 1kB time=00:00:11.00 \n")}) {
        percentages << reader.Read(chunk).percentage;
    }
    // The chunk that completes the duration is not read for a position.
    QCOMPARE(percentages, QList<int>({-1, 0, 20, -1, 110}));
    QCOMPARE(duration, 10);
}

void tst_ConverterOutput::chunkText_data()
{
    QTest::addColumn<QByteArray>("chunk");
    QTest::addColumn<QString>("text");

    QTest::newRow("plain") << QByteArray("time=1.00 \r") << "time=1.00 \r";
    // The explicit length keeps the zero byte and what follows in the array; the constructor would
    // otherwise stop there itself and the row would test nothing.
    QTest::newRow("zero byte cuts") << QByteArray("ab\0cd", 5) << "ab";
    QTest::newRow("zero byte first") << QByteArray("\0ab", 3) << "";
    // Each byte becomes one character, so a chunk boundary cannot split a character. The price is
    // that a two-byte UTF-8 é comes out as two characters, as the next row shows.
    QTest::newRow("Latin-1 bytes")
            << QByteArray("\xe9t\xe9 \xff") << QString::fromUtf8("été ÿ");
    QTest::newRow("UTF-8 read byte by byte")
            << QByteArray("\xc3\xa9") << QString::fromUtf8("Ã©");
    QTest::newRow("empty") << QByteArray() << "";
}

void tst_ConverterOutput::chunkText()
{
    QFETCH(QByteArray, chunk);
    QTEST(ConverterOutputParser::ChunkText(chunk), "text");
}

KELVANE_TEST_MAIN(tst_ConverterOutput)
#include "tst_converteroutput.moc"
