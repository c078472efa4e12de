"""Telemetry over TLS for the end-to-end tests, with nothing of the machine changed:

- `Pki`: a certificate authority of the test's own, and certificates for the telemetry host
  name from it (valid, expired, for another name) and from a second authority that nobody
  trusts;
- `private_system`: moves the test process (and so everything it starts, Wine and its prefix
  included) into a mount namespace of its own, where /etc/ssl/certs holds only the test's
  authority, /etc/hosts names the telemetry host as the test wants and no name server answers.
  The program trusts that authority as it trusts any on the system: through the system's store;
- `TlsTerminator`: the TLS end in front of the telemetry server (or a plain TCP forwarder, as
  an http server behind an https URL), which counts the secure connections it completed;
- `ConnectProxy`: an HTTP proxy for https (CONNECT) that alone can resolve the telemetry host,
  or that refuses every request.

Needs the openssl command; root, or user namespaces, for the mount namespace."""

import ctypes
import errno
import os
import select
import socket
import ssl
import subprocess
import threading

HOST = "telemetry.kelvane.test"
OTHER_HOST = "other.kelvane.test"

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
MS_BIND = 4096
MS_REC = 16384
MS_PRIVATE = 1 << 18


class Pki:
    """Certificates in `folder`: `ca_pem` is the authority to trust; `server(name)` gives the
    (chain, key) files that a server shows, for the names in SERVERS."""

    # name: (host in the certificate, issuing authority, valid from, valid until)
    SERVERS = {
        "valid": (HOST, "ca", "20200101000000Z", "20491231235959Z"),
        "expired": (HOST, "ca", "20200101000000Z", "20210101000000Z"),
        "other name": (OTHER_HOST, "ca", "20200101000000Z", "20491231235959Z"),
        "other authority": (HOST, "other-ca", "20200101000000Z", "20491231235959Z"),
    }

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        for authority in ("ca", "other-ca"):
            self._authority(authority)
        self.ca_pem = os.path.join(folder, "ca", "ca.pem")
        for name, (host, authority, start, end) in self.SERVERS.items():
            self._server(name.replace(" ", "-"), host, authority, start, end)

    def server(self, name):
        base = os.path.join(self.folder, name.replace(" ", "-"))
        return base + ".chain.pem", base + ".key"

    def _openssl(self, *arguments):
        subprocess.run(["openssl", *arguments], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)

    def _authority(self, name):
        folder = os.path.join(self.folder, name)
        os.makedirs(os.path.join(folder, "issued"))
        self._openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256",
                      "-keyout", os.path.join(folder, "ca.key"),
                      "-out", os.path.join(folder, "ca.pem"), "-days", "3650",
                      "-subj", "/O=Kelvane tests/CN=Kelvane test authority %s" % name,
                      "-addext", "basicConstraints=critical,CA:TRUE",
                      "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        open(os.path.join(folder, "index.txt"), "w").close()
        with open(os.path.join(folder, "serial"), "w") as serial:
            serial.write("1000\n")
        with open(os.path.join(folder, "ca.cnf"), "w") as config:
            config.write("[ca]\ndefault_ca = authority\n"
                         "[authority]\ndatabase = {0}/index.txt\nnew_certs_dir = {0}/issued\n"
                         "serial = {0}/serial\ncertificate = {0}/ca.pem\n"
                         "private_key = {0}/ca.key\ndefault_md = sha256\npolicy = any\n"
                         "unique_subject = no\ncopy_extensions = none\n"
                         "[any]\ncommonName = supplied\n".format(folder))

    def _server(self, name, host, authority, start, end):
        base = os.path.join(self.folder, name)
        ca = os.path.join(self.folder, authority)
        self._openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", base + ".key",
                      "-out", base + ".csr", "-subj", "/CN=" + host)
        with open(base + ".ext", "w") as extensions:
            extensions.write("[server]\nbasicConstraints = critical,CA:FALSE\n"
                             "keyUsage = critical,digitalSignature,keyEncipherment\n"
                             "extendedKeyUsage = serverAuth\nsubjectAltName = DNS:%s\n" % host)
        self._openssl("ca", "-batch", "-notext", "-config", os.path.join(ca, "ca.cnf"),
                      "-in", base + ".csr", "-out", base + ".pem", "-startdate", start,
                      "-enddate", end, "-extfile", base + ".ext", "-extensions", "server")
        with open(base + ".chain.pem", "w") as chain:
            for part in (base + ".pem", os.path.join(ca, "ca.pem")):
                with open(part) as pem:
                    chain.write(pem.read())


class PrivateSystem:
    """The files that `private_system` laid over the system's; `resolve_host` decides whether
    /etc/hosts names the telemetry host (the file is rewritten in place, so the mount stays)."""

    def __init__(self, folder):
        self.hosts = os.path.join(folder, "hosts")

    def resolve_host(self, resolved):
        with open(self.hosts, "w") as hosts:
            hosts.write("127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n")
            if resolved:
                hosts.write("127.0.0.1\t%s\n" % HOST)


def _libc_call(function, *arguments):
    if function(*arguments) != 0:
        number = ctypes.get_errno()
        raise OSError(number, os.strerror(number))


def private_system(folder, ca_pem):
    """Puts this process into a mount namespace of its own in which the system trusts only
    ca_pem, /etc/hosts is `folder`/hosts (the telemetry host resolved) and the name server is
    one that is not there, so a name outside /etc/hosts fails at once. Call it before any
    thread or child process is started."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong,
                           ctypes.c_void_p]
    if os.geteuid() == 0:
        _libc_call(libc.unshare, CLONE_NEWNS)
    else:
        # A user namespace gives an ordinary user the right to mount, in its own namespaces
        # only; the user keeps their own identity inside.
        uid, gid = os.geteuid(), os.getegid()
        _libc_call(libc.unshare, CLONE_NEWUSER | CLONE_NEWNS)
        for path, text in (("/proc/self/setgroups", "deny"),
                           ("/proc/self/uid_map", "%d %d 1" % (uid, uid)),
                           ("/proc/self/gid_map", "%d %d 1" % (gid, gid))):
            with open(path, "w") as file:
                file.write(text)
    # Nothing mounted here may reach the machine's own namespace. In a chroot, / is no mount
    # point and cannot be made private: there, no mount may be shared to begin with.
    try:
        _libc_call(libc.mount, b"none", b"/", None, MS_REC | MS_PRIVATE, None)
    except OSError as error:
        if error.errno != errno.EINVAL:
            raise
        with open("/proc/self/mountinfo") as mounts:
            if " shared:" in mounts.read():
                raise RuntimeError("cannot make the mounts private in this root, and some are "
                                   "shared with the machine") from None

    certificates = os.path.join(folder, "certs")
    os.makedirs(certificates)
    with open(ca_pem) as source:
        authority = source.read()
    # The bundle (what Wine and many programs read), linked by its hash as well (what OpenSSL
    # reads).
    with open(os.path.join(certificates, "ca-certificates.crt"), "w") as target:
        target.write(authority)
    subprocess.run(["openssl", "rehash", certificates], check=True)
    system = PrivateSystem(folder)
    system.resolve_host(True)
    resolver = os.path.join(folder, "resolv.conf")
    with open(resolver, "w") as file:
        file.write("nameserver 127.0.0.1\noptions attempts:1 timeout:1\n")
    binds = [(certificates, "/etc/ssl/certs"), (system.hosts, "/etc/hosts")]
    if os.path.exists("/etc/resolv.conf"):
        binds.append((resolver, os.path.realpath("/etc/resolv.conf")))
    for source, target in binds:
        if not os.path.exists(target):
            os.makedirs(target) if os.path.isdir(source) else open(target, "a").close()
        _libc_call(libc.mount, source.encode(), target.encode(), None, MS_BIND, None)
    return system


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class _Listener:
    """A loopback listener that hands each connection to `serve` on a thread of its own."""

    def __init__(self, port):
        self.socket = socket.socket()
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.bind(("127.0.0.1", port))
        self.socket.listen(16)
        self.port = self.socket.getsockname()[1]
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while self.running:
            try:
                connection, _ = self.socket.accept()
            except OSError:
                return
            threading.Thread(target=self._serve_and_close, args=(connection,),
                             daemon=True).start()

    def _serve_and_close(self, connection):
        try:
            self.serve(connection)
        except OSError:
            pass
        finally:
            connection.close()

    def close(self):
        self.running = False
        try:
            self.socket.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.socket.close()
        self.thread.join(10)


def relay(first, second, idle=120):
    """Copies bytes both ways until either side closes (or nothing moves for `idle` s); gives
    the number of bytes that came from `first`."""
    sides = [first, second]
    forwarded = 0
    while True:
        ready = [side for side in sides if isinstance(side, ssl.SSLSocket) and side.pending()]
        if not ready:
            ready, _, _ = select.select(sides, [], [], idle)
            if not ready:
                return forwarded
        for side in ready:
            data = side.recv(65536)
            if not data:
                return forwarded
            if side is first:
                forwarded += len(data)
            (second if side is first else first).sendall(data)


class TlsTerminator(_Listener):
    """Listens on `port`, ends TLS with the given certificate chain and key and relays to
    127.0.0.1:`backend`; with `chain` None it is a plain http server where https is expected,
    and answers what comes with 400, as nginx answers a TLS hello on its http port.
    `handshakes` counts the handshakes that the server side completed (a client may still
    refuse the certificate afterwards), `failures` the reasons of failed ones, `forwarded` the
    bytes of requests relayed to the backend."""

    def __init__(self, port, backend, chain=None, key=None):
        self.backend = backend
        self.context = None
        if chain:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(chain, key)
        self.handshakes = 0
        self.failures = []
        self.forwarded = 0
        super().__init__(port)

    def serve(self, connection):
        if not self.context:
            connection.settimeout(30)
            if connection.recv(65536):
                connection.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\n"
                                   b"Content-Length: 12\r\nConnection: close\r\n\r\n"
                                   b"Bad Request\n")
            return
        try:
            connection = self.context.wrap_socket(connection, server_side=True)
        except (ssl.SSLError, OSError) as error:
            with self.lock:
                self.failures.append(str(error))
            return
        with self.lock:
            self.handshakes += 1
        with connection, socket.create_connection(("127.0.0.1", self.backend),
                                                  timeout=30) as upstream:
            forwarded = relay(connection, upstream)
        with self.lock:
            self.forwarded += forwarded


class ConnectProxy(_Listener):
    """An HTTP proxy that takes CONNECT only, and resolves names from its own table (which the
    program's system does not have). With `refuse`, it answers 403 to every request.
    `requests` lists each request line it received."""

    def __init__(self, hosts, refuse=False):
        self.hosts = hosts
        self.refuse = refuse
        self.requests = []
        super().__init__(0)

    def serve(self, connection):
        connection.settimeout(30)
        head = b""
        while b"\r\n\r\n" not in head:
            data = connection.recv(4096)
            if not data:
                return
            head += data
        line = head.split(b"\r\n", 1)[0].decode("latin-1")
        with self.lock:
            self.requests.append(line)
        parts = line.split()
        if self.refuse or len(parts) != 3 or parts[0] != "CONNECT":
            connection.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n"
                               b"Connection: close\r\n\r\n")
            return
        host, _, port = parts[1].rpartition(":")
        if host not in self.hosts:
            connection.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n"
                               b"Connection: close\r\n\r\n")
            return
        with socket.create_connection((self.hosts[host], int(port)), timeout=30) as upstream:
            connection.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            connection.settimeout(None)
            relay(connection, upstream)

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port
