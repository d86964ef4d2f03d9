#!/usr/bin/python3
"""A recording HTTPS proxy for the whole-pass benchmark.

Listens on 127.0.0.1 at a port the operating system picks, terminates TLS with
the API server's own certificate (so a kubeconfig that trusts the control
plane's CA trusts the proxy), forwards every request to the API server over
one kept-alive TLS connection per client connection, and records each request
in order: method, path with query, content type and body.

  count_proxy.py UPSTREAM_URL CERT KEY CA RECORD_DIR

Writes the chosen port to RECORD_DIR/port once it listens. The record is
RECORD_DIR/requests.tsv (sequence, method, path, content type, body file),
appended to per request (rename it between runs to split the record), and the
bodies RECORD_DIR/body-N. Runs until killed.
"""
import http.client
import http.server
import os
import socketserver
import ssl
import sys
import threading
import urllib.parse

HOP_BY_HOP = {
    "connection", "keep-alive", "proxy-connection", "transfer-encoding", "te",
    "trailer", "upgrade", "host", "content-length",
}


def main():
    upstream, cert, key, ca, record = sys.argv[1:6]
    up = urllib.parse.urlsplit(upstream)
    up_ctx = ssl.create_default_context(cafile=ca)
    lock = threading.Lock()
    state = {"seq": 0}

    def record_request(method, path, ctype, body):
        with lock:
            state["seq"] += 1
            seq = state["seq"]
            body_file = "-"
            if body:
                body_file = f"body-{seq}"
                with open(os.path.join(record, body_file), "wb") as f:
                    f.write(body)
            with open(os.path.join(record, "requests.tsv"), "a") as f:
                f.write(f"{seq}\t{method}\t{path}\t{ctype or '-'}\t{body_file}\n")

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def upstream(self):
            conn = getattr(self, "_up", None)
            if conn is None:
                conn = http.client.HTTPSConnection(up.hostname, up.port, context=up_ctx)
                self._up = conn
            return conn

        def forward(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            record_request(self.command, self.path, self.headers.get("Content-Type"), body)
            headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_BY_HOP}
            for attempt in range(2):
                conn = self.upstream()
                try:
                    conn.request(self.command, self.path, body=body or None, headers=headers)
                    resp = conn.getresponse()
                    data = resp.read()
                    break
                except (http.client.HTTPException, OSError):
                    conn.close()
                    self._up = None
                    if attempt == 1:
                        raise
            self.send_response_only(resp.status, resp.reason)
            for k, v in resp.getheaders():
                if k.lower() not in HOP_BY_HOP:
                    self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = forward

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    with open(os.path.join(record, "port.tmp"), "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(os.path.join(record, "port.tmp"), os.path.join(record, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
