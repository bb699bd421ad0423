"""An HTTP listener on 127.0.0.1 that records every request it gets and answers 200 (with --stall it never
answers, with --redirect it answers 302 to /moved). One record per line: method, target, headers and body, tab-separated, the last two in
hexadecimal; a record is written before the answer goes out.

usage: capture_server.py PORT RECORD_FILE [--stall | --redirect]
"""
import http.server
import sys
import threading
import time

port = int(sys.argv[1])
record_path = sys.argv[2]
stall = "--stall" in sys.argv[3:]
redirect = "--redirect" in sys.argv[3:]
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        headers = "".join("%s: %s\n" % (k, v) for k, v in self.headers.items())
        with lock, open(record_path, "a") as out:
            out.write("%s\t%s\t%s\t%s\n" % (self.command, self.path, headers.encode().hex(), body.hex()))
        if stall:
            time.sleep(3600)
        if redirect and self.path != "/moved":
            self.send_response(302)
            self.send_header("Location", "/moved")
        else:
            self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.handle_any
        raise AttributeError(name)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
server.daemon_threads = True
server.serve_forever()
