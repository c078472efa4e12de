/*
 * Collects the converter's error output chunk by chunk and draws a duration, then percentages,
 * from it. While the shared duration is 0, Read searches the whole buffer from m_SearchFrom; once
 * it is set, only the new chunk is scanned for a position. BeginJob must come before a job's first
 * Read, since it resets the duration and both offsets.
 */
#include "ui/conversion/ConverterOutputReader.h"

#include "ui/conversion/ConverterOutputParser.h"

ConverterOutputReader::ConverterOutputReader(QByteArray &Output, int &DurationInSeconds)
    : m_Output(Output)
    , m_DurationInSeconds(DurationInSeconds)
{
}

void ConverterOutputReader::BeginJob()
{
    m_DurationInSeconds = 0;
    m_SearchFrom = m_Output.size();
    m_JobStart = m_SearchFrom;
    m_MarkerSeen = false;
}

void ConverterOutputReader::Clear()
{
    m_Output.clear();
    m_SearchFrom = 0;
    m_JobStart = 0;
}

ConverterOutputReader::Result ConverterOutputReader::Read(const QByteArray &Chunk)
{
    m_Output.append(Chunk);
    Result read;
    read.text = ConverterOutputParser::ChunkText(Chunk);
    if (m_DurationInSeconds != 0) {
        const int position = ConverterOutputParser::PositionInSeconds(read.text);
        // With a duration of 200, "time=00:01:40.00" gives position 100 and so 50; a chunk without
        // "time=" leaves -1.
        if (position >= 0)
            read.percentage = ConverterOutputParser::Percentage(position, m_DurationInSeconds);
    } else {
        LookForDuration(read);
    }
    return read;
}

void ConverterOutputReader::LookForDuration(Result &Read)
{
    // A marker counts once its eight characters are there, wherever the chunks split them;
    // one whose clock does not parse (N/A) is passed by for a later one.
    while (m_DurationInSeconds == 0) {
        const ConverterOutputParser::DurationSearch search =
                ConverterOutputParser::FindDuration(m_Output, m_SearchFrom, m_JobStart);
        // A cut-off clock leaves this at its marker, so the next chunk completes it; a full clock
        // moves it past, so the loop ends.
        m_SearchFrom = search.end;
        m_MarkerSeen = m_MarkerSeen || search.markerPresent;
        if (!search.complete)
            break;
        m_DurationInSeconds = ConverterOutputParser::DurationInSeconds(search.clock);
        Read.clocks << qMakePair(search.clock, m_DurationInSeconds);
    }
    // A marker whose clock is still arriving, or read as 0, does not count as missing.
    Read.durationMissing = m_DurationInSeconds == 0 && !m_MarkerSeen;
}

QString ConverterOutputReader::LastErrorLine() const
{
    return ConverterOutputParser::LastErrorLine(m_Output, m_JobStart);
}
