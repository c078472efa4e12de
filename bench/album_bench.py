"""Figures for converting an album (not pass/fail): twelve 4-minute FLACs named on the program's
command line and converted by one press on Convert, from the press to the last file's
ConversionCompleted event, against FFmpeg run on the files one after another and against the
files run as many at a time as the machine has cores by xargs, with the arguments the program
passes; and the window process's resident memory, idle before the press and at its peak during
the batch. Rounds alternate the three, each round in another order.

With KELVANE_WINDOWS_APP (an unpacked zip's folder, as scripts/bench-windows.sh gives it): the
Windows program under Wine against its bundled ffmpeg.exe under Wine. Otherwise the builds of
KELVANE_BENCH_BUILDS, as for bench/run_benchmarks.py. KELVANE_BENCH_ROUNDS sets the rounds and
KELVANE_BENCH_ALBUM_SECONDS the length of a track, for a quick try."""

import json
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

WINDOWS_APP = os.environ.get("KELVANE_WINDOWS_APP", "")
if WINDOWS_APP:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                    "windows"))
    # First: it points the harness at the Windows program before run_benchmarks points it at
    # a Linux build.
    import wine  # noqa: E402

import run_benchmarks  # noqa: E402
from run_benchmarks import TimedServer, rss_kib, span  # noqa: E402
import harness  # noqa: E402

ROUNDS = int(os.environ.get("KELVANE_BENCH_ROUNDS", "3"))
SECONDS = int(os.environ.get("KELVANE_BENCH_ALBUM_SECONDS", "240"))
TRACKS = 12
JOBS = os.cpu_count() or 1
# A batch that has written nothing and announced nothing for this long has stopped.
STALL = 300


def make_album(folder):
    """Twelve stereo 44.1 kHz tracks, each a tone of its own under pink noise of its own in each
    channel, so that neither FLAC nor LAME finds them trivial."""
    sources = []
    for track in range(1, TRACKS + 1):
        path = os.path.join(folder, "%02d Movement.flac" % track)
        tones = ["sine=frequency=%d:duration=%d:sample_rate=44100" % (110 * track + shift,
                                                                      SECONDS)
                 for shift in (0, 3)]
        noises = ["anoisesrc=duration=%d:sample_rate=44100:color=pink:amplitude=0.02:seed=%d"
                  % (SECONDS, 2 * track + side) for side in (0, 1)]
        inputs = [argument for source in tones + noises for argument in ("-f", "lavfi", "-i",
                                                                          source)]
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", *inputs, "-filter_complex",
                        "[0][2]amix=normalize=0[l];[1][3]amix=normalize=0[r];"
                        "[l][r]join=inputs=2:channel_layout=stereo", "-c:a", "flac", path],
                       check=True)
        sources.append(path)
    return sources


def mp3_name(source):
    return os.path.splitext(os.path.basename(source))[0] + ".mp3"


class Linux:
    """The builds' programs, and the system's FFmpeg, which the build links in as the
    program's converter."""

    def __init__(self):
        self.x = harness.XServer()
        self.programs = run_benchmarks.BUILDS
        self.converter = [shutil.which("ffmpeg")]
        self.environment = dict(os.environ)
        self.arguments = harness.SAMPLE_CONFIGURATION["FFMPEGArguments"].split()

    @staticmethod
    def path(unix_path):
        return unix_path

    def driver(self, build):
        run_benchmarks.use_build(build)
        driver = run_benchmarks.Conversions()
        driver.x = self.x
        driver.install()
        return driver

    @staticmethod
    def press_convert(driver):
        driver.x.click(driver.window, harness.CONVERT)

    def stop(self):
        self.x.stop()


class Windows:
    """The unpacked zip's program and its bundled ffmpeg.exe, both under Wine in a prefix of
    their own."""

    def __init__(self):
        self.x = harness.XServer()
        self.prefix = wine.WinePrefix("10")
        wine.WineInstallation.prefix = self.prefix
        self.programs = [("Windows, Wine", None)]
        self.converter = ["wine", os.path.join(wine.APP, "ffmpeg-win", "ffmpeg.exe")]
        self.environment = self.prefix.env()
        with open(os.path.join(wine.APP, "Configuration"), encoding="utf-8-sig") as file:
            self.arguments = json.load(file)["FFMPEGArguments"].split()

    def path(self, unix_path):
        return self.prefix.windows_path(unix_path)

    def driver(self, build):
        # The outputs of the round before, on the desktop that every round's program shares.
        for name in os.listdir(self.prefix.desktop):
            os.remove(os.path.join(self.prefix.desktop, name))
        driver = WineConversions()
        driver.x = self.x
        driver.installation = wine.WineInstallation()
        return driver

    @staticmethod
    def press_convert(driver):
        driver.press_convert()

    def stop(self):
        self.prefix.remove()
        self.x.stop()


if WINDOWS_APP:
    class WineConversions(wine.WineDriver):
        """Borrows the Wine driver to start the program and press its buttons."""

        def runTest(self):
            pass


def batch_in_program(platform, build, sources):
    """Seconds from the press on Convert to the last file's ConversionCompleted event, and the
    window process's resident memory in KiB, idle before the press and at its peak after it.
    Each round starts the program afresh, as a person does with an album."""
    driver = platform.driver(build)
    installation = driver.installation
    server = TimedServer()
    try:
        if server.process.poll() is not None:
            # The program's port is built in: a server of another run there takes its events.
            raise RuntimeError("the telemetry server did not start: is port %d taken?"
                               % harness.PORT)
        driver.start(arguments=[platform.path(source) for source in sources])
        server.wait_for(b"AppOpened", 1, timeout=120)
        time.sleep(0.5)
        pid = installation.process.pid
        idle = peak = rss_kib(pid)
        began = time.perf_counter()
        platform.press_convert(driver)

        def finished():
            nonlocal peak
            if installation.process.poll() is not None:
                raise AssertionError("the program ended during the batch")
            failures = [line for t, line in server.arrivals if t > began and b"AppFailed" in line]
            if failures:
                raise AssertionError("a conversion failed: %r" % failures[0])
            peak = max(peak, rss_kib(pid))
            return sum(b"ConversionCompleted" in line
                       for _, line in server.arrivals) >= len(sources)

        def written():
            return sum(os.path.getsize(os.path.join(installation.desktop, name))
                       for name in os.listdir(installation.desktop))

        harness.wait_with_progress(finished, written, stall=STALL, interval=0.02,
                                   what="the batch")
        ended = server.wait_for(b"ConversionCompleted", len(sources), timeout=1)
        outputs = [os.path.join(installation.desktop, mp3_name(source)) for source in sources]
        missing = [path for path in outputs
                   if not os.path.isfile(path) or not os.path.getsize(path)]
        if missing:
            raise AssertionError("missing or empty outputs: %s" % missing)
        return ended - began, idle, peak
    finally:
        server.stop()
        installation.stop()


def run_converter(platform, command, **options):
    subprocess.run(command, env=platform.environment, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, **options)


def one_after_another(platform, sources, outputs):
    # Started once first, so that under Wine the Wine server is up, as it is for the program.
    run_converter(platform, platform.converter + ["-version"])
    began = time.perf_counter()
    for source in sources:
        run_converter(platform, platform.converter +
                      ["-i", platform.path(source), *platform.arguments,
                       platform.path(os.path.join(outputs, mp3_name(source)))],
                      stdin=subprocess.DEVNULL)
    return time.perf_counter() - began


def at_once(platform, sources, outputs):
    """The files JOBS at a time, as a shell user would run them: xargs -P."""
    script = "exec %s -i \"$1\" %s \"$2\"" % (shlex.join(platform.converter),
                                              shlex.join(platform.arguments))
    pairs = [part for source in sources
             for part in (platform.path(source),
                          platform.path(os.path.join(outputs, mp3_name(source))))]
    run_converter(platform, platform.converter + ["-version"])
    began = time.perf_counter()
    run_converter(platform, ["xargs", "-0", "-n", "2", "-P", str(JOBS), "sh", "-c", script, "sh"],
                  input="\0".join(pairs).encode())
    return time.perf_counter() - began


def measure(platform, sources, scratch):
    """Each round runs every measurement once, each round starting one further on."""
    outputs = os.path.join(scratch, "out")
    os.makedirs(outputs)

    def direct(convert):
        def run():
            for name in os.listdir(outputs):
                os.remove(os.path.join(outputs, name))
            return convert(platform, sources, outputs)
        return run

    memory = {label: [] for label, _ in platform.programs}

    def batch(label, build):
        def run():
            took, idle, peak = batch_in_program(platform, build, sources)
            memory[label].append((idle, peak))
            return took
        return run

    measurements = [(label, batch(label, build)) for label, build in platform.programs]
    measurements += [("one after another", direct(one_after_another)),
                     ("%d at a time" % JOBS, direct(at_once))]
    seconds = {label: [] for label, _ in measurements}
    for round_number in range(ROUNDS):
        turn = round_number % len(measurements)
        for label, run in measurements[turn:] + measurements[:turn]:
            seconds[label].append(run())
            print("album-bench: round %d, %s: %.2f s" % (round_number + 1, label,
                                                        seconds[label][-1]), flush=True)
    return seconds, memory


def print_table(platform, seconds, memory):
    sequential = seconds["one after another"]
    parallel = seconds["%d at a time" % JOBS]
    rows = [("FFmpeg on each file, one after another", span(sequential), ""),
            ("FFmpeg, %d files at a time (xargs -P %d)" % (JOBS, JOBS), span(parallel), "")]
    for label, _ in platform.programs:
        batch = statistics.median(seconds[label])
        peaks = [peak / 1024 for _, peak in memory[label]]
        rows += [
            ("%s: the batch, Convert to the last ConversionCompleted" % label,
             span(seconds[label]), ""),
            ("  / one after another", "%.2f" % (batch / statistics.median(sequential)),
             "<= 0.55 on two cores"),
            ("  / %d at a time" % JOBS, "%.2f" % (batch / statistics.median(parallel)),
             "<= 1.05"),
            ("  resident memory idle before Convert, peak during the batch",
             "%.1f, %.1f MiB (peak %.1f-%.1f)" % (
                 statistics.median(idle for idle, _ in memory[label]) / 1024,
                 statistics.median(peaks), min(peaks), max(peaks)), ""),
        ]
    print("\n| What, median (range) of %d | Figure | Goal |" % ROUNDS)
    print("|---|---|---|")
    for row in rows:
        print("| %s | %s | %s |" % row)


def main():
    if not shutil.which("ffmpeg"):
        sys.exit("ffmpeg is needed")
    print("album-bench: %d tracks of %d:%02d, %d cores (os.cpu_count), %d rounds; load average "
          "%.2f" % (TRACKS, SECONDS // 60, SECONDS % 60, JOBS, ROUNDS, os.getloadavg()[0]),
          flush=True)
    scratch = tempfile.mkdtemp(prefix="kelvane-album-")
    platform = None
    try:
        sources = make_album(scratch)
        platform = Windows() if WINDOWS_APP else Linux()
        print_table(platform, *measure(platform, sources, scratch))
        print("album-bench: load average at the end %.2f" % os.getloadavg()[0])
    finally:
        if platform:
            platform.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
