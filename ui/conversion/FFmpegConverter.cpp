/*
 * Builds the FFmpeg command line, launches it and words the reports of failed calls. It keeps no
 * state: the launch, the presence check and the reports each ask Path() anew.
 */
#include "ui/conversion/FFmpegConverter.h"

#include "config/Configuration.h"

#include <QFile>
#include <QProcess>

QString FFmpegConverter::Path()
{
    return Configuration::PathForFFMPEG();
}

bool FFmpegConverter::IsPresent()
{
    // Existence alone is tested; a file without permission to run still passes.
    return QFile::exists(Path());
}

QStringList FFmpegConverter::Arguments(const QString &InputFilePath,
                                       const QString &ExtraArguments,
                                       const QString &OutputFilePath)
{
    QStringList arguments{QStringLiteral("-i"), InputFilePath};
    // Splitting an empty string would yield one empty argument, hence the test. "-ab 320k" becomes
    // two arguments, and quotes do not group words. Standing after the input, these options apply
    // to the output.
    if (!ExtraArguments.isEmpty())
        arguments << ExtraArguments.split(QLatin1Char(' '));
    arguments << OutputFilePath;
    return arguments;
}

QString FFmpegConverter::CallFailureText(const QString &Kind, const QStringList &Arguments)
{
    return Kind + QStringLiteral(" when calling FFMPEG at this path: ") + Path()
            + QStringLiteral("\nWith these parameters: ") + Arguments.join(QLatin1Char(' '))
            + QLatin1Char('\n');
}

QString FFmpegConverter::ExitCodeText(int ExitCode, const QStringList &Arguments,
                                      const QString &LastError)
{
    // The number is filled in before the path and arguments are appended, so a "%1" in a file name
    // stays as it is.
    return QStringLiteral("Exit code %1 when calling FFMPEG at this path: ").arg(ExitCode)
            + Path() + QStringLiteral("\nWith these parameters: ")
            + Arguments.join(QLatin1Char(' ')) + QStringLiteral("\nLast error line: ")
            + LastError + QLatin1Char('\n');
}

QString FFmpegConverter::NotExecutableText()
{
    return QStringLiteral("QProcess::FailedToStart. Insufficient permissions for FFMPEG at "
                          "this path: ")
            + Path() + QLatin1Char('\n');
}

void FFmpegConverter::Start(QProcess &Process, const QStringList &Arguments)
{
    Process.start(Path(), Arguments, QIODevice::ReadWrite);
}
