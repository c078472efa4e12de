"""The Linux program with an https telemetry URL, its events through TLS and the system's
proxy (tests/e2e/https_cases.py has the cases). Run by ctest; by hand, as root (or with user
namespaces), after a build:
  cd tests/e2e && KELVANE_E2E_PROGRAM=../../build/tests/kelvane-https \\
  KELVANE_E2E_SERVER=../../build/tests/telemetry-server KELVANE_E2E_PORT=47890 \\
  KELVANE_HTTPS_PORT=47843 python3 -m unittest -v test_https"""

import unittest

import https_cases
from harness import ProgramDriver


def setUpModule():
    https_cases.set_up_module()


def tearDownModule():
    https_cases.tear_down_module()


class HttpsTelemetry(https_cases.HttpsCases, ProgramDriver):
    def make_source(self, name):
        return self.installation.make_flac(name, seconds=2)

    def use_proxy(self, url):
        # Linux programs take the proxy from the environment; no_proxy empty, so that nothing
        # of the machine's own passes the proxy by.
        self.proxy_environment = {name: url or "" for name in
                                  ("https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                   "all_proxy", "ALL_PROXY")}
        self.proxy_environment.update(no_proxy="", NO_PROXY="")

    def start(self, arguments=(), **environment):
        return super().start(arguments, **self.proxy_environment, **environment)


if __name__ == "__main__":
    unittest.main()
