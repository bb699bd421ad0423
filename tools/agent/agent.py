#!/usr/bin/python3
"""The stand-in Agent: the local HTTP and named-pipe protocol the client speaks, kept in files beside
the executable.

As Agent.exe the launcher passes the sockets it opened for itself:
  agent.py --exe PATH --pid PID --port N --http-fd FD [--pipe-fd FD]... -- [--locale=L] [--session=S] ...
Run directly it opens its own (port 0: any free one; pipes from the executable's path):
  agent.py --exe PATH [--port N] -- ...

Files beside the executable:
  Agent.dat           the HTTP port as decimal text, written once the sockets listen (by the launcher)
  Agent.state.json    settings and state, read at start (and again when it changed), rewritten when
                      the state changes: "version", "user_id", "authorization", "session" (the first
                      query's members; null leaves one out), "games" ({uid: the game's members}),
                      "opt_in_feedback", "replies" ({"METHOD /path": {"status": N, "body": {...}}}
                      answering that request in place of its handler), "links" ({uid: "/link/<uid>"},
                      the link the games list gives in place of "/game/<uid>", answered like it; a
                      changed "authorization" holds from the next request on),
                      "http_drop" (["METHOD /path"], requests whose HTTP connection is closed
                      without an answer; the pipe still answers them); the Agent adds
                      "command_line", the arguments it was started with, and counts "farewells"
  Agent.requests.log  one JSON line per request: transport, method, path, headers, body

Every request but GET "/agent" needs the "Authorization" header holding the key of the first query
(thirty-two zeros when it gave none) and a "pid" header, else 401. Pipe clients of another user are
refused. Bodies are written in the client's JSON dialect: tabs and line feeds, " : " after names,
numbers with six decimals, no \\u escapes.
"""

import argparse
import http.server
import json
import os
import re
import secrets
import signal
import socket
import struct
import sys
import threading
import urllib.parse

KEY_PLACEHOLDER = "0" * 32
PIPE_PREFIX = "\\\\.\\pipe"


# -- the client's JSON dialect -------------------------------------------------------------------------

ESCAPES = {"\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r", '"': '\\"', "\\": "\\\\"}


def write_json(value, depth=0):
    if value is None:
        return "null"
    if value is True:
        return "true"
    if value is False:
        return "false"
    if isinstance(value, (int, float)):
        return "%f" % value
    if isinstance(value, str):
        return '"' + "".join(ESCAPES.get(c, c) for c in value) + '"'
    tabs = "\t" * (depth + 1)
    if isinstance(value, dict):
        if not value:
            return "{}"
        items = [tabs + write_json(str(k)) + " : " + write_json(v, depth + 1) for k, v in value.items()]
        return "{\n" + ",\n".join(items) + "\n" + "\t" * depth + "}"
    if isinstance(value, (list, tuple)):
        if not value:
            return "[]"
        items = [tabs + write_json(v, depth + 1) for v in value]
        return "[\n" + ",\n".join(items) + "\n" + "\t" * depth + "]"
    raise TypeError("no JSON form for %r" % (value,))


# -- requests and replies -------------------------------------------------------------------------------

class Request:
    def __init__(self, transport, method, target, headers, body):
        self.transport = transport
        self.method = method
        parts = urllib.parse.urlsplit(target)
        self.path = parts.path
        self.query = urllib.parse.parse_qs(parts.query)
        self.headers = {k.lower(): v for k, v in headers}
        self.raw_headers = list(headers)
        self.body = body

    def json(self):
        """The body as a JSON object; None when it is empty or not one."""
        if not self.body:
            return {}
        try:
            value = json.loads(self.body.decode("utf-8"))
        except ValueError:
            return None
        return value if isinstance(value, dict) else None


def pipe_name(exe, port, with_port):
    """The pipe name the client forms from the executable's path (and the port)."""
    text = exe + (".%d" % port if with_port else "")
    if text.startswith("/"):
        text = PIPE_PREFIX + "\\" + text[1:].replace("/", "\\")
    else:
        text = PIPE_PREFIX + text[2:]
    return text + ".pipe"


def pipe_socket_path(name):
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    if not runtime.startswith("/"):
        base = os.environ.get("TMPDIR", "")
        runtime = os.path.join(base if base.startswith("/") else "/tmp", "quillmar-%d" % os.geteuid())
    if name.startswith(PIPE_PREFIX + "\\"):
        name = name[len(PIPE_PREFIX) + 1:]
    return os.path.join(runtime, name)


# -- the Agent ------------------------------------------------------------------------------------------

class Agent:
    def __init__(self, exe, pid, port, arguments):
        self.exe = exe
        self.folder = os.path.dirname(exe)
        self.pid = pid
        self.port = port
        self.arguments = arguments
        self.lock = threading.RLock()
        self.state_path = os.path.join(self.folder, "Agent.state.json")
        self.log_path = os.path.join(self.folder, "Agent.requests.log")
        self.state = {}
        self.state_mtime = None
        self.load_state()
        self.key = self.state.get("authorization", secrets.token_hex(16))
        self.routes = []
        self.route("GET", r"/agent", self.get_agent, authorized=False)
        self.route("DELETE", r"/agent", self.delete_agent)
        self.route("POST", r"/agent", self.post_agent)
        self.route("GET", r"/game", self.get_games)
        self.route("GET", r"/game/(?P<uid>[^/]+)", self.get_game)
        self.route("POST", r"/game/(?P<uid>[^/]+)", self.post_game)
        self.route("GET", r"/link/(?P<uid>[^/]+)", self.get_game)

    def route(self, method, pattern, handler, authorized=True):
        """Later handlers of the same method and path come first, so a grown Agent can replace one."""
        self.routes.insert(0, (method, re.compile(pattern + r"/?\Z"), handler, authorized))

    # state

    def load_state(self):
        try:
            mtime = os.stat(self.state_path).st_mtime_ns
        except FileNotFoundError:
            return
        if mtime == self.state_mtime:
            return
        with open(self.state_path, encoding="utf-8") as f:
            self.state = json.load(f)
        self.state_mtime = mtime

    def save_state(self):
        temporary = self.state_path + ".writing"
        with open(temporary, "w", encoding="utf-8") as f:
            json.dump(self.state, f, indent=1)
        os.replace(temporary, self.state_path)
        self.state_mtime = os.stat(self.state_path).st_mtime_ns

    def games(self):
        return self.state.setdefault("games", {})

    def expected_key(self):
        return self.key if self.key is not None else KEY_PLACEHOLDER

    # dispatch

    def dropped(self, request):
        """Whether the HTTP connection of this request is to be closed without an answer."""
        with self.lock:
            self.load_state()
            return request.method + " " + request.path in self.state.get("http_drop", [])

    def handle(self, request):
        """(status, body bytes) for one request."""
        with self.lock:
            self.load_state()
            # A new key in the settings takes effect at once: the next request with the old one gets 401.
            self.key = self.state.get("authorization", self.key)
            self.log(request)
            reply = self.dispatch(request)
        status, body = reply if isinstance(reply, tuple) else (200, reply)
        return status, (write_json(body).encode("utf-8") if body is not None else b"")

    def dispatch(self, request):
        authorized = None
        for method, pattern, handler, needs_key in self.routes:
            match = pattern.match(request.path)
            if not match or method != request.method:
                continue
            if "pid" not in request.headers:
                return 400, {"error_message": "pid header missing"}
            if needs_key and request.headers.get("authorization") != self.expected_key():
                return 401, {}
            canned = self.state.get("replies", {}).get(request.method + " " + request.path)
            if canned is not None:
                return canned.get("status", 200), canned.get("body", {})
            arguments = {k: urllib.parse.unquote(v) for k, v in match.groupdict().items()}
            return handler(request, **arguments)
        known = any(p.match(request.path) for _, p, _, _ in self.routes)
        return (405 if known else 404), {}

    def log(self, request):
        entry = {"transport": request.transport, "method": request.method, "path": request.path,
                 "headers": request.raw_headers, "body": request.body.decode("utf-8", "replace")}
        with open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    # handlers

    def get_agent(self, request):
        reply = {"version": self.state.get("version", "1.0.0.1"), "pid": self.pid,
                 "user_id": self.state.get("user_id", "S-1-22-1-%d" % os.geteuid()),
                 "authorization": self.key,
                 "session": self.state.get("session", self.arguments.session or "")}
        return {k: v for k, v in reply.items() if v is not None}

    def delete_agent(self, request):
        self.state["farewells"] = self.state.get("farewells", 0) + 1
        self.save_state()
        return {}

    def post_agent(self, request):
        body = request.json()
        if body is None:
            return 400, {}
        if "opt_in_feedback" in body:
            self.state["opt_in_feedback"] = bool(body["opt_in_feedback"])
            self.save_state()
        return {}

    def get_games(self, request):
        links = self.state.get("links", {})
        return {uid: {"link": links.get(uid, "/game/" + urllib.parse.quote(uid, safe=""))} for uid in self.games()}

    def get_game(self, request, uid):
        game = self.games().get(uid)
        if game is None:
            return 404, {}
        return game

    def post_game(self, request, uid):
        game = self.games().get(uid)
        body = request.json()
        if game is None:
            return 404, {}
        if body is None:
            return 400, {}
        if "branch" in body:
            game["branch"] = str(body["branch"])
            self.save_state()
        return {}


# -- transports -----------------------------------------------------------------------------------------

def http_handler(agent):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def answer(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length > 0 else b""
            request = Request("http", self.command, self.path, list(self.headers.items()), body)
            if agent.dropped(request):
                self.close_connection = True
                return
            status, data = agent.handle(request)
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_GET = do_POST = do_DELETE = do_PUT = answer

        def log_message(self, *args):
            pass

    return Handler


class HttpServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, listener, handler):
        super().__init__(listener.getsockname(), handler, bind_and_activate=False)
        self.socket.close()
        self.socket = listener


def read_exactly(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def parse_pipe_request(message):
    """method NUL path NUL ("name:value" LF)* NUL body NUL"""
    method, rest = message.split(b"\0", 1)
    path, rest = rest.split(b"\0", 1)
    head, rest = rest.split(b"\0", 1)
    if not rest.endswith(b"\0"):
        raise ValueError("no final NUL")
    headers = []
    for line in head.decode("utf-8").split("\n"):
        if line:
            name, _, value = line.partition(":")
            headers.append((name, value))
    return Request("pipe", method.decode("utf-8"), path.decode("utf-8"), headers, rest[:-1])


def serve_pipe_connection(agent, conn):
    with conn:
        uid = struct.unpack("3i", conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[1]
        if uid != os.geteuid():
            return
        while True:
            head = read_exactly(conn, 4)
            if head is None:
                return
            message = read_exactly(conn, struct.unpack("<I", head)[0])
            if message is None:
                return
            try:
                status, body = agent.handle(parse_pipe_request(message))
            except ValueError:
                status, body = 400, b""
            reply = struct.pack("<I", status) + body
            conn.sendall(struct.pack("<I", len(reply)) + reply)


def serve_pipe(agent, listener):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve_pipe_connection, args=(agent, conn), daemon=True).start()


def open_sockets(exe, port):
    """The sockets the launcher would have passed: HTTP on 127.0.0.1, the two pipes."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)
    port = listener.getsockname()[1]
    pipes = []
    for with_port in (True, False):
        path = pipe_socket_path(pipe_name(exe, port, with_port))
        os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
        if os.path.exists(path):
            os.unlink(path)
        pipe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        pipe.bind(path)
        pipe.listen(16)
        pipes.append(pipe)
    return listener, port, pipes


def write_port_file(folder, port):
    path = os.path.join(folder, "Agent.dat")
    with open(path + ".writing", "w") as f:
        f.write("%d\n" % port)
    os.replace(path + ".writing", path)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--pid", type=int, default=os.getpid())
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--http-fd", type=int)
    parser.add_argument("--pipe-fd", type=int, action="append", default=[])
    parser.add_argument("rest", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    own = argparse.ArgumentParser(add_help=False)
    own.add_argument("--locale", default="enUS")
    own.add_argument("--session", default="")
    own.add_argument("--switcherretail", action="store_true")
    own.add_argument("--switcherbeta", action="store_true")
    own.add_argument("--switcherptr", action="store_true")
    arguments, _ = own.parse_known_args([a for a in args.rest if a != "--"])

    if args.http_fd is not None:
        # The launcher opened them, and wrote Agent.dat.
        listener = socket.socket(fileno=args.http_fd)
        pipes = [socket.socket(fileno=fd) for fd in args.pipe_fd]
        port = args.port
    else:
        listener, port, pipes = open_sockets(args.exe, args.port)
        write_port_file(os.path.dirname(args.exe), port)

    agent = Agent(args.exe, args.pid, port, arguments)
    with agent.lock:
        agent.state["command_line"] = [a for a in args.rest if a != "--"]
        agent.save_state()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    for pipe in pipes:
        threading.Thread(target=serve_pipe, args=(agent, pipe), daemon=True).start()
    HttpServer(listener, http_handler(agent)).serve_forever()


if __name__ == "__main__":
    main()
