#!/usr/bin/env python3
"""Tests only: a small HTTP/1.1 server on 127.0.0.1 for the HTTP client's tests.

Usage: http_fake_server.py [CERT KEY]   (with a certificate and key it serves HTTPS)
Prints "PORT <n>" on its first line once it listens; runs until it is terminated.

Paths:
  /plain            "hello", kept alive
  /peer             the client's port number, kept alive (which connection carried it)
  /chunked          "abcdef" in three chunks
  /close            "until the end" without a length, then the connection closes
  /not-modified     304 without a length or body
  /redirect/N       302 to /redirect/N-1; /redirect/0 answers "landed"
  /to?url=U         302 to U
  /echo             (POST) the body; "Expect: 100-continue" is answered with 100 first
  /refuse           (POST) with "Expect: 100-continue": 417 before the body is sent
  /slow             answered "slow" once /release has been asked for
  /release          "released"
  /extra            "x" and then bytes nobody asked for
"""
import ssl
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

released = threading.Event()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b"", headers=(), keep_alive=True):
        if self.headers.get("Connection", "").lower() == "close":
            keep_alive = False
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "keep-alive" if keep_alive else "close")
        self.end_headers()
        self.wfile.write(body)
        if not keep_alive:
            self.close_connection = True

    def handle_expect_100(self):
        if self.path == "/refuse":
            self.answer(417, keep_alive=False)
            return False
        return super().handle_expect_100()

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.answer(200, body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        if path == "/plain":
            self.answer(200, b"hello")
        elif path == "/peer":
            self.answer(200, str(self.client_address[1]).encode())
        elif path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Connection", "keep-alive")
            self.end_headers()
            for part in (b"ab", b"cd", b"ef"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
        elif path == "/close":
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"until ")
            self.wfile.flush()
            self.wfile.write(b"the end")
            self.close_connection = True
        elif path == "/not-modified":
            self.send_response(304)
            self.send_header("Connection", "keep-alive")
            self.end_headers()
        elif path.startswith("/redirect/"):
            n = int(path[len("/redirect/"):])
            if n == 0:
                self.answer(200, b"landed")
            else:
                self.answer(302, headers=[("Location", "/redirect/%d" % (n - 1))])
        elif path == "/to":
            target = urllib.parse.parse_qs(url.query)["url"][0]
            self.answer(302, headers=[("Location", target)])
        elif path == "/slow":
            released.wait(60)
            self.answer(200, b"slow")
        elif path == "/release":
            released.set()
            self.answer(200, b"released")
        elif path == "/extra":
            self.send_response(200)
            self.send_header("Content-Length", "1")
            self.send_header("Connection", "keep-alive")
            self.end_headers()
            self.wfile.write(b"xEXTRA\r\n")
        else:
            self.answer(404, b"no such path")


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that went away (a stopped client under test)


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) == 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[1], sys.argv[2])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
