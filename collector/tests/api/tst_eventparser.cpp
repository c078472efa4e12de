// Request bodies as the program sends them, and the ways they go wrong: what is stored for each
// accepted body, and the status and reason of each refusal.

#include "EventParser.h"

#include <QJsonDocument>
#include <QTest>

namespace {

// Milliseconds since the epoch, handed to every parse call here so that the receipt time is fixed
// and accepted() can compare it. It is the same instant as the DateTimeClient text in eventJson,
// 20251211080000.
const qint64 receivedAt = 1765440000000;   // 2025-12-11 08:00 UTC

// The members every event carries, in the program's order, around the event's own.
QByteArray eventJson(const QByteArray &method, const QByteArray &own,
                     const QByteArray &userId = "u-1", const QByteArray &appId = "7")
{
    // Whole numbers such as AppID and BrandID travel as quoted text. The comma after the event's
    // own members is written only when there are some, so own must not end in a comma. Several
    // refusal rows replace exact pieces of this text, such as "AppID":"7" with its quotes; if the
    // spelling here changes, those replacements find nothing and the row sends a valid body.
    return "{\"APIVersion\":\"1.0\",\"AppID\":\"" + appId + "\",\"AppSessionID\":\"s-1\","
           "\"AppVersion\":\"1.2.3\",\"BrandID\":\"-3\",\"DateTimeClient\":\"20251211080000\","
           + own + (own.isEmpty() ? "" : ",") + "\"Method\":\"" + method
           + "\",\"OS\":\"Linux\",\"OSVersion\":\"Debian 12\",\"UserID\":\"" + userId + "\"}";
}

QByteArray body(const QByteArray &json)
{
    // The JSON goes between the prefix and the final '&' as raw bytes, with no percent-encoding.
    return "PostData=" + json + "&";
}

// The object as stored: what was sent, read the way the collector reads it, less removals.
QJsonObject sent(const QByteArray &json, const QStringList &removed = {})
{
    // QJsonDocument reads UTF-8 only, so each Latin-1 byte is first turned into its character: the
    // byte fc becomes U+00FC and then the two bytes c3 bc. JSON that does not parse gives an empty
    // object, which accepted() checks for.
    QJsonObject object =
        QJsonDocument::fromJson(QString::fromLatin1(json).toUtf8()).object();
    for (const QString &name : removed)
        object.remove(name);
    return object;
}

// A valid AppOpened whose extra member is arrays inside arrays: nested(2) sends "Extra":[[]]. The
// event object itself adds one more level to the depth given.
QByteArray nested(int depth)
{
    return eventJson("AppOpened", "\"Extra\":" + QByteArray(depth, '[') + QByteArray(depth, ']'));
}

} // namespace

// Three tables drive the same call, EventParser::parse. Each slot ending in _data fills the table
// for the slot it is named after, and Qt Test runs that slot once for each row.
class TestEventParser : public QObject
{
    Q_OBJECT

private slots:
    void accepted_data();
    void accepted();
    void refused_data();
    void refused();
    void fileNamesRemoved_data();
    void fileNamesRemoved();
};

void TestEventParser::accepted_data()
{
    // Column names and types must match the QFETCH lines of accepted(); a mismatch shows up only
    // when the test runs.
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("keepFileNames");
    QTest::addColumn<QJsonObject>("stored");

    // The names hold '&', '=', '%', '+' and spaces, which form decoding would split or change, and
    // the byte fc, which is not valid UTF-8 by itself. FileSize is beyond 32 bits. The same body
    // serves two rows, with names dropped and with names kept.
    const QByteArray started =
        eventJson("ConversionStarted",
                  "\"ConversionID\":\"c-1\",\"FFMPEGArguments\":\"-i /home/a/R&B = 100%/M\xfcsic & "
                  "Co+.flac -b:a 192k /home/a/Desktop/M\xfcsic & Co+.mp3\","
                  "\"FileExtension\":\"flac\",\"FileName\":\"M\xfcsic & Co+.flac\","
                  "\"FilePath\":\"/home/a/R&B = 100%\",\"FileSize\":\"123456789012\","
                  "\"FormatToConvertTo\":\"mp3\"");
    // These two members disappear from the stored object when names are dropped, while
    // FFMPEGArguments stays and is rewritten.
    const QStringList names = {QStringLiteral("FilePath"), QStringLiteral("FileName")};

    // Empty text is accepted for Email and OSTimeZone. The byte 80 is read as Latin-1, so it is
    // stored as U+0080 and not as the euro sign that Windows-1252 has there.
    QTest::newRow("NewUser")
        << body(eventJson("NewUser", "\"Email\":\"\",\"OSCurrencySymbol\":\"\x80\","
                                     "\"OSLocale\":\"de_DE\",\"OSTimeZone\":\"\""))
        << false
        << sent(eventJson("NewUser", "\"Email\":\"\",\"OSCurrencySymbol\":\"\x80\","
                                     "\"OSLocale\":\"de_DE\",\"OSTimeZone\":\"\""));
    QTest::newRow("AppInstalled")
        << body(eventJson("AppInstalled", "\"OSLocale\":\"fr_FR\"")) << false
        << sent(eventJson("AppInstalled", "\"OSLocale\":\"fr_FR\""));
    // With no members of its own, the event also covers the branch of eventJson that leaves out
    // the comma.
    QTest::newRow("AppOpened") << body(eventJson("AppOpened", "")) << false
                               << sent(eventJson("AppOpened", ""));
    // Members the event does not define are stored whole, with nested objects, arrays, true and
    // null intact.
    QTest::newRow("AppOpened extra members kept")
        << body(eventJson("AppOpened", "\"Screen\":{\"W\":1920,\"H\":[1,true,null]}")) << false
        << sent(eventJson("AppOpened", "\"Screen\":{\"W\":1920,\"H\":[1,true,null]}"));
    // The text mentions no path, so it must come through unchanged even though names are being
    // dropped.
    const QByteArray failed =
        eventJson("AppFailed", "\"DebugInfo\":\"exit 1; ?? caf\xe9\",\"ErrorCode\":\"EC3\"");
    QTest::newRow("AppFailed") << body(failed) << false << sent(failed);
    QJsonObject startedStored = sent(started, names);
    // insert replaces the member sent() had read. Both paths give way to placeholders and the
    // option between them stays: "-i /home/a/.../M\xfcsic & Co+.flac -b:a 192k
    // /home/a/Desktop/..." is stored as "-i <source> -b:a 192k <output>".
    startedStored.insert(QStringLiteral("FFMPEGArguments"),
                         QStringLiteral("-i <source> -b:a 192k <output>"));
    QTest::newRow("ConversionStarted names dropped") << body(started) << false << startedStored;
    QTest::newRow("ConversionStarted names kept") << body(started) << true << sent(started);
    // The duration and the percentage are JSON numbers while the file size is text. 100 is the
    // highest percentage accepted; refused_data() sends 101.
    QTest::newRow("ConversionCancelled")
        << body(eventJson("ConversionCancelled",
                          "\"ConversionDurationInSeconds\":12,\"ConversionID\":\"c-1\","
                          "\"ConversionPercentageComplete\":100,\"ConvertedFileSize\":\"0\""))
        << false
        << sent(eventJson("ConversionCancelled",
                          "\"ConversionDurationInSeconds\":12,\"ConversionID\":\"c-1\","
                          "\"ConversionPercentageComplete\":100,\"ConvertedFileSize\":\"0\""));
    // 9223372036854775807 is 2^63 - 1, the largest signed 64-bit value, and refused_data() sends
    // the number one above it. As a JSON number it could lose digits in a double; as text it is
    // stored exactly. A duration of 0 is accepted.
    QTest::newRow("ConversionCompleted")
        << body(eventJson("ConversionCompleted",
                          "\"ConversionDurationInSeconds\":0,\"ConversionID\":\"c-1\","
                          "\"ConvertedFileSize\":\"9223372036854775807\""))
        << false
        << sent(eventJson("ConversionCompleted",
                          "\"ConversionDurationInSeconds\":0,\"ConversionID\":\"c-1\","
                          "\"ConvertedFileSize\":\"9223372036854775807\""));
    // This count of seconds is text, unlike ConversionDurationInSeconds, and zero is allowed.
    QTest::newRow("AppClosed") << body(eventJson("AppClosed", "\"SecondsSinceAppStarted\":\"0\""))
                               << false
                               << sent(eventJson("AppClosed", "\"SecondsSinceAppStarted\":\"0\""));
    // Words that look like SQL, quotes and '?' (what the program sends beyond Latin-1) are data.
    const QByteArray sqlish = eventJson(
        "AppFailed", "\"DebugInfo\":\"'); DROP TABLE events; -- ? \\\"x\\\" \\u00e9\","
                     "\"ErrorCode\":\"EC1\"",
        "x' OR '1'='1");
    QTest::newRow("SQL-looking text kept") << body(sqlish) << false << sent(sqlish);
    // Pairs with the "deep nesting" row: 200 levels are read, 5000 are refused.
    QTest::newRow("nesting within the limit") << body(nested(200)) << false
                                              << sent(nested(200));
}

void TestEventParser::accepted()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, keepFileNames);
    QFETCH(QJsonObject, stored);

    EventParser::Options options;
    options.keepFileNames = keepFileNames;
    const EventParser::Result result = EventParser::parse(body, options, receivedAt);
    // Stops the row here on a refusal and prints its reason, because the event below may be
    // dereferenced only when the result is ok.
    QVERIFY2(result.ok(), qPrintable(result.refusal.reason));
    const Event &event = *result.event;
    // Guards against a mistake in the table: expected JSON that does not parse would otherwise be
    // an empty object.
    QVERIFY(!stored.isEmpty());
    // Compares the whole object, so a member that is missing, added or altered fails the row.
    QCOMPARE(event.fields, stored);
    // The separate fields must agree with the stored object. AppID and BrandID are text there and
    // numbers here: "7" becomes 7 and "-3" becomes -3.
    QCOMPARE(event.method, stored.value(QLatin1String("Method")).toString());
    QCOMPARE(event.userId, stored.value(QLatin1String("UserID")).toString());
    QCOMPARE(event.appSessionId, QStringLiteral("s-1"));
    QCOMPARE(event.appId, 7);
    QCOMPARE(event.brandId, -3);
    QCOMPARE(event.appVersion, QStringLiteral("1.2.3"));
    QCOMPARE(event.receivedAtMs, receivedAt);
    // A raw '&' and '+' and a Latin-1 byte in a name arrive as sent.
    if (keepFileNames && event.method == QLatin1String("ConversionStarted")) {
        // The expected object came from sent(), which decodes in the same way as the parser
        // should, so an error shared by both would go unseen. These literals check the decoding
        // independently.
        QCOMPARE(event.fields.value(QLatin1String("FileName")).toString(),
                 QString::fromUtf8("Müsic & Co+.flac"));
        QCOMPARE(event.fields.value(QLatin1String("FilePath")).toString(),
                 QStringLiteral("/home/a/R&B = 100%"));
    }
}

void TestEventParser::refused_data()
{
    // The reason column is a fragment that the real reason must contain. Status 400 is for a body
    // that cannot be read as one JSON object, 422 for an object whose members are wrong, and 0 for
    // a row where either will do.
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("reason");

    const QByteArray opened = eventJson("AppOpened", "");
    QTest::newRow("empty body") << QByteArray() << 400 << "empty";
    QTest::newRow("no PostData=") << opened + "&" << 400 << "PostData=";
    // The prefix and the final '&' are in place, so the body gets past the framing and fails as
    // JSON, which would begin with %7B instead of a brace.
    QTest::newRow("form-encoded") << "PostData=" + QByteArray(opened).toPercentEncoding() + "&"
                                  << 400 << "not JSON";
    QTest::newRow("no final &") << "PostData=" + opened << 400 << "end with &";
    // The prefix is there but nothing follows it, so the missing '&' is reported and not an empty
    // body.
    QTest::newRow("PostData= alone") << QByteArray("PostData=") << 400 << "end with &";
    // The framing is complete with nothing inside, which counts as bad JSON; "empty" is kept for a
    // body of no bytes.
    QTest::newRow("nothing between") << QByteArray("PostData=&") << 400 << "not JSON";
    QTest::newRow("not JSON") << body("Method=AppOpened") << 400 << "not JSON";
    // Drops the closing brace, leaving the framing whole.
    QTest::newRow("cut JSON") << body(opened.left(opened.size() - 1)) << 400 << "not JSON";
    // Valid JSON, but the top level must be an object even when the array holds one good event.
    QTest::newRow("array") << body("[" + opened + "]") << 400 << "not an object";
    QTest::newRow("deep nesting") << body(nested(5000)) << 400 << "not JSON";
    // The reason quotes the name that was sent.
    QTest::newRow("unknown Method") << body(eventJson("AppDeleted", "")) << 422
                                    << "unknown Method \"AppDeleted\"";
    QTest::newRow("Method case") << body(eventJson("appopened", "")) << 422 << "unknown Method";
    // AppID, BrandID and AppVersion are missing here too, yet the reason must name Method.
    QTest::newRow("no Method") << body("{\"UserID\":\"u\",\"AppSessionID\":\"s\"}") << 422
                               << "Method";
    // Replacing the name together with its quotes turns the text into a JSON number, which is
    // refused by type. The other "number" rows that use replace work the same way.
    QTest::newRow("Method number")
        << body(QByteArray(opened).replace("\"AppOpened\"", "3")) << 422 << "Method";
    // An empty UserID is refused like a missing one, although empty text is fine for members such
    // as Email.
    QTest::newRow("empty UserID") << body(eventJson("AppOpened", "", "")) << 422 << "UserID";
    QTest::newRow("UserID number")
        << body(QByteArray(opened).replace("\"u-1\"", "1")) << 422 << "UserID";
    // The comma is removed with the member, so the JSON stays valid and only the absence is
    // tested.
    QTest::newRow("no AppSessionID")
        << body(QByteArray(opened).replace("\"AppSessionID\":\"s-1\",", "")) << 422
        << "AppSessionID";
    QTest::newRow("AppID words") << body(eventJson("AppOpened", "", "u", "seven")) << 422
                                 << "AppID";
    // The value is right but the type is not: AppID has to be text.
    QTest::newRow("AppID number")
        << body(QByteArray(opened).replace("\"AppID\":\"7\"", "\"AppID\":7")) << 422 << "AppID";
    // 2147483648 is 2^31, one more than a signed 32-bit integer can hold.
    QTest::newRow("AppID beyond 32 bits") << body(eventJson("AppOpened", "", "u", "2147483648"))
                                          << 422 << "AppID";
    // Four hundred digits overflow every integer type, so the conversion must report failure and
    // not wrap round.
    QTest::newRow("AppID huge")
        << body(eventJson("AppOpened", "", "u", QByteArray(400, '9'))) << 422 << "AppID";
    // QString::toInt takes a leading plus and skips surrounding spaces, so toInt alone would let
    // this row and the next through.
    QTest::newRow("AppID plus") << body(eventJson("AppOpened", "", "u", "+7")) << 422 << "AppID";
    QTest::newRow("AppID space") << body(eventJson("AppOpened", "", "u", " 7")) << 422 << "AppID";
    QTest::newRow("BrandID missing")
        << body(QByteArray(opened).replace("\"BrandID\":\"-3\",", "")) << 422 << "BrandID";
    QTest::newRow("AppVersion number")
        << body(QByteArray(opened).replace("\"1.2.3\"", "1.2")) << 422 << "AppVersion";
    // The default options leave FileName out of what is stored, yet its type is still checked.
    QTest::newRow("FileName object")
        << body(eventJson("ConversionStarted", "\"FileName\":{}")) << 422 << "FileName";
    QTest::newRow("FileSize number")
        << body(eventJson("ConversionStarted", "\"FileSize\":12")) << 422 << "FileSize";
    // BrandID may be -3, but a size may not be below zero.
    QTest::newRow("FileSize negative")
        << body(eventJson("ConversionStarted", "\"FileSize\":\"-1\"")) << 422 << "FileSize";
    QTest::newRow("FileSize empty")
        << body(eventJson("ConversionStarted", "\"FileSize\":\"\"")) << 422 << "FileSize";
    // This is 2^63, one above the value that accepted_data() stores.
    QTest::newRow("ConvertedFileSize beyond 64 bits")
        << body(eventJson("ConversionCompleted", "\"ConvertedFileSize\":\"9223372036854775808\""))
        << 422 << "ConvertedFileSize";
    QTest::newRow("SecondsSinceAppStarted decimal point")
        << body(eventJson("AppClosed", "\"SecondsSinceAppStarted\":\"1.5\"")) << 422
        << "SecondsSinceAppStarted";
    // The reverse of the size rows: here text is refused and a JSON number is required.
    QTest::newRow("duration as text")
        << body(eventJson("ConversionCompleted", "\"ConversionDurationInSeconds\":\"12\""))
        << 422 << "ConversionDurationInSeconds";
    QTest::newRow("duration fraction")
        << body(eventJson("ConversionCompleted", "\"ConversionDurationInSeconds\":1.5"))
        << 422 << "ConversionDurationInSeconds";
    // 1e300 fits a double but no integer type. Converting it without a range check is undefined
    // behaviour in C++, so the range has to be tested first.
    QTest::newRow("duration huge")
        << body(eventJson("ConversionCompleted", "\"ConversionDurationInSeconds\":1e300"))
        << 422 << "ConversionDurationInSeconds";
    // Status 0 tells refused() to accept 400 or 422, and the empty reason is not looked at.
    QTest::newRow("duration beyond double") << body(eventJson(
        "ConversionCompleted", "\"ConversionDurationInSeconds\":1e999")) << 0 << "";
    QTest::newRow("duration negative")
        << body(eventJson("ConversionCompleted", "\"ConversionDurationInSeconds\":-1"))
        << 422 << "ConversionDurationInSeconds";
    QTest::newRow("percentage over 100")
        << body(eventJson("ConversionCancelled", "\"ConversionPercentageComplete\":101"))
        << 422 << "ConversionPercentageComplete";
    // A null that is present is refused, not read as 0 or as an absent member.
    QTest::newRow("percentage null")
        << body(eventJson("ConversionCancelled", "\"ConversionPercentageComplete\":null"))
        << 422 << "ConversionPercentageComplete";
}

void TestEventParser::refused()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, reason);

    // Empty braces give the default options, under which names are dropped.
    const EventParser::Result result = EventParser::parse(body, {}, receivedAt);
    QVERIFY(!result.ok());
    // Qt's reader refuses numbers beyond double as not JSON; either refusal will do.
    if (status == 0) {
        QVERIFY(result.refusal.status == 400 || result.refusal.status == 422);
        // Leaves before the reason and its characters are checked, since which refusal comes is
        // left open.
        return;
    }
    QCOMPARE(result.refusal.status, status);
    // The table gives only the part that matters, such as the member's name, so the wording around
    // it can change. The loop below allows 0x20 to 0x7e, which also rules out line breaks.
    QVERIFY2(result.refusal.reason.contains(reason), qPrintable(result.refusal.reason));
    // Reasons travel in ASCII answers.
    for (QChar c : result.refusal.reason)
        QVERIFY2(c.unicode() >= 0x20 && c.unicode() < 0x7f, qPrintable(result.refusal.reason));
}


void TestEventParser::fileNamesRemoved_data()
{
    // Each row names one member to look at and gives the text stored for it under the default
    // options.
    QTest::addColumn<QByteArray>("own");              // the event's own members
    QTest::addColumn<QString>("member");
    QTest::addColumn<QString>("storedByDefault");

    // Ends in a comma because started() pastes the names directly before "FileSize"; with that
    // rule an empty string works as well.
    const QByteArray folder = "\"FilePath\":\"/home/j\xfcrgen/R&B - Live\",";
    const QByteArray file = "\"FileName\":\"M\xfcsic - Co+.flac\",";
    // Builds the members of a ConversionStarted. The names must be empty or end in a comma, and
    // the extension is "flac" unless a row is about extensions.
    auto started = [](const QByteArray &names, const QByteArray &arguments,
                      const QByteArray &extension = "flac") {
        return "\"ConversionID\":\"c\",\"FFMPEGArguments\":\"" + arguments + "\","
               "\"FileExtension\":\"" + extension + "\"," + names + "\"FileSize\":\"1\","
               "\"FormatToConvertTo\":\"mp3\"";
    };
    // Folder and file name both contain " - ", so a dash after a space does not prove that an
    // option begins. A hex escape in C++ takes in all hex digits that follow it, so a literal must
    // be split if the next letter is a to f.
    const QByteArray linuxLine = "-i /home/j\xfcrgen/R&B - Live/M\xfcsic - Co+.flac -y -b:a 192k "
                                 "/home/j\xfcrgen/Desktop/M\xfcsic - Co+.mp3";
    QTest::newRow("source named by the event, spaces and dashes in names")
        << started(folder + file, linuxLine) << "FFMPEGArguments"
        << "-i <source> -y -b:a 192k <output>";
    // Paths that begin with a drive letter and not with a slash.
    QTest::newRow("drive letters")
        << started("\"FilePath\":\"C:/Users/J\xfcrgen/Music\",\"FileName\":\"a b.flac\",",
                   "-i C:/Users/J\xfcrgen/Music/a b.flac -y C:/Users/J\xfcrgen/Desktop/a b.mp3")
        << "FFMPEGArguments" << "-i <source> -y <output>";
    // No option stands between the two paths, so the end of the source cannot be found by looking
    // for the next dash.
    QTest::newRow("no configured arguments")
        << started(folder + file, "-i /home/j\xfcrgen/R&B - Live/M\xfcsic - Co+.flac "
                                  "/home/j\xfcrgen/Desktop/M\xfcsic - Co+.mp3")
        << "FFMPEGArguments" << "-i <source> <output>";
    // Without FilePath and FileName, both paths have to be found from the argument line alone.
    QTest::newRow("source not named by the event")
        << started("", "-i /tmp/in.flac -y /tmp/out.mp3") << "FFMPEGArguments"
        << "-i <source> -y <output>";
    // One text, two treatments: the converter's own path keeps its folders and loses only the
    // user's name, while the parameters are replaced as a whole. The doubled backslash makes a
    // JSON \n, which is stored as a real line break.
    QTest::newRow("converter crash")
        << QByteArray("\"DebugInfo\":\"QProcess::Crashed when calling FFMPEG at this path: "
                      "C:/Users/J\xfcrgen/AppData/Local/Programs/Conv/ffmpeg-win/ffmpeg.exe\\n"
                      "With these parameters: " + linuxLine + "\\n\",\"ErrorCode\":\"EC4\"")
        << "DebugInfo"
        << "QProcess::Crashed when calling FFMPEG at this path: "
           "C:/Users/<user>/AppData/Local/Programs/Conv/ffmpeg-win/ffmpeg.exe\n"
           "With these parameters: <removed>\n";
    // The last error line as FFmpeg 5.1, 7.1 and the Windows build word it.
    const auto exited = [&](const QByteArray &said) {
        // Every row built here shares the first two lines and differs only in the converter's last
        // error line, so a failure points at how that line is handled.
        return QByteArray("\"DebugInfo\":\"Exit code 1 when calling FFMPEG at this path: "
                          "/home/j\xfcrgen/Conv/ffmpeg-win/ffmpeg.exe\\n"
                          "With these parameters: " + linuxLine + "\\nLast error line: " + said
                          + "\\n\",\"ErrorCode\":\"EC9\"");
    };
    // %1 takes the expected last line; the lines before it are the same for each row.
    const QString exitedStored = QStringLiteral(
            "Exit code 1 when calling FFMPEG at this path: /home/<user>/Conv/ffmpeg-win/ffmpeg.exe\n"
            "With these parameters: <removed>\nLast error line: %1\n");
    // The path ends at the colon, and the explanation after it is kept.
    QTest::newRow("converter refused a file it names")
        << exited("/home/j\xfcrgen/R&B - Live/M\xfcsic - Co+.flac: Invalid data found when "
                  "processing input")
        << "DebugInfo" << exitedStored.arg("<path>: Invalid data found when processing input");
    // Here the path stands in the middle of the sentence, and the words on both sides survive.
    QTest::newRow("converter refused the output folder")
        << exited("Error opening output /home/j\xfcrgen/Desktop/M\xfcsic - Co+.mp3: "
                  "Not a directory")
        << "DebugInfo" << exitedStored.arg("Error opening output <path>: Not a directory");
    // Four backslashes in the source are two in the JSON and one in the text. The dots inside
    // "J.S. Bach" do not end the path, but the full stop that closes the sentence stays outside
    // it.
    QTest::newRow("converter names a file at the end of its line")
        << exited("Error opening input file Z:\\\\home\\\\a\\\\J.S. Bach - Air.flac.")
        << "DebugInfo" << exitedStored.arg("Error opening input file <path>.");
    // The quotes mark where the path ends, although it has a space in it, and they are kept around
    // the placeholder.
    QTest::newRow("converter quotes a file")
        << exited("Invalid data in 'C:/Users/J\xfcrgen/Music/a b.flac' at 0")
        << "DebugInfo" << exitedStored.arg("Invalid data in '<path>' at 0");
    // Words such as "input files:" with no path after them must not be taken for one.
    QTest::newRow("converter names no file")
        << exited("Error opening input files: Invalid data found when processing input")
        << "DebugInfo"
        << exitedStored.arg("Error opening input files: Invalid data found when processing input");
    // The user's name is replaced on both lines, also where the path ends at a folder and not at a
    // file.
    QTest::newRow("converter missing")
        << QByteArray("\"DebugInfo\":\"Failed to start FFMPEG. Looked for FFMPEG at this path: "
                      "/home/j\xfcrgen/Conv/ffmpeg-win/ffmpeg.exe\\n"
                      "Configuration::PathForApplicationFolder() = /home/j\xfcrgen/Conv\\n\","
                      "\"ErrorCode\":\"EC2\"")
        << "DebugInfo"
        << "Failed to start FFMPEG. Looked for FFMPEG at this path: "
           "/home/<user>/Conv/ffmpeg-win/ffmpeg.exe\n"
           "Configuration::PathForApplicationFolder() = /home/<user>/Conv\n";
    // The program sends everything after the first dot of the name.
    const QByteArray bach = "-i /home/a/J.S. Bach - Air.flac -y /home/a/Desktop/J.mp3";
    // For "J.S. Bach - Air.flac" the member arrives as "S. Bach - Air.flac", which gives away most
    // of the name. Only what follows the last dot is stored: "flac".
    QTest::newRow("extension after a name with dots")
        << started("", bach, "S. Bach - Air.flac") << "FileExtension" << "flac";
    // Takes the last dot of several and keeps the letter case as sent.
    QTest::newRow("extension after several dots")
        << started("", bach, "S. Bach - Air.Live.2024.FLAC") << "FileExtension" << "FLAC";
    QTest::newRow("extension alone") << started("", bach, "flac") << "FileExtension" << "flac";
    QTest::newRow("no extension") << started("", bach, "") << "FileExtension" << "";
    // There is no dot here either, as in "flac" alone, but this text is the rest of a name and not
    // an extension, so nothing of it is stored.
    QTest::newRow("a name with a dot and no extension")
        << started("", bach, " Smith - Live Take") << "FileExtension" << "";
    // Nothing follows the last dot, so the result is empty and not "flac".
    QTest::newRow("a name ending in a dot") << started("", bach, "flac.") << "FileExtension"
                                            << "";
    // The path lies outside any user's folder, so there is no user name to replace and the text
    // stays as it was.
    QTest::newRow("installed for every user")
        << QByteArray("\"DebugInfo\":\"QProcess::FailedToStart. Insufficient permissions for "
                      "FFMPEG at this path: /usr/lib/kelvane/ffmpeg-win/ffmpeg.exe\\n\","
                      "\"ErrorCode\":\"EC3\"")
        << "DebugInfo"
        << "QProcess::FailedToStart. Insufficient permissions for FFMPEG at this path: "
           "/usr/lib/kelvane/ffmpeg-win/ffmpeg.exe\n";
}

void TestEventParser::fileNamesRemoved()
{
    QFETCH(QByteArray, own);
    QFETCH(QString, member);
    QFETCH(QString, storedByDefault);

    // The member under test decides the event: DebugInfo belongs to AppFailed, and the other two
    // members in the table to ConversionStarted.
    const QByteArray method = member == QLatin1String("DebugInfo") ? "AppFailed"
                                                                   : "ConversionStarted";
    const QByteArray sentBody = body(eventJson(method, own));
    const EventParser::Result dropped = EventParser::parse(sentBody, {}, receivedAt);
    QVERIFY2(dropped.ok(), qPrintable(dropped.refusal.reason));
    // A removed member would read as undefined, which does not equal empty text. Rows that expect
    // "" therefore prove that FileExtension is still there.
    QCOMPARE(dropped.event->fields.value(member), QJsonValue(storedByDefault));

    // Asked to keep names, the collector keeps the text as it came.
    EventParser::Options keep;
    keep.keepFileNames = true;
    const EventParser::Result kept = EventParser::parse(sentBody, keep, receivedAt);
    QVERIFY(kept.ok());
    // The same body with keepFileNames set must match what was sent, so the changes above come
    // from the option alone.
    QCOMPARE(kept.event->fields.value(member), sent(eventJson(method, own)).value(member));
}

// Runs the tests with a QCoreApplication, so no display is needed. The .moc include after it is
// required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestEventParser)
#include "tst_eventparser.moc"
