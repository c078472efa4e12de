"""The program built with an https telemetry URL (https://telemetry.kelvane.test:PORT/API/),
against the telemetry store behind a TLS terminator, as a deployer runs it on the Internet.
The cases are the same for the Linux program (test_https.py) and the Windows one under Wine
(tests/windows/test_wine_https.py); each driver gives `make_source` and `use_proxy`.

The store is the real collector when KELVANE_COLLECTOR names it, else the test's telemetry
server. Environment, besides the driver's: KELVANE_HTTPS_PORT (the port in the program's URL)
and KELVANE_E2E_PORT (where the store listens)."""

import os
import re
import shutil
import socket
import sys
import tempfile

import harness
import tls

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "collector", "tests"))
import collector_process  # noqa: E402

HTTPS_PORT = int(os.environ["KELVANE_HTTPS_PORT"])
COLLECTOR = os.environ.get("KELVANE_COLLECTOR", "")
START_UP = ["AppInstalled", "AppOpened", "NewUser"]
FAILURE = re.compile(r'\[Pulse::ReceivedResponseFromServer\] Method: "(\w+)" - Request failed: '
                     r'"([^"]+)"')
HANDSHAKE = "SSL handshake failed: "

# Made once per test process (the module's setUpModule), before any thread or child.
pki = None
system = None
work = None


def set_up_module():
    """The test's authority, trusted by the system inside this process only."""
    global pki, system, work
    work = tempfile.mkdtemp(prefix="kelvane-https-")
    pki = tls.Pki(os.path.join(work, "pki"))
    system = tls.private_system(os.path.join(work, "system"), pki.ca_pem)


def tear_down_module():
    shutil.rmtree(work, ignore_errors=True)


class Store:
    """What reached the telemetry API behind the terminator."""

    def __init__(self):
        self.collector = self.server = None
        if COLLECTOR:
            self.folder = tempfile.mkdtemp(prefix="kelvane-https-store-")
            self.database = "sqlite:" + os.path.join(self.folder, "events.sqlite")
            self.collector = collector_process.Collector(self.database, harness.PORT,
                                                         ["--keep-file-names"]).start()
        else:
            self.server = harness.TelemetryServer()

    def methods(self):
        if self.collector:
            return [e["Method"] for e in collector_process.export(self.database)]
        return self.server.methods()

    def wait_for(self, *methods, timeout=60.0):
        def arrived():
            found = self.methods()
            return all(found.count(m) >= methods.count(m) for m in methods)
        try:
            harness.wait_until(arrived, timeout, interval=0.2,
                               what="%s stored" % ", ".join(methods))
        except AssertionError as timed_out:
            raise AssertionError("%s; stored: %s" % (timed_out, self.methods())) from None

    def close(self):
        if self.collector:
            self.collector.close()
            shutil.rmtree(self.folder, ignore_errors=True)
        else:
            self.server.stop()


class HttpsCases:
    """Mixed into a program driver (harness.ProgramDriver or wine.WineDriver)."""

    def make_source(self, name):
        raise NotImplementedError

    def use_proxy(self, url):
        """Names the proxy the system's way (None: no proxy) for the next start."""
        raise NotImplementedError

    def check_tls_backend(self):
        """Once requests have gone out: what shows that TLS was the platform's own."""

    def serve_tls(self, certificate):
        """The store, and in front of it the terminator showing `certificate` (a name of
        tls.Pki.SERVERS; None relays plain HTTP where TLS is expected)."""
        store = Store()
        self.addCleanup(store.close)
        chain, key = pki.server(certificate) if certificate else (None, None)
        terminator = tls.TlsTerminator(HTTPS_PORT, harness.PORT, chain, key)
        self.addCleanup(terminator.close)
        return store, terminator

    def failures(self):
        """(event, reason) of each request that failed, as the diagnostics name them."""
        return FAILURE.findall(self.installation.diagnostics())

    def assert_window_still_converts(self):
        """A conversion runs to its end on the desktop, whatever became of its events."""
        source = self.make_source("Abendlied.flac")
        self.convert(source)
        output = os.path.join(self.installation.desktop, "Abendlied.mp3")
        harness.wait_until(lambda: "[Pulse::ConversionCompleted] Composed URL"
                           in self.installation.diagnostics(), timeout=120,
                           what="the conversion completed")
        self.assertGreater(os.path.getsize(output), 1000)

    def test_events_over_tls_are_stored(self):
        system.resolve_host(True)
        self.use_proxy(None)
        store, terminator = self.serve_tls("valid")
        self.install()
        self.start()
        store.wait_for(*START_UP)
        self.check_tls_backend()
        source = self.make_source("Morgenlied.flac")
        self.convert(source)
        store.wait_for("ConversionStarted", "ConversionCompleted", timeout=120)
        self.assertGreater(os.path.getsize(os.path.join(self.installation.desktop,
                                                        "Morgenlied.mp3")), 1000)
        # The answers came back over the same connections and were taken.
        harness.wait_until(lambda: "NewUser Success!" in self.installation.diagnostics()
                           and "AppInstalled Success!" in self.installation.diagnostics(),
                           what="both confirmations handled")
        self.assertEqual(self.close_and_wait(timeout=60), 0)
        self.assertEqual(sorted(store.methods()),
                         ["AppClosed", "AppInstalled", "AppOpened", "ConversionCompleted",
                          "ConversionStarted", "NewUser"])
        self.assertGreater(terminator.handshakes, 0)
        self.assertEqual(terminator.failures, [])
        self.assertEqual(self.failures(), [])

    # (the certificate the server shows, or None for plain HTTP; what the reason names)
    REFUSED = [
        ("other authority", r"untrusted|not trusted|issuer|self-signed"),
        ("expired", r"expired"),
        ("other name", r"host ?name"),
        (None, None),
    ]
    # AppClosed's wait ends on the failure itself, and the program may end before the reply's
    # own end is handled: its line may or may not come.
    EVERY_EVENT = ["AppInstalled", "AppOpened", "ConversionCompleted", "ConversionStarted",
                   "NewUser"]

    def test_refused_servers_receive_nothing(self):
        system.resolve_host(True)
        self.use_proxy(None)
        for certificate, named in self.REFUSED:
            with self.subTest(certificate=certificate or "plain HTTP"):
                try:
                    self.refused_server(certificate, named)
                finally:
                    # The terminator's port and the installation, for the next case.
                    self.doCleanups()

    def refused_server(self, certificate, named):
        store, terminator = self.serve_tls(certificate)
        self.install()
        self.start()
        try:
            harness.wait_until(lambda: sorted(m for m, _ in self.failures()) == START_UP,
                               timeout=60, what="each start-up event failed")
        except AssertionError:
            print(self.installation.diagnostics(), file=sys.stderr)
            raise
        self.assert_window_still_converts()
        harness.wait_until(lambda: len(self.failures()) == 5, timeout=60,
                           what="the conversion's two events failed")
        self.assertEqual(self.close_and_wait(timeout=60), 0)
        failures = self.failures()
        self.assertEqual(sorted(m for m, _ in failures if m != "AppClosed"), self.EVERY_EVENT)
        for method, reason in failures:
            print("%s, %s: %s" % (certificate or "plain HTTP", method, reason), file=sys.stderr)
            if certificate:
                # The certificate's fault, named.
                self.assertTrue(reason.startswith(HANDSHAKE), reason)
                self.assertRegex(reason[len(HANDSHAKE):], re.compile(named, re.IGNORECASE))
            else:
                # The http server answers the handshake with an error page and closes: the
                # program reads the answer as no TLS, or sees the close first.
                self.assertTrue(reason.startswith(HANDSHAKE.rstrip(": "))
                                or reason == "Connection closed", reason)
        # No first-run flag was set by a failure, and nothing reached the store.
        self.assertNotIn("Success!", self.installation.diagnostics())
        self.assertEqual(store.methods(), [])
        # Not a byte of a request passed the TLS end (OpenSSL refuses the certificate within
        # the handshake, Schannel right after it).
        self.assertEqual(terminator.forwarded, 0)

    def test_events_pass_through_the_systems_proxy(self):
        # Only the proxy knows the host.
        system.resolve_host(False)
        with self.assertRaises(socket.gaierror):
            socket.getaddrinfo(tls.HOST, HTTPS_PORT)
        proxy = tls.ConnectProxy({tls.HOST: "127.0.0.1"})
        self.addCleanup(proxy.close)
        self.use_proxy(proxy.url)
        store, terminator = self.serve_tls("valid")
        self.install()
        self.start()
        store.wait_for(*START_UP)
        self.assertEqual(self.close_and_wait(timeout=60), 0)
        store.wait_for(*START_UP, "AppClosed")
        self.assertEqual(self.failures(), [])
        self.assertTrue(proxy.requests)
        self.assertEqual(set(proxy.requests),
                         {"CONNECT %s:%d HTTP/1.1" % (tls.HOST, HTTPS_PORT)})
        self.assertGreater(terminator.handshakes, 0)

    def test_a_refusing_proxy_is_a_failed_request(self):
        system.resolve_host(False)
        proxy = tls.ConnectProxy({tls.HOST: "127.0.0.1"}, refuse=True)
        self.addCleanup(proxy.close)
        self.use_proxy(proxy.url)
        store, terminator = self.serve_tls("valid")
        self.install()
        self.start()
        harness.wait_until(lambda: sorted(m for m, _ in self.failures()) == START_UP,
                           timeout=60, what="each start-up event failed")
        self.assert_window_still_converts()
        self.assertEqual(self.close_and_wait(timeout=60), 0)
        self.assertEqual(sorted(m for m, _ in self.failures() if m != "AppClosed"),
                         self.EVERY_EVENT)
        for method, reason in self.failures():
            print("refusing proxy, %s: %s" % (method, reason), file=sys.stderr)
        self.assertNotIn("Success!", self.installation.diagnostics())
        self.assertTrue(proxy.requests)
        self.assertEqual(store.methods(), [])
        self.assertEqual(terminator.handshakes, 0)
        self.assertEqual(terminator.forwarded, 0)
