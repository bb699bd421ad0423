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
                      without an answer; the pipe still answers them), "http_delay" ({"METHOD
                      /path": seconds}, requests answered over HTTP only that long after they were
                      handled), "http_broken" (["METHOD /path"], requests answered over HTTP with
                      bytes that are no HTTP answer); a canned reply's "raw" text is sent as its
                      body as it stands, in place of "body"; "layout": how bodies are written
                      ("compact": no blanks at all, "spaced": a blank after each ':' and ',', on
                      one line, "reversed": the dialect with each object's members in reverse
                      order; the dialect by default); "acceptor_uid": a child of that user takes
                      every connection (HTTP and pipes) and serves it, the Agent itself none (as
                      read at start); the Agent adds
                      "command_line", the arguments it was started with, and counts "farewells".
                      Installs and updates: "installer" (the cdn_install program; default: beside
                      the executable), "ca_file" (trusted CA of an https CDN), "products" ({uid:
                      {"patch_url", "install_dir", "dirname", "launch_path", "launch_arguments"}}:
                      where a product's newest build is published, a ROOT/builds/NAME folder of the
                      publisher or its http(s) URL, the default folder and the client's executable),
                      "agent_update" ({"patch_url"}: the Agent's own newer build, installed into its
                      folder), "backfill_pause" ({uid: error}: a backfill pauses with that error until
                      told {"paused": false}), "install_inline" (the form's final answer is given
                      once the install ran, not while it runs), "forget_done" (an install or update
                      that ended is no longer listed, whether a client saw it end or not). The
                      games it installed or registered are kept in "games", with "build" (the
                      installed build configuration) and "patch_url"
  Lumenhall.starts.log is written by the desktop client stand-in when the Agent launches it
  Agent.requests.log  one JSON line per request: transport, method, path, headers (the key's value
                      left out), whether the key was right ("authorized"), body

Files are written 0644 and folders made 0755 whatever the umask; a file is replaced through a new
temporary of its own, and no file is written through a link.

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
import shutil
import signal
import socket
import ssl
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

# Bundled into Agent.exe the module sits beside this one; run from the source tree it is the test kit's.
sys.path.insert(1, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testkit"))
from pipe_messages import read_message, send_message  # noqa: E402

KEY_PLACEHOLDER = "0" * 32
PIPE_PREFIX = "\\\\.\\pipe"


# -- files ----------------------------------------------------------------------------------------------

def write_file(path, data, mode=0o644):
    """Replaces path with data: a new temporary file beside it (made exclusively, so nothing planted is
    written through), then a rename."""
    fd, temporary = tempfile.mkstemp(prefix=os.path.basename(path) + ".", dir=os.path.dirname(path) or ".")
    try:
        os.fchmod(fd, mode)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(temporary, path)
    except BaseException:
        if os.path.lexists(temporary):
            os.unlink(temporary)
        raise


def append_file(path, data, mode=0o644):
    """Appends data to the regular file path (made with mode when missing); False when path is a link
    or no regular file."""
    try:
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK,
                     mode)
    except OSError:
        return False
    with os.fdopen(fd, "ab") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            return False
        f.write(data)
    return True


def make_folders(path, mode=0o755):
    """Makes path and the folders above it that are missing, each with mode (not the umask's)."""
    missing = []
    while path and not os.path.isdir(path):
        missing.append(path)
        parent = os.path.dirname(path)
        if parent == path:
            break
        path = parent
    for folder in reversed(missing):
        try:
            os.mkdir(folder, mode)
        except FileExistsError:
            continue
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
        try:
            os.fchmod(fd, mode)
        finally:
            os.close(fd)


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


def write_layout(value, layout):
    """value in one of the other layouts a JSON writer may use (same content)."""
    if layout == "reversed":
        def reverse(v):
            if isinstance(v, dict):
                return {k: reverse(v[k]) for k in reversed(list(v))}
            if isinstance(v, (list, tuple)):
                return [reverse(e) for e in v]
            return v
        return write_json(reverse(value))
    separators = (",", ":") if layout == "compact" else (", ", ": ")
    return json.dumps(value, separators=separators, ensure_ascii=False)


# -- requests and replies -------------------------------------------------------------------------------

class Raw:
    """A reply body sent as it stands."""
    def __init__(self, text):
        self.text = text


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
        self.log_file = None  # the request log held open, for a child of another user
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
        self.operations = {}
        self.next_operation = 1
        self.sessions = {}
        self.agent_update = None
        self.newest = {}
        self.route("POST", r"/install", self.post_install)
        self.route("POST", r"/update", self.post_update)
        self.route("POST", r"/operation/(?P<number>\d+)", self.post_operation)
        self.route("GET", r"/operation/(?P<number>\d+)", self.get_operation)
        self.route("DELETE", r"/operation/(?P<number>\d+)", self.delete_operation)
        self.route("DELETE", r"/install/(?P<uid>[^/]+)", self.delete_install_resource)
        self.route("POST", r"/version", self.post_version)
        self.route("GET", r"/version/(?P<uid>[^/]+)", self.get_version)
        self.route("POST", r"/register", self.post_register)
        self.route("GET", r"/register/(?P<number>\d+)", self.get_register)
        self.route("POST", r"/gamesession", self.post_gamesession)
        self.route("GET", r"/gamesession/(?P<uid>[^/]+)", self.get_gamesession)
        self.route("DELETE", r"/game/(?P<uid>[^/]+)", self.delete_game)
        self.route("GET", r"/uninstall/(?P<number>\d+)", self.get_uninstall)
        self.route("POST", r"/backfill", self.post_backfill)
        self.route("POST", r"/backfill/(?P<uid>[^/]+)", self.post_backfill_resume)
        self.route("GET", r"/backfill/(?P<uid>[^/]+)", self.get_backfill)
        self.route("DELETE", r"/backfill/(?P<uid>[^/]+)", self.delete_backfill)
        self.route("POST", r"/createshortcut", self.post_createshortcut)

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
        write_file(self.state_path, json.dumps(self.state, indent=1).encode("utf-8"))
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

    def broken(self, request):
        """Whether this request's HTTP answer is to be bytes that are no HTTP answer."""
        with self.lock:
            return request.method + " " + request.path in self.state.get("http_broken", [])

    def delay(self, request):
        """How many seconds the HTTP answer of this request is held back once it was handled."""
        with self.lock:
            return float(self.state.get("http_delay", {}).get(request.method + " " + request.path, 0))

    def handle(self, request):
        """(status, body bytes) for one request."""
        with self.lock:
            self.load_state()
            # A new key in the settings takes effect at once: the next request with the old one gets 401.
            self.key = self.state.get("authorization", self.key)
            self.log(request)
            try:
                reply = self.dispatch(request)
            except Exception as e:  # a fault of the stand-in answers 500 instead of dropping the connection
                reply = 500, {"error_message": "%s: %s" % (type(e).__name__, e)}
        status, body = reply if isinstance(reply, tuple) else (200, reply)
        if isinstance(body, Raw):
            return status, body.text.encode("utf-8")
        layout = self.state.get("layout")
        text = write_layout(body, layout) if layout else write_json(body)
        return status, (text.encode("utf-8") if body is not None else b"")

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
                if "raw" in canned:
                    return canned.get("status", 200), Raw(canned["raw"])
                return canned.get("status", 200), canned.get("body", {})
            arguments = {k: urllib.parse.unquote(v) for k, v in match.groupdict().items()}
            return handler(request, **arguments)
        known = any(p.match(request.path) for _, p, _, _ in self.routes)
        return (405 if known else 404), {}

    def log(self, request):
        """One line for the request; the key itself never goes into a file, only whether it was right."""
        headers = [[name, "(hidden)" if name.lower() == "authorization" else value]
                   for name, value in request.raw_headers]
        entry = {"transport": request.transport, "method": request.method, "path": request.path,
                 "headers": headers, "authorized": request.headers.get("authorization") == self.expected_key(),
                 "body": request.body.decode("utf-8", "replace")}
        line = (json.dumps(entry) + "\n").encode("utf-8")
        if self.log_file is not None:
            self.log_file.write(line)
            self.log_file.flush()
        else:
            append_file(self.log_path, line)

    # handlers

    def get_agent(self, request):
        reply = {"version": self.state.get("version", "1.0.0.1"), "pid": self.pid,
                 "user_id": self.state.get("user_id", "S-1-22-1-%d" % os.geteuid()),
                 "authorization": self.key,
                 "session": self.state.get("session", self.arguments.session or "")}
        reply = {k: v for k, v in reply.items() if v is not None}
        # The Agent's own update: its progress rides on the first query's reply.
        reply.update(self.agent_update_progress())
        return reply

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
        """The game's members, and "operations": the installs and updates it runs for the game, listed
        until their end was reported to a client."""
        game = self.games().get(uid)
        if game is None:
            return 404, {}
        def running(op):
            return op["states"][-1] != 1004 and not op["error"]

        forget = self.state.get("forget_done", False)
        listed = [{op["kind"]: "/operation/%d" % number} for number, op in self.operations.items()
                  if isinstance(number, int) and op["uid"] == uid and op["kind"] in ("install", "update")
                  and op["states"] and (running(op) or (op["shown"] < len(op["states"]) and not forget))]
        return dict(game, operations=listed) if listed else game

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

    # installs and updates

    def new_operation(self, kind, uid, **fields):
        number = self.next_operation
        self.next_operation += 1
        op = {"number": number, "kind": kind, "uid": uid, "states": [], "shown": 0, "progress": 0.0,
              "error": 0, "error_details": {}, "process": None, "cancelled": False}
        op.update(fields)
        self.operations[number] = op
        return op

    def product(self, uid):
        return self.state.get("products", {}).get(uid, {})

    def default_folder(self, uid):
        product = self.product(uid)
        default = product.get("install_dir", os.path.join(os.path.dirname(self.folder), "Games") + os.sep)
        return default, product.get("dirname", uid)

    def install_form(self, uid, answer=None):
        default, dirname = self.default_folder(uid)
        form = {"game_dir": {"default": default, "dirname": dirname, "required_space": 0},
                "eula": {"url": "about:eula"},
                "language": {"default": ["enUS"], "list": ["enUS", "deDE", "frFR"]}}
        if answer:
            if isinstance(answer.get("game_dir"), str):
                form["game_dir"]["game_dir"] = answer["game_dir"]
            if answer.get("eula") is True:
                form["eula"]["eula"] = True
            if isinstance(answer.get("language"), list):
                form["language"]["language"] = [l for l in answer["language"] if isinstance(l, str)]
        return form

    def post_install(self, request):
        body = request.json()
        if body is None or not isinstance(body.get("uid"), str):
            return 400, {}
        uid = body["uid"]
        patch_url = body.get("instructions_patch_url") or self.product(uid).get("patch_url", "")
        op = self.new_operation("install", uid, patch_url=patch_url)
        return 201, {"response_uri": "/operation/%d" % op["number"], "form": self.install_form(uid)}

    def post_update(self, request):
        body = request.json()
        if body is None or not isinstance(body.get("uid"), str):
            return 400, {}
        uid = body["uid"]
        game = self.games().get(uid)
        if game is None or not game.get("build"):
            return 404, {}
        patch_url = self.product(uid).get("patch_url") or game.get("patch_url", "")
        op = self.new_operation("update", uid, patch_url=patch_url, folder=game.get("install_dir", ""),
                                installed=game["build"])
        self.start_worker(op, 1002)
        return {"response_uri": "/operation/%d" % op["number"]}

    def post_operation(self, request, number):
        """The answer to the install form: finalized starts the install, anything else shows the form
        again with what was chosen."""
        op = self.operations.get(int(number))
        body = request.json()
        if op is None:
            return 404, {}
        if body is None:
            return 400, {}
        if op["process"] is not None or op["states"]:
            return {}
        if body.get("finalized") is not True:
            return 201, {"form": self.install_form(op["uid"], body)}
        default, dirname = self.default_folder(op["uid"])
        folder = body.get("game_dir") if isinstance(body.get("game_dir"), str) and body.get("game_dir") \
            else os.path.join(default, dirname)
        op["folder"] = folder
        if self.state.get("install_inline"):
            op["states"].append(1001)
            self.run_install(op)
        else:
            self.start_worker(op, 1001)
        return {}

    def get_operation(self, request, number):
        op = self.operations.get(int(number))
        if op is None:
            return 404, {}
        if op["kind"] == "install" and not op["states"] and op["process"] is None:
            return 201, {"form": self.install_form(op["uid"])}  # it still waits for the form's answer
        return self.progress_reply(op)

    def delete_operation(self, request, number):
        op = self.operations.get(int(number))
        if op is None:
            return 404, {}
        op["cancelled"] = True
        if op["process"] is not None and op["process"].poll() is None:
            op["process"].terminate()
        return {}

    def delete_install_resource(self, request, uid):
        found = [n for n, op in self.operations.items() if op.get("uid") == uid and op.get("kind") == "install"]
        if not found:
            return 404, {}
        for number in found:
            del self.operations[number]
        return {}

    def progress_reply(self, op):
        """Each state the work went through is reported once before the next one, so a client that polls
        sees the work running before it sees it done."""
        if not op["states"]:
            return {"state": 1000, "progress": 0.0}
        index = min(op["shown"], len(op["states"]) - 1)
        op["shown"] = index + 1
        state = op["states"][index]
        reply = {"state": state, "progress": op["progress"] if state != 1004 else 1.0,
                 "playable_progress": 1.0 if state == 1004 else 0.0, "download_rate": 0,
                 "download_remaining": 0}
        if state == 1004:
            reply.update({"playable": True, "current_version": op.get("version", ""),
                          "local_version": op.get("version", "")})
        if op["error"] and index == len(op["states"]) - 1:
            reply["error"] = op["error"]
            reply["error_details"] = op["error_details"]
        return reply

    def build_folder(self, patch_url):
        """The local folder of a published build: the patch URL itself, or its tables fetched from an
        http(s) URL into a temporary folder."""
        if not re.match(r"https?://", patch_url):
            return patch_url, None
        scratch = tempfile.mkdtemp(prefix="agent-build-")
        context = ssl.create_default_context(cafile=self.state.get("ca_file")) \
            if patch_url.startswith("https") else None
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                             urllib.request.HTTPSHandler(context=context))
        for name in ("versions", "cdns", "keyring"):
            try:
                with opener.open(patch_url.rstrip("/") + "/" + name, timeout=30) as answer:
                    data = answer.read()
            except OSError:
                if name == "keyring":
                    continue
                shutil.rmtree(scratch, ignore_errors=True)
                raise
            write_file(os.path.join(scratch, name), data)
        return scratch, scratch

    def newest_build(self, patch_url):
        """(build configuration, name) published at patch_url, ("", "") when it cannot be read; what an
        URL names is fetched once."""
        if patch_url in self.newest:
            return self.newest[patch_url]
        scratch = None
        try:
            folder, scratch = self.build_folder(patch_url)
            found = published_build(folder)
        except (OSError, ValueError):
            found = ("", "")
        finally:
            if scratch:
                shutil.rmtree(scratch, ignore_errors=True)
        if scratch:
            self.newest[patch_url] = found
        return found

    def start_worker(self, op, state):
        op["states"].append(state)
        threading.Thread(target=self.run_install, args=(op,), daemon=True).start()

    def installer(self):
        return self.state.get("installer", os.path.join(self.folder, "cdn_install"))

    def run_install(self, op):
        """Runs cdn_install for the operation and records its progress; the game (or the Agent) is
        updated when it succeeded."""
        scratch = None
        build, failure = "", ""
        try:
            folder, scratch = self.build_folder(op["patch_url"])
            version = published_build(folder)
            command = [self.installer(), "--build", folder, "--install", op["folder"], "--file-progress"]
            if op.get("installed"):
                command += ["--installed-build", op["installed"]]
            if self.state.get("ca_file"):
                command += ["--ca-file", self.state["ca_file"]]
            make_folders(op["folder"])
            with self.lock:
                if op["cancelled"]:
                    return
                op["process"] = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                                 stdin=subprocess.DEVNULL, text=True)
            for line in op["process"].stdout:
                words = line.split(" ", 2)
                with self.lock:
                    if words[0] == "files" and len(words) == 3 and int(words[2]) > 0:
                        op["progress"] = int(words[1]) / int(words[2])
                    elif words[0] == "error" and len(words) == 3:
                        failure = words[2].strip()
                    elif words[0] == "build" and len(words) >= 2:
                        build = words[1].strip()
            op["process"].wait()
            if op["process"].returncode != 0 or not build:
                raise RuntimeError(failure or "the install failed")
            with self.lock:
                op["version"] = version[1] or build
                self.installed(op, build)
                op["states"].append(1004)
        except (OSError, ValueError, RuntimeError) as e:
            with self.lock:
                op["error"] = 2200
                op["error_details"] = {"message": str(e)}
                op["states"].append(1000)
        finally:
            if scratch:
                shutil.rmtree(scratch, ignore_errors=True)

    def installed(self, op, build):
        self.load_state()
        if op["kind"] == "agent":
            self.state["agent_build"] = build
            self.state["version"] = op["version"]
            self.save_state()
            return
        uid = op["uid"]
        product = self.product(uid)
        game = self.games().setdefault(uid, {})
        game.update({"playable": True, "install_dir": op["folder"], "current_version": op["version"],
                     "local_version": op["version"], "update_method": "client update", "build": build,
                     "patch_url": op["patch_url"]})
        launch = product.get("launch_path", game.get("binary_launch_path"))
        if launch:
            game["binary_launch_path"] = launch
            mark_executable(os.path.join(op["folder"], launch))
        if "launch_arguments" in product:
            game["launch_arguments"] = product["launch_arguments"]
        self.save_state()

    def agent_update_progress(self):
        update = self.state.get("agent_update")
        op = self.operations.get(self.agent_update)
        if op is None and isinstance(update, dict) and update.get("patch_url"):
            wanted = self.newest_build(update["patch_url"])[0]
            if wanted and wanted != self.state.get("agent_build"):
                op = self.new_operation("agent", "quillmar_update_agent", patch_url=update["patch_url"],
                                        folder=self.folder, installed=self.state.get("agent_build"))
                self.agent_update = op["number"]
                self.start_worker(op, 1001)
        if op is None:
            return {"state": 1200}
        return self.progress_reply(op)

    # the other operations

    def post_version(self, request):
        body = request.json()
        if body is None or not isinstance(body.get("uid"), str):
            return 400, {}
        if body["uid"] not in self.games():
            return 404, {}
        return {"response_uri": "/version/" + urllib.parse.quote(body["uid"], safe="")}

    def get_version(self, request, uid):
        """Playable while the installed build is the product's newest; current_version names the newest."""
        game = self.games().get(uid)
        if game is None:
            return 404, {}
        newest = (game.get("build"), game.get("current_version", ""))
        patch_url = self.product(uid).get("patch_url")
        if patch_url and self.newest_build(patch_url)[0]:
            newest = self.newest_build(patch_url)
        return {"state": 1004, "playable": newest[0] == game.get("build"), "needs_rebase": False,
                "current_version": newest[1] or game.get("current_version", ""),
                "local_version": game.get("local_version", "")}

    def post_register(self, request):
        body = request.json()
        if body is None:
            return 400, {}
        uid = body.get("uid", body.get("instructions_product"))
        if not isinstance(uid, str) or not uid:
            return 400, {}
        op = self.new_operation("register", uid, instructions=body)
        return {"response_uri": "/register/%d" % op["number"]}

    def get_register(self, request, number):
        """1008 while the registration runs (once), then 1009 with the game's resource."""
        op = self.operations.get(int(number))
        if op is None:
            return 404, {}
        op["shown"] += 1
        if op["shown"] == 1:
            return {"status": 1008}
        body = op["instructions"]
        game = self.games().setdefault(op["uid"], {})
        game.setdefault("playable", True)
        if isinstance(body.get("install_dir"), str):
            game["install_dir"] = body["install_dir"]
        if isinstance(body.get("instructions_patch_url"), str):
            game["patch_url"] = body["instructions_patch_url"]
        self.save_state()
        return {"status": 1009, "result_uri": "/game/" + urllib.parse.quote(op["uid"], safe="")}

    def post_gamesession(self, request):
        """Starts the game's executable with its launch arguments and the request's."""
        body = request.json()
        if body is None or not isinstance(body.get("uid"), str):
            return 400, {}
        uid = body["uid"]
        game = self.games().get(uid)
        if game is None or not game.get("binary_launch_path"):
            return 404, {}
        path = os.path.join(game.get("install_dir", ""), game["binary_launch_path"])
        arguments = [a for a in game.get("launch_arguments", []) if isinstance(a, str)]
        arguments += [a for a in body.get("launch_arguments", []) if isinstance(a, str)]
        try:
            process = subprocess.Popen([path] + arguments, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, start_new_session=True)
        except OSError as e:
            return {"error": 2410, "error_details": {"message": str(e)}}
        self.sessions.setdefault(uid, []).append((process, path, arguments))
        return {"response_uri": "/gamesession/" + urllib.parse.quote(uid, safe="")}

    def get_gamesession(self, request, uid):
        """The game's processes that still run, one member each."""
        running = [s for s in self.sessions.get(uid, []) if s[0].poll() is None]
        self.sessions[uid] = running
        return {str(i): {"pid": process.pid, "launch_path": path, "launch_arguments": " ".join(arguments)}
                for i, (process, path, arguments) in enumerate(running)}

    def delete_game(self, request, uid):
        """Uninstalls: the files the Agent installed go, and the game is forgotten."""
        game = self.games().pop(uid, None)
        if game is None:
            return 404, {}
        self.save_state()
        if game.get("build") and game.get("install_dir"):
            shutil.rmtree(game["install_dir"], ignore_errors=True)
        op = self.new_operation("uninstall", uid)
        return {"response_uri": "/uninstall/%d" % op["number"]}

    def get_uninstall(self, request, number):
        if int(number) not in self.operations:
            return 404, {}
        return {"uninstall_complete": True}

    def post_backfill(self, request):
        body = request.json()
        if body is None or not isinstance(body.get("uid"), str):
            return 400, {}
        if body["uid"] not in self.games():
            return 404, {}
        pause = self.state.get("backfill_pause", {}).get(body["uid"], 0)
        self.operations[("backfill", body["uid"])] = {"paused": bool(pause), "error": pause}
        return {"response_uri": "/backfill/" + urllib.parse.quote(body["uid"], safe="")}

    def post_backfill_resume(self, request, uid):
        body = request.json()
        op = self.operations.get(("backfill", uid))
        if op is None:
            return 404, {}
        if body is None:
            return 400, {}
        if body.get("paused") is False:
            op.update({"paused": False, "error": 0})
        return {"response_uri": "/backfill/" + urllib.parse.quote(uid, safe="")}

    def get_backfill(self, request, uid):
        op = self.operations.get(("backfill", uid))
        if op is None:
            return 404, {}
        if op["paused"]:
            return {"state": 1001, "error": op["error"], "paused": True, "progress": 0.5}
        return {"state": 1100, "error": 0, "paused": False, "progress": 1.0}

    def delete_backfill(self, request, uid):
        if ("backfill", uid) not in self.operations:
            return 404, {}
        return {}

    def post_createshortcut(self, request):
        body = request.json()
        if body is None or not isinstance(body.get("uid"), str):
            return 400, {}
        self.state.setdefault("shortcuts", {})[body["uid"]] = body.get("title", "")
        self.save_state()
        return {}


def mark_executable(path):
    """Makes the regular file path 0755; a link or anything else there is left alone."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK)
    except OSError:
        return
    try:
        if stat.S_ISREG(os.fstat(fd).st_mode):
            os.fchmod(fd, 0o755)
    finally:
        os.close(fd)


def published_build(folder, region="eu"):
    """(build configuration, build name) of the region's row in a published build's "versions" table."""
    with open(os.path.join(folder, "versions"), encoding="utf-8") as f:
        lines = [line.rstrip("\r\n") for line in f if line.strip() and not line.startswith("#")]
    if not lines:
        raise ValueError("no versions table in " + folder)
    names = [cell.split("!", 1)[0] for cell in lines[0].split("|")]
    for line in lines[1:]:
        row = dict(zip(names, line.split("|")))
        if row.get("Region") == region:
            return row.get("BuildConfig", ""), row.get("VersionsName", "")
    raise ValueError("no build for region %s in %s" % (region, folder))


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
            if agent.broken(request):
                agent.handle(request)
                self.close_connection = True
                self.wfile.write(b"no answer\r\n\r\n")
                return
            status, data = agent.handle(request)
            time.sleep(agent.delay(request))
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
            message = read_message(conn)
            if message is None:
                return
            try:
                status, body = agent.handle(parse_pipe_request(message))
            except ValueError:
                status, body = 400, b""
            send_message(conn, struct.pack("<I", status) + body)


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
        make_folders(os.path.dirname(path), 0o700)
        if os.path.exists(path):
            os.unlink(path)
        pipe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        pipe.bind(path)
        pipe.listen(16)
        pipes.append(pipe)
    return listener, port, pipes


def write_port_file(folder, port):
    write_file(os.path.join(folder, "Agent.dat"), b"%d\n" % port)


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
    if agent.state.get("acceptor_uid") is not None:
        hand_over(agent, int(agent.state["acceptor_uid"]))
    for pipe in pipes:
        threading.Thread(target=serve_pipe, args=(agent, pipe), daemon=True).start()
    HttpServer(listener, http_handler(agent)).serve_forever()


def hand_over(agent, uid):
    """Has a child of user uid take and serve every connection; this process takes none, and ends its
    child when it ends. Returns in the child only."""
    fd = os.open(agent.log_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
    agent.log_file = os.fdopen(fd, "ab")
    parent = os.getpid()
    child = os.fork()
    if child != 0:
        def end(*_):
            os.kill(child, signal.SIGKILL)
            sys.exit(0)
        signal.signal(signal.SIGTERM, end)
        os.waitpid(child, 0)
        sys.exit(0)
    os.setgroups([])
    os.setgid(uid)
    os.setuid(uid)

    def watch():
        while os.getppid() == parent:
            time.sleep(0.2)
        os._exit(0)
    threading.Thread(target=watch, daemon=True).start()


if __name__ == "__main__":
    main()
