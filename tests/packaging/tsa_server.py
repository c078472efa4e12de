#!/usr/bin/env python3
"""A local RFC 3161 time-stamping authority for the signing tests: answers each POSTed
time-stamp query with `openssl ts -reply` and the given configuration, on 127.0.0.1.

    tsa_server.py --config TSA.cnf --port-file FILE [--silent]

It writes its port to FILE once it listens. --silent accepts requests and never answers, as a
server that hangs does. Each request is logged on standard error."""

import argparse
import http.server
import os
import subprocess
import sys
import tempfile
import threading


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--silent", action="store_true")
    arguments = parser.parse_args()
    never = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if arguments.silent:
                never.wait()
                return
            with tempfile.TemporaryDirectory() as work:
                path = os.path.join(work, "query.tsq")
                with open(path, "wb") as file:
                    file.write(query)
                result = subprocess.run(["openssl", "ts", "-reply", "-config", arguments.config,
                                         "-queryfile", path], capture_output=True)
            if result.returncode != 0:
                sys.stderr.write(result.stderr.decode(errors="replace"))
                self.send_error(500, "openssl ts failed")
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(result.stdout)))
            self.end_headers()
            self.wfile.write(result.stdout)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    with open(arguments.port_file + ".partial", "w") as file:
        file.write("%d\n" % server.server_address[1])
    os.rename(arguments.port_file + ".partial", arguments.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
