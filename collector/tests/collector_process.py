"""A real `kelvane-collector` for the Python tests: `serve` as a process of its own on a
127.0.0.1 port, and the one-shot commands (export, announce, forget) run against its database.

KELVANE_COLLECTOR names the program."""

import glob
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.parse

COLLECTOR = os.environ.get("KELVANE_COLLECTOR", "")

COMMON = {
    "APIVersion": "1.0",
    "AppID": "101",
    "AppSessionID": "session-1",
    "AppVersion": "1.0.0",
    "BrandID": "7",
    "DateTimeClient": "20261211090000",
    "OS": "Linux",
    "OSVersion": "12",
    "UserID": "user-1",
}


def require_collector():
    if not COLLECTOR or not os.access(COLLECTOR, os.X_OK):
        raise RuntimeError("KELVANE_COLLECTOR must name the built kelvane-collector (it is %r)"
                           % COLLECTOR)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def event(method, **fields):
    body = dict(COMMON)
    body["Method"] = method
    body.update(fields)
    return body


def body_of(event_object):
    """The request body exactly as the program sends it: the JSON raw after PostData=, keys in
    order, one Latin-1 byte per character, and a closing &."""
    text = json.dumps(event_object, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return b"PostData=" + text.encode("latin-1", "replace") + b"&"


HEADERS = {"Content-Type": "application/x-www-form-urlencoded"}


def post(connection, event_object, path="/API/"):
    """Sends one event on a (keep-alive) http.client connection; the answer's object."""
    connection.request("POST", path, body=body_of(event_object), headers=HEADERS)
    reply = connection.getresponse()
    data = reply.read()
    return json.loads(data.decode("latin-1"))


def run_command(*arguments, check=True):
    result = subprocess.run([COLLECTOR, *arguments], capture_output=True, timeout=120)
    if check and result.returncode != 0:
        raise AssertionError("kelvane-collector %s ended with %d: %s"
                             % (" ".join(arguments), result.returncode,
                                result.stderr.decode("utf-8", "replace")))
    return result


def export(database):
    """Every stored event's object, oldest first."""
    output = run_command("export", "--database", database).stdout.decode("utf-8")
    return [json.loads(line) for line in output.splitlines() if line.strip()]


def announce(database, app_id, version, message, url, brand_id=None, required=False):
    arguments = ["announce", "--database", database, "--app-id", str(app_id),
                 "--version", version, "--message", message, "--url", url]
    if brand_id is not None:
        arguments += ["--brand-id", str(brand_id)]
    if required:
        arguments.append("--required")
    run_command(*arguments)


def forget(database, user_id):
    run_command("forget", "--database", database, "--user-id", user_id)


class Collector:
    """`kelvane-collector serve` on a port of 127.0.0.1; its standard error goes to a file
    that failures quote."""

    def __init__(self, database, port=None, options=()):
        self.database = database
        self.port = port or free_port()
        self.options = list(options)
        self.process = None
        self.log = tempfile.NamedTemporaryFile(prefix="kelvane-collector-", suffix=".log",
                                               delete=False)

    def start(self, timeout=30.0):
        # A start after a stop writes on after what the last run said.
        self.said_from = os.path.getsize(self.log.name)
        self.process = subprocess.Popen(
            [COLLECTOR, "serve", "--listen", "127.0.0.1:%d" % self.port,
             "--database", self.database, *self.options],
            stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("the collector ended with %d while starting: %s"
                                     % (self.process.returncode, self.diagnostics()))
            # What the collector says once it listens, not a connection to the port: a
            # client can be given the very port it connects to when nothing listens there yet,
            # connect to itself, and keep the port from the collector for a minute.
            if self.listening():
                return self
            time.sleep(0.05)
        raise AssertionError("the collector did not listen within %g s: %s"
                             % (timeout, self.diagnostics()))

    def listening(self):
        with open(self.log.name, "rb") as log:
            log.seek(self.said_from)
            return (b"events at http://127.0.0.1:%d/" % self.port) in log.read()

    def connection(self, timeout=30):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def send(self, event_object):
        connection = self.connection()
        try:
            return post(connection, event_object)
        finally:
            connection.close()

    def diagnostics(self):
        with open(self.log.name, "rb") as log:
            return log.read().decode("utf-8", "replace")[-4000:]

    def kill(self):
        """SIGKILL: no chance to flush, close or say goodbye."""
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
        if self.process:
            self.process.wait(30)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
                raise AssertionError("the collector did not end within 30 s of SIGTERM")
        return self.process.returncode if self.process else None

    def close(self):
        """For cleanups: ends the process whatever state it is in and removes the log."""
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)
        self.log.close()
        if os.path.exists(self.log.name):
            os.unlink(self.log.name)


LAUNCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "private-postgres.sh")


def postgres_bin():
    """The newest installed PostgreSQL's server programs, or None."""
    def version(path):
        name = path.split("/")[4]
        return [int(part) for part in name.split(".") if part.isdigit()]
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"), key=version)
    return os.path.dirname(found[-1]) if found else None


class PostgresCluster:
    """A PostgreSQL server of the caller's own, started and stopped through private-postgres.sh:
    a fresh cluster in a temporary folder, reached only through a Unix socket there. Server
    options (for example "-c", "max_connections=200") go to start()."""

    port = 5432

    def __init__(self, bin_dir=None):
        # The launcher finds the server programs itself; bin_dir only names the version.
        self.bin = bin_dir or postgres_bin()
        self.root = tempfile.mkdtemp(prefix="kelvane-pg-")
        self.running = False
        self.databases = 0

    def run(self, command, *options):
        result = subprocess.run([LAUNCHER, command, self.root, *options],
                                capture_output=True, timeout=180)
        if result.returncode != 0:
            raise AssertionError("PostgreSQL %s failed: %s" % (
                command, (result.stdout + result.stderr).decode("utf-8", "replace")))

    def start(self, *options):
        self.run("start", *options)
        self.running = True
        return self

    def uri(self, database="postgres"):
        return "postgresql:///%s?host=%s&port=%d&user=postgres" % (
            database, urllib.parse.quote(self.root, safe=""), self.port)

    def new_database(self):
        """Creates an empty database (named from a counter) and gives its URI."""
        self.databases += 1
        name = "db%d" % self.databases
        psql = os.path.join(self.bin, "psql") if self.bin else "psql"
        command = [psql, "-q", "-X", "-v", "ON_ERROR_STOP=1", "-d", self.uri(),
                   "-c", "CREATE DATABASE %s" % name]
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, timeout=120)
        return self.uri(name)

    def version(self):
        return self.bin.split("/")[4] if self.bin else "?"

    def stop(self):
        if self.running:
            self.running = False
            self.run("stop")
        shutil.rmtree(self.root, ignore_errors=True)


def small_disk(test_case, folder, size="1m"):
    """A tmpfs of the size on the folder, unmounted when the test ends; skips the test where
    mounting is not permitted."""
    os.makedirs(folder, exist_ok=True)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", folder],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        test_case.skipTest("a %s tmpfs for a full disk cannot be mounted here (needs root and "
                           "mount permission): %s" % (size, mounted.stderr.strip()))
    test_case.addCleanup(subprocess.run, ["umount", "-l", folder])
    return folder


def fill(folder):
    """Writes a file into the folder until its disk is full; gives the file's path."""
    path = os.path.join(folder, "filler")
    chunk = b"\0" * 4096
    with open(path, "wb", buffering=0) as filler:
        try:
            while True:
                filler.write(chunk)
        except OSError:
            pass
    return path
