#include "ui/conversion/ConverterOutputParser.h"

#include <QRegularExpression>

#include <limits>

// FFmpeg's own line about its input: the marker at the start of a line, indented by two spaces.
// A tag may hold the same words, but FFmpeg prints tags further indented (and a line break inside
// a tag's text as an indented continuation), before its own line.
const QByteArray ConverterOutputParser::DurationMarker = QByteArrayLiteral("  Duration: ");

namespace {

const int ClockLength = 8;

// Two decimal digits; anything else (a sign, a blank, a letter) is not a clock field and counts
// as 0, so that a damaged clock can never give a negative duration.
int ClockField(const QString &Clock, int Offset)
{
    const QString field = Clock.mid(Offset, 2);
    if (field.size() != 2 || !field.at(0).isDigit() || !field.at(1).isDigit())
        return 0;
    return field.toInt();
}

} // namespace

ConverterOutputParser::DurationSearch ConverterOutputParser::FindDuration(
        const QByteArray &Output, int From, int JobStart)
{
    DurationSearch search;
    int found = Output.indexOf(DurationMarker, From);
    while (found > JobStart && Output.at(found - 1) != '\n' && Output.at(found - 1) != '\r')
        found = Output.indexOf(DurationMarker, found + 1);
    if (found < 0) {
        // A marker may be cut short at the end: resume where its first byte could stand.
        search.end = qMax(From, Output.size() - DurationMarker.size() + 1);
        return search;
    }
    search.markerPresent = true;
    search.end = found;
    const int clockStart = found + DurationMarker.size();
    if (Output.size() - clockStart < ClockLength)
        return search;
    search.complete = true;
    search.clock = ChunkText(Output.mid(clockStart, ClockLength));
    search.end = clockStart + ClockLength;
    return search;
}

int ConverterOutputParser::DurationInSeconds(const QString &Clock)
{
    return ClockField(Clock, 0) * 3600 + ClockField(Clock, 3) * 60 + ClockField(Clock, 6);
}

int ConverterOutputParser::PositionInSeconds(const QString &Text)
{
    const int marker = Text.indexOf(QLatin1String("time="));
    if (marker < 0)
        return -1;
    const int start = marker + 5;
    const int space = Text.indexOf(QLatin1Char(' '), start);
    QString value = Text.mid(start, space < 0 ? -1 : space - start);
    const int dot = value.indexOf(QLatin1Char('.'));
    if (dot >= 0)
        value.truncate(dot);

    // Every current FFmpeg writes a clock; older ones wrote seconds.
    static const QRegularExpression clock(QStringLiteral("^(\\d+):(\\d{2}):(\\d{2})$"));
    const QRegularExpressionMatch match = clock.match(value);
    double seconds = 0;
    if (match.hasMatch()) {
        seconds = match.captured(1).toDouble() * 3600 + match.captured(2).toDouble() * 60
                + match.captured(3).toDouble();
    } else {
        seconds = value.toDouble();
    }
    if (!(seconds > 0))
        return 0;
    return seconds < std::numeric_limits<int>::max() ? int(seconds)
                                                     : std::numeric_limits<int>::max();
}

int ConverterOutputParser::Percentage(int PositionInSeconds, int DurationInSeconds)
{
    if (DurationInSeconds <= 0)
        return 0;
    const double percentage = double(PositionInSeconds) / DurationInSeconds * 100;
    return percentage < std::numeric_limits<int>::max() ? int(percentage)
                                                        : std::numeric_limits<int>::max();
}

QString ConverterOutputParser::ChunkText(const QByteArray &Chunk)
{
    const int zero = Chunk.indexOf('\0');
    return QString::fromLatin1(zero < 0 ? Chunk : Chunk.left(zero));
}

// A progress line: "size=... time=..." for audio alone, "frame=... time=..." once a picture
// (a cover) is copied along.
static bool IsProgressLine(const QString &Line)
{
    return (Line.startsWith(QLatin1String("size=")) || Line.startsWith(QLatin1String("frame=")))
            && Line.contains(QLatin1String("time="));
}

QString ConverterOutputParser::LastErrorLine(const QByteArray &Output, int From)
{
    // File names in FFmpeg's messages are UTF-8, on Windows as well.
    const QString text = QString::fromUtf8(Output.mid(From).replace('\0', ' '));
    static const QRegularExpression lineBreak(QStringLiteral("[\r\n]"));
    static const QRegularExpression context(QStringLiteral("^(\\[[^\\]]* @ [^\\]]*\\] *)+"));
    const QStringList lines = text.split(lineBreak, Qt::SkipEmptyParts);
    for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
        QString candidate = line->trimmed();
        candidate.remove(context);
        candidate = candidate.trimmed();
        if (candidate.isEmpty() || candidate == QLatin1String("Conversion failed!")
            || candidate.startsWith(QLatin1String("Press [q]"))
            || candidate.startsWith(QLatin1String("video:"))
            || IsProgressLine(candidate))
            continue;
        // Long enough for any message FFmpeg writes, short enough for a message box.
        const int longest = 300;
        if (candidate.size() > longest)
            candidate = candidate.left(longest - 1) + QChar(0x2026);
        return candidate;
    }
    return QString();
}
