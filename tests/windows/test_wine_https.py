"""The Windows program built with an https telemetry URL (scripts/build-windows.sh
--telemetry-url https://telemetry.kelvane.test:PORT/API/), its zip under Wine: its events through
TLS by Schannel, the system's proxy taken from the user's Internet Settings (tests/e2e/
https_cases.py has the cases). The Wine prefix is made inside the test's own mount namespace,
so that Windows' root store holds the test's authority and nothing else.

Environment: KELVANE_WINDOWS_APP (the unpacked https zip's folder), KELVANE_HTTPS_PORT (the port
in its URL), KELVANE_E2E_SERVER and KELVANE_E2E_PORT (the store's port), KELVANE_COLLECTOR."""

import os
import struct
import unittest

import wine  # first: it makes the Linux driver importable
import https_cases  # noqa: E402

prefix = None
INTERNET_SETTINGS = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings"


def setUpModule():
    global prefix
    https_cases.set_up_module()
    prefix = wine.WinePrefix("10")
    wine.WineInstallation.prefix = prefix


def tearDownModule():
    prefix.remove()
    https_cases.tear_down_module()


def connection_settings(proxy):
    """DefaultConnectionSettings as Internet Options writes it: a version, a counter, the
    flags (1 direct, 2 named proxy), then the proxy, the bypass list and the script address,
    each as a length and its text."""
    flags = 1 | (2 if proxy else 0)
    data = struct.pack("<III", 0x46, 1, flags)
    for text in (proxy or "", "", ""):
        data += struct.pack("<I", len(text)) + text.encode("ascii")
    return data + bytes(32)


class WineHttps(https_cases.HttpsCases, wine.WineDriver):
    def install(self):
        # A fresh user each time: no settings from an earlier case.
        prefix.delete_key("Software\\Kelvane")
        for name in os.listdir(prefix.desktop):
            os.remove(os.path.join(prefix.desktop, name))
        self.installation = wine.WineInstallation(None, "ffmpeg")
        self.addCleanup(self.installation.stop)
        return self.installation

    def make_source(self, name):
        return wine.make_flac(self.installation.root, name, seconds=2)

    def check_tls_backend(self):
        # Schannel, through Qt's plugin beside the program.
        loaded = self.installation.loaded_dlls()
        self.assertIn("qschannelbackend.dll", loaded)
        self.assertIn("schannel.dll", loaded)

    def use_proxy(self, url):
        """The user's Internet Settings, as the Internet Options dialog (and a group policy)
        sets them: the proxy for every protocol, or none."""
        server = url.split("://", 1)[1] if url else ""
        prefix.run("wine", "reg", "add", INTERNET_SETTINGS + "\\Connections", "/v",
                   "DefaultConnectionSettings", "/t", "REG_BINARY", "/d",
                   connection_settings(server).hex(), "/f")
        prefix.run("wine", "reg", "add", INTERNET_SETTINGS, "/v", "ProxyEnable", "/t",
                   "REG_DWORD", "/d", "1" if url else "0", "/f")
        prefix.run("wine", "reg", "add", INTERNET_SETTINGS, "/v", "ProxyServer", "/d", server,
                   "/f")


if __name__ == "__main__":
    unittest.main()
