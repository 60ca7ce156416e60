#!/usr/bin/env python3
"""The real vantrel-desktop under Xvfb, driven through WebKitWebDriver, in a temporary home.

    window_test.py <path to vantrel-desktop> [group ...]

The checks come in three groups that CTest runs side by side, each with its own display, bus and
home: "window" (the page, its bridge, navigation, closing with and without a tray host, instances
and the tray's quit), "starts" (twenty starts without a tray host, then a tray host's watcher that
exports its object late) and "engine" (tools connected and
disconnected through the engine, and the engine's tray). Without a group every group runs, one after another.

Speaks the WebDriver HTTP protocol directly (JSON over HTTP) and calls the page bridge
`window.__VANTREL_HOST__` the way the front end does. Each check prints one line; any failed check
makes the run end with status 1. Nothing is skipped: a check that cannot run fails.

VANTREL_FAKE_NOTIFIER_WATCHER names the built desktop/testing/fake_notifier_watcher.cc (CTest sets it):
the tray host's watcher of the late-host checks. Needs a build with VANTREL_WEB_LOOPBACK_FAKES=ON: its front end talks to the loopback addresses of
the allow list (http://127.0.0.1:8080, :3010, :3001), and its HTTP plugin connects those to the fakes
this script starts on ports the system picks (VANTREL_TEST_LOOPBACK_PORTS). The one port of our
own that may be fixed is the local route's default, which the application picks when it is free (a
taken one gives a port the system picks); CTest's resource lock keeps the other test of that port
away. Screenshots and logs go to a new directory per run, printed at the start.
"""
import base64
import ctypes
import ctypes.util
import fcntl
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.request

EXE = os.path.abspath(sys.argv[1])
ARTEFACTS = tempfile.mkdtemp(prefix="vantrel-window-test-")
FAILURES = []


def check(cond, what, detail=""):
    print(("ok   " if cond else "FAIL ") + what + (f"  [{detail}]" if detail and not cond else ""), flush=True)
    if not cond:
        FAILURES.append(what)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for(pred, timeout=20.0, step=0.1):
    """The first true answer of `pred`, asked every `step` seconds; its last answer once `timeout` has
    passed. The timeout only bounds a failure: success returns as soon as it is seen."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


APP_STARTS = [0]


def start_app(env_vars, name, *args):
    """vantrel-desktop started with `args`, its standard error going to a file of the run's artefacts
    (a pipe nobody reads could fill and stop it); the file's path is the process's `err_path`."""
    APP_STARTS[0] += 1
    path = os.path.join(ARTEFACTS, f"{name}-{APP_STARTS[0]}.stderr")
    with open(path, "w") as err:
        app = subprocess.Popen([EXE, *args], env=env_vars, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=err)
    app.err_path = path
    return app


def app_stderr(app, tail=1500):
    try:
        return open(app.err_path, errors="replace").read()[-tail:]
    except OSError:
        return ""


def app_report(app):
    """What a failed check says of the application: its exit status (or that it runs) and its standard error."""
    code = app.poll()
    return f"{'still running' if code is None else f'ended with status {code}'}; standard error: {app_stderr(app)!r}"


def end_app(app, timeout=60):
    """The exit status once `app` ended by itself within `timeout`, else "still running" (it is then killed)."""
    try:
        return app.wait(timeout)
    except subprocess.TimeoutExpired:
        app.kill()
        app.wait()
        return "still running"


class Environment:
    """Xvfb, a session bus and a temporary home with a fake opener on PATH."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vantrel-window-")
        self.home = os.path.join(self.root, "home")
        self.run = os.path.join(self.root, "run")
        self.bin = os.path.join(self.root, "bin")
        for d in (self.home, self.run, self.bin):
            os.makedirs(d, mode=0o700)
        self.opened = os.path.join(self.root, "opened.txt")
        with open(os.path.join(self.bin, "xdg-open"), "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{self.opened}"\n')
        os.chmod(os.path.join(self.bin, "xdg-open"), 0o755)
        # Xvfb picks a free display itself and says which. Without -noreset it regenerates each time its
        # last client leaves and drops every connection that arrives meanwhile: a start that opens the
        # display while the previous start's web process is still going away would then fail with
        # "cannot open a display", and a browser WebKitWebDriver starts would never give a session.
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1400x1000x24",
                                      "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number.isdigit():
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number
        self.loopback = Loopback()
        # The bus starts the services it activates (the accessibility bus among them) with its own
        # environment: given ours, they live in this run's home, runtime directory and display. Given
        # the caller's, they would share the user's ~/.cache/at-spi/bus with every other session on the
        # machine, and a start would talk to another run's accessibility bus or find its socket gone.
        self.bus_address = ""  # none yet
        bus_env = {k: v for k, v in self.env().items() if k != "DBUS_SESSION_BUS_ADDRESS"}
        bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                             env=bus_env, capture_output=True, text=True, check=True).stdout.split()
        self.bus_address, self.bus_pid = bus[0], int(bus[1])

    def env(self, **extra):
        e = {
            "PATH": self.bin + ":/usr/bin:/bin",
            "HOME": self.home,
            "VEVODAZ_TEST_HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
            "XDG_RUNTIME_DIR": self.run,
            "DISPLAY": self.display,
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
            "LANG": "C.UTF-8",
            "ASAN_OPTIONS": "detect_leaks=0",
            "VANTREL_TEST_LOOPBACK_PORTS": self.loopback.ports_text(),
        }
        e.update(extra)
        return e

    def close(self):
        self.loopback.close()
        try:
            os.kill(self.bus_pid, 15)
        except OSError:
            pass
        self.xvfb.terminate()
        self.xvfb.wait()
        shutil.rmtree(self.root, ignore_errors=True)

    def env_for_home(self, home, **extra):
        """The environment with HOME and every XDG folder under `home`."""
        return self.env(HOME=home, VEVODAZ_TEST_HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                        XDG_CACHE_HOME=os.path.join(home, ".cache"),
                        XDG_STATE_HOME=os.path.join(home, ".local", "state"), **extra)

    def cred_dir(self):
        return os.path.join(self.home, ".local", "share", "com.vantrel.desktop")


class WebDriver:
    def __init__(self, env, stderr_path):
        self.runtime = env["XDG_RUNTIME_DIR"]
        try:
            self._start(env, stderr_path)
        except Exception as e:
            # Under a heavily loaded CTest run the browser has once failed to reach the X server it
            # was given (the server itself kept running). A second start shows whether it was that
            # moment or the application; what the first one said is printed either way.
            self._stop_driver()
            self.log.close()
            print(f"note: no WebDriver session ({e}); the driver's log: "
                  f"{open(stderr_path, errors='replace').read()[-1000:]!r}; starting once more", flush=True)
            self._start(env, stderr_path)

    def _start(self, env, stderr_path):
        self.port = free_port()
        self.log = open(stderr_path, "w")
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                     stdout=self.log, stderr=self.log)
        self.base = f"http://127.0.0.1:{self.port}"
        wait_for(lambda: self._ready(), 20)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": EXE, "args": ["--automation"]}}}}
        self.session = self.request("POST", "/session", caps)["sessionId"]

    def _ready(self):
        try:
            return self.request("GET", "/status")["ready"]
        except Exception:
            return False

    def request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return json.loads(r.read())["value"]
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.read().decode()}")

    def s(self, method, path, body=None):
        return self.request(method, f"/session/{self.session}{path}", body)

    def js(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def invoke(self, cmd, args=None):
        """Calls the bridge; answers ("ok", value) or ("err", rejection)."""
        script = """
            const done = arguments[arguments.length - 1];
            const host = window.__VANTREL_HOST__;
            if (!host) { done(["nohost", null]); return; }
            host.invoke(arguments[0], arguments[1] === null ? undefined : arguments[1])
                .then(v => done(["ok", v === undefined ? null : v]), e => done(["err", e]));
        """
        return tuple(self.s("POST", "/execute/async", {"script": script, "args": [cmd, args]}))

    def navigate(self, url):
        self.s("POST", "/url", {"url": url})

    def quit(self):
        apps = app_pids(self.runtime)
        try:
            self.request("DELETE", f"/session/{self.session}")
        except Exception:
            pass
        self._stop_driver(apps)
        self.log.close()

    def _stop_driver(self, apps=None):
        """Ends the driver and waits for the browsers it started (those running now if not named)."""
        if apps is None:
            apps = app_pids(self.runtime)
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        # The browser outlives its driver for a moment; while it runs, the next launch in this runtime
        # directory would only hand its arguments over to it and end. A process that is ending has lost
        # its executable's link before it closes its files (the instance lock among them), so wait for it
        # to be gone from the process table, not only from `app_pids`.
        if not wait_for(lambda: not still_running(apps), 30):
            for pid in still_running(apps):
                try:
                    os.kill(pid, 9)
                except OSError:
                    pass
            wait_for(lambda: not still_running(apps), 30)
        # The instance lock is the application's own word that it has ended: a start before it is free
        # would find the ending instance and give up.
        if not wait_for(lambda: not lock_holders(self.runtime), 60):
            print(f"note: the instance lock is still held after the driver ended: {lock_holders(self.runtime)!r}",
                  flush=True)


def lock_holders(runtime):
    """The processes that hold the application's instance lock in `runtime` open, as "pid exe", while
    the lock is taken; empty when it is free (or was never made)."""
    path = os.path.join(runtime, "vantrel-desktop.lock")
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        return []
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        return []
    except BlockingIOError:
        pass
    finally:
        os.close(fd)  # releases the shared lock taken just now, if it was
    holders = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if any(os.readlink(f"/proc/{name}/fd/{fd}") == os.path.realpath(path)
                   for fd in os.listdir(f"/proc/{name}/fd")):
                holders.append(f"{name} {os.readlink(f'/proc/{name}/exe') if os.path.exists(f'/proc/{name}/exe') else '?'}")
        except OSError:
            continue
    return holders or ["(held, by no process that shows it)"]


def app_pids(runtime):
    """The ids of running vantrel-desktop processes that use this runtime directory."""
    pids = set()
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{name}/exe") != os.path.realpath(EXE):
                continue
            with open(f"/proc/{name}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
            with open(f"/proc/{name}/environ", "rb") as f:
                if f"XDG_RUNTIME_DIR={runtime}".encode() not in f.read().split(b"\0"):
                    continue
        except OSError:
            continue
        pids.add(int(name))
    return pids


def still_running(pids):
    """Those of `pids` whose process has not ended yet (an ended process is gone or a zombie)."""
    running = set()
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                    running.add(pid)
        except OSError:
            pass
    return running


# --- X11: find the window, ask it to close, read its map state ---------------------------------------
class X11:
    def __init__(self, display):
        self.lib = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XInternAtom.restype = ctypes.c_ulong
        self.lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        self.lib.XFlush.argtypes = [ctypes.c_void_p]
        self.dpy = self.lib.XOpenDisplay(display.encode())

    def window_ids(self, display):
        out = subprocess.run(["xwininfo", "-display", display, "-root", "-tree"], capture_output=True, text=True).stdout
        return [int(m.group(1), 16) for m in re.finditer(r'^\s+(0x[0-9a-f]+) "vantrel":', out, re.M)]

    def mapped(self, display, wid):
        out = subprocess.run(["xwininfo", "-display", display, "-id", hex(wid)], capture_output=True, text=True).stdout
        return "IsViewable" in out

    def close(self, wid):
        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                        ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]

        class XEvent(ctypes.Union):
            _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

        ev = XEvent()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = wid
        ev.xclient.message_type = self.lib.XInternAtom(self.dpy, b"WM_PROTOCOLS", 0)
        ev.xclient.format = 32
        ev.xclient.l[0] = self.lib.XInternAtom(self.dpy, b"WM_DELETE_WINDOW", 0)
        ev.xclient.l[1] = 0
        self.lib.XSendEvent(self.dpy, wid, 0, 0, ctypes.byref(ev))
        self.lib.XFlush(self.dpy)


# --- a local service behind an allow-listed address ----------------------------------------------------
class Upstream(http.server.BaseHTTPRequestHandler):
    seen = []

    def do_GET(self):
        Upstream.seen.append(self.path)
        if self.path == "/hello":
            body = b'{"hi":1}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif self.path == "/away":
            self.send_response(302)
            self.send_header("Location", "http://127.0.0.1:9/stolen")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif self.path == "/page.html":
            body = b"<!doctype html><title>remote</title><p>remote page</p>"
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()

    def log_message(self, *a):
        pass


# --- the service's sign-in provider and console on loopback (front end built with loopback fakes) ----------
ISSUER = "http://127.0.0.1:3010/realms/vantrel"
CONSOLE = "http://127.0.0.1:3001"


def b64url(value):
    return base64.urlsafe_b64encode(json.dumps(value).encode()).rstrip(b"=").decode()


def signed_in_tokens():
    """A fresh token set as the front end stores it under "tokens", for the user "lin"."""
    now = int(time.time())
    claims = {"iss": ISSUER, "aud": "vantrel-desktop", "sub": "user-1", "iat": now, "exp": now + 3600,
              "preferred_username": "lin"}
    return {"accessToken": "at-window", "refreshToken": "rt-window",
            "idToken": f"{b64url({'alg': 'RS256', 'typ': 'JWT'})}.{b64url(claims)}.c2ln", "tokenType": "Bearer",
            "scopes": ["openid", "profile", "email"], "expiresAt": (now + 3600) * 1000}


class FakeService(http.server.BaseHTTPRequestHandler):
    """Discovery and tokens of the provider, the console's access document, balance and lines."""
    seen = []

    def answer(self, status, body=None):
        data = b"" if body is None else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        if status == 200 and self.path.startswith("/model-gateway/v1/access"):
            self.send_header("ETag", '"v1"')
        self.end_headers()
        self.wfile.write(data)

    def route(self):
        path = self.path.split("?")[0]
        FakeService.seen.append((self.command, path, self.headers.get("Authorization")))
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        if path == "/realms/vantrel/.well-known/openid-configuration":
            oc = ISSUER + "/protocol/openid-connect"
            return self.answer(200, {"issuer": ISSUER, "authorization_endpoint": oc + "/auth",
                                     "token_endpoint": oc + "/token", "revocation_endpoint": oc + "/revoke",
                                     "end_session_endpoint": oc + "/logout"})
        if path.endswith("/protocol/openid-connect/token"):
            t = signed_in_tokens()
            return self.answer(200, {"access_token": t["accessToken"], "refresh_token": t["refreshToken"],
                                     "token_type": "Bearer", "expires_in": 3600})
        if path == "/model-gateway/v1/access":
            return self.answer(200, {
                "version": 1, "state": "ready", "generated_at": "2025-01-01T00:00:00Z",
                "api_base_url": "https://api.vantrel.test",
                "keys": [{"id": 1, "name": "qz-main", "group": "chat", "key": "sk-abcdefghijklmnop",
                          "status": "enabled"}],
                "groups": [{"name": "chat", "description": "对话", "ratio": 1}],
                "models": [{"name": "m1", "quota_type": 0, "model_ratio": 1, "model_price": 0, "completion_ratio": 2,
                            "groups": ["chat"], "endpoints": ["openai"]}],
                "vendors": []})
        if path == "/model-gateway/v1/balance":
            return self.answer(200, {"currency": "USD", "balance": 12.5, "used": 1,
                                     "generated_at": "2025-01-01T00:00:00Z"})
        if path == "/model-gateway/v1/public/lines":
            return self.answer(200, {"version": 1, "generated_at": "2025-01-01T00:00:00Z", "lines": []})
        if path == "/api/v1/logout":
            return self.answer(204)
        self.answer(404)

    do_GET = route
    do_POST = route

    def log_message(self, *a):
        pass


class Loopback:
    """The fakes behind the allow list's three loopback addresses, each on a port the system picked:
    a plain upstream for 127.0.0.1:8080, the console for :3001 and the sign-in provider for :3010."""

    ROLES = (("8080", Upstream), ("3010", FakeService), ("3001", FakeService))

    def __init__(self):
        self.servers = {}
        for name, handler in self.ROLES:
            srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
            threading.Thread(target=srv.serve_forever, daemon=True).start()
            self.servers[name] = srv

    def ports_text(self):
        return ",".join(f"{name}={srv.server_address[1]}" for name, srv in self.servers.items())

    def close(self):
        for srv in self.servers.values():
            srv.shutdown()
            srv.server_close()


def click_button(wd, text):
    """Clicks the first enabled button whose text is exactly `text`; true when one was clicked."""
    return wd.js("""
        const b = [...document.querySelectorAll('button')].find(x => x.textContent.trim() === arguments[0] && !x.disabled);
        if (!b) return false;
        b.click();
        return true;
    """, text)


def connect_vs_code(env):
    """Signed in against the loopback fakes: VS Code is written from the page, then disconnected."""
    home = os.path.join(env.root, "signed-in-home")
    config = os.path.join(home, ".config")
    cdir = os.path.join(home, ".local", "share", "com.vantrel.desktop")
    vscode_user = os.path.join(config, "Code", "User")
    os.makedirs(cdir, mode=0o700)
    os.makedirs(vscode_user)
    tokens = os.path.join(cdir, "tokens.json")
    with open(os.open(tokens, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write(json.dumps(signed_in_tokens()))
    e = env.env_for_home(home)
    models_file = os.path.join(vscode_user, "chatLanguageModels.json")
    row = "document.querySelector('[data-tool=\"vs-code\"]')"
    wd_log = os.path.join(ARTEFACTS, "webdriver-signed-in.log")
    failed_before = len(FAILURES)
    wd = WebDriver(e, wd_log)
    try:
        wait_for(lambda: wd.js("return typeof window.__VANTREL_HOST__") == "object", 30)
        # The guided tour's welcome counts as answered, as after a first visit.
        wd.js('localStorage.setItem("vantrel.tour.seen", "1");')
        wd.navigate("vantrel-app://localhost/index.html")
        text = lambda: wd.js("const r = document.querySelector('#root'); return r ? r.innerText : ''")
        signed_in = wait_for(lambda: wd.js(f"return {row} !== null"), 30)
        check(signed_in, "the stored session opens the tool connection page", text()[:300])
        if not signed_in:
            return
        fetched = wait_for(lambda: ("GET", "/model-gateway/v1/access", "Bearer at-window") in FakeService.seen, 20)
        check(fetched,
              "the access document is fetched through the host with the stored token", repr(FakeService.seen)[:300])
        wd.js(f"{row}.click()")
        wrote = wait_for(lambda: click_button(wd, "写入 VS Code"), 20)
        check(wrote, "the VS Code form offers 写入 VS Code", text()[:400])
        connected = wait_for(lambda: "已接入" in (wd.js(f"return {row}.innerText") or ""), 20)
        row_text = wd.js(f"return {row}.innerText")
        check(connected and "分组 chat" in row_text, "the row shows the stored note: 已接入, 分组 chat", repr(row_text))
        check(os.path.exists(models_file) and oct(os.stat(models_file).st_mode & 0o777) == "0o600",
              "VS Code's chatLanguageModels.json is written 0600")
        groups = json.load(open(models_file)) if os.path.exists(models_file) else []
        ours = [g for g in groups if g.get("name") == "vantrel"]
        check(len(ours) == 1 and ours[0].get("vendor") == "customendpoint" and
              ours[0]["models"][0]["requestHeaders"] == {"Authorization": "Bearer sk-abcdefghijklmnop"},
              "the file holds the vantrel group with the key of group chat", repr(groups)[:400])
        got = wd.invoke("tessary_tool_statuses")
        vs = [s for s in got[1] if s.get("tool") == "vs-code"] if got[0] == "ok" else []
        check(len(vs) == 1 and json.loads(vs[0].get("note") or "{}").get("group") == "chat",
              "the stored note names the group", repr(vs))

        check(click_button(wd, "断开"), "the connected view offers 断开", text()[:400])
        wait_for(lambda: "回到它原来的配置" in text(), 10)
        check(wait_for(lambda: click_button(wd, "断开"), 10), "the confirmation offers 断开", text()[:400])
        gone = wait_for(lambda: "未接入" in (wd.js(f"return {row}.innerText") or ""), 20)
        check(gone, "the row shows 未接入 again", repr(wd.js(f"return {row}.innerText")))
        groups = json.load(open(models_file)) if os.path.exists(models_file) else None
        check(groups == [], "the vantrel group is gone from the file", repr(groups))
    finally:
        wd.quit()
        if len(FAILURES) > failed_before:
            print("requests the fakes saw:", repr(FakeService.seen)[:1000])
            print("standard error of the application and its driver:")
            print(open(wd_log, errors="replace").read()[-4000:])


def connect_claude_code(env):
    """Claude Code through the engine: the user's own settings.json before the first launch, an import
    through the real window's IPC, the status read back, and a disconnect that gives the user's
    settings back."""
    home = os.path.join(env.root, "claude-home")
    claude_dir = os.path.join(home, ".claude")
    os.makedirs(claude_dir)
    settings_path = os.path.join(claude_dir, "settings.json")
    users = {
        "env": {"ANTHROPIC_BASE_URL": "https://mine.example", "ANTHROPIC_AUTH_TOKEN": "mine-token",
                "MY_VAR": "kept"},
        "permissions": {"allow": ["Bash(git status)"]},
        "theme": "dark",
    }
    with open(settings_path, "w") as f:
        json.dump(users, f, indent=2)
    e = env.env_for_home(home)
    wd_log = os.path.join(ARTEFACTS, "webdriver-claude-code.log")
    failed_before = len(FAILURES)
    wd = WebDriver(e, wd_log)
    try:
        wait_for(lambda: wd.js("return typeof window.__VANTREL_HOST__") == "object", 30)
        plan = {"tool": "claude-code", "name": "vantrel", "baseUrl": "https://api.vantrel.example",
                "apiKey": "sk-window-claude", "models": ["main-model", "fast-model"], "model": "main-model",
                "fastModel": "fast-model", "note": "window plan"}
        got = wd.invoke("tessary_apply_import", {"plan": plan})
        check(got == ("ok", None), "tessary_apply_import writes Claude Code", repr(got))
        written = json.load(open(settings_path))
        env_now = written.get("env", {})
        check(env_now.get("ANTHROPIC_BASE_URL") == "https://api.vantrel.example" and
              env_now.get("ANTHROPIC_AUTH_TOKEN") == "sk-window-claude",
              "settings.json holds the plan's base URL and key", repr(written)[:400])
        check("main-model" in json.dumps(env_now) and "fast-model" in json.dumps(env_now),
              "settings.json holds the plan's line-up", repr(env_now)[:400])
        check(env_now.get("MY_VAR") == "kept" and written.get("permissions") == users["permissions"] and
              written.get("theme") == "dark", "every other key the user wrote is kept", repr(written)[:400])
        got = wd.invoke("tessary_tool_statuses")
        cc = [s for s in got[1] if s.get("tool") == "claude-code"] if got[0] == "ok" else []
        check(len(cc) == 1 and cc[0].get("state") == "connected" and cc[0].get("inUse") is True and
              cc[0].get("note") == "window plan", "claude-code reads connected, in use, with the note", repr(cc))

        got = wd.invoke("tessary_disconnect", {"tool": "claude-code"})
        check(got == ("ok", None), "tessary_disconnect takes Claude Code back", repr(got))
        after = json.load(open(settings_path))
        check(after == users, "settings.json is the user's own again", repr(after)[:400])
        got = wd.invoke("tessary_tool_statuses")
        cc = [s for s in got[1] if s.get("tool") == "claude-code"] if got[0] == "ok" else []
        check(len(cc) == 1 and cc[0].get("state") == "not_connected", "claude-code reads not_connected", repr(cc))
    finally:
        wd.quit()
        if len(FAILURES) > failed_before:
            print("standard error of the application and its driver:")
            print(open(wd_log, errors="replace").read()[-4000:])


def health_status(port):
    """The status of GET /health on the loopback port, or None when nothing answers."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=10) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code
    except OSError:
        return None


def gateway_port(home):
    """The port of the local proxy that Claude Desktop's gateway profile under `home` names, or None."""
    for root, _dirs, files in os.walk(home):
        for name in files:
            if not name.endswith(".json"):
                continue
            try:
                doc = json.load(open(os.path.join(root, name)))
            except (OSError, ValueError):
                continue
            url = doc.get("inferenceGatewayBaseUrl") if isinstance(doc, dict) else None
            m = re.match(r"http://127\.0\.0\.1:(\d+)/", url or "")
            if m:
                return int(m.group(1))
    return None


def connect_claude_desktop_local_route(env):
    """Claude Desktop with models it does not take natively: the import from the page takes it to
    the local route on 127.0.0.1 (/health answers on the port its profile names), a relaunch resumes
    the route, and a disconnect takes it back and closes the port."""
    home = os.path.join(env.root, "desktop-route-home")
    os.makedirs(home)
    e = env.env_for_home(home)
    wd_log = os.path.join(ARTEFACTS, "webdriver-claude-desktop.log")
    failed_before = len(FAILURES)
    port = None
    wd = WebDriver(e, wd_log)
    try:
        wait_for(lambda: wd.js("return typeof window.__VANTREL_HOST__") == "object", 30)
        plan = {"tool": "claude-desktop", "name": "vantrel", "baseUrl": "https://api.vantrel.example",
                "apiKey": "sk-window-desktop", "models": ["gpt-5", "claude-sonnet-4-5"], "model": "gpt-5",
                "note": "routed"}
        got = wd.invoke("tessary_apply_import", {"plan": plan})
        check(got == ("ok", None), "tessary_apply_import takes Claude Desktop to the local route", repr(got))
        port = gateway_port(home)
        check(port is not None, "Claude Desktop's gateway profile points at the local proxy", repr(port))
        if port is not None:
            check(health_status(port) == 200, "/health answers on the route's port", repr(health_status(port)))
        wd.quit()
        wd = None
        if port is not None:
            check(wait_for(lambda: health_status(port) is None, 30), "the port closes with the application")

        wd = WebDriver(e, wd_log + ".relaunch")
        wait_for(lambda: wd.js("return typeof window.__VANTREL_HOST__") == "object", 30)
        if port is not None:
            check(wait_for(lambda: health_status(port) == 200, 30), "a relaunch resumes the route on the same port")
        got = wd.invoke("tessary_disconnect", {"tool": "claude-desktop"})
        check(got == ("ok", None), "tessary_disconnect takes Claude Desktop off the route", repr(got))
        if port is not None:
            check(health_status(port) is None, "the route's port is closed after the disconnect",
                  repr(health_status(port)))
    finally:
        if wd is not None:
            wd.quit()
        if len(FAILURES) > failed_before:
            print("standard error of the application and its driver:")
            for path in (wd_log, wd_log + ".relaunch"):
                if os.path.exists(path):
                    print(open(path, errors="replace").read()[-4000:])


def tray_item(env, pid):
    """IconName, IconThemePath and Title (what hosts show as its tooltip) of the tray item that process
    `pid` exports; None when none is there."""
    def call(*args):
        return subprocess.run(["gdbus", "call", "--session"] + list(args), env=env, capture_output=True,
                              text=True).stdout
    names = re.findall(r"'(:[0-9.]+)'", call("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                                             "--method", "org.freedesktop.DBus.ListNames"))
    for name in names:
        owner = call("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                     "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
        if f"uint32 {pid}," not in owner:
            continue
        tree = subprocess.run(["gdbus", "introspect", "--session", "--dest", name, "--object-path", "/", "-r", "-p"],
                              env=env, capture_output=True, text=True).stdout
        for path in re.findall(r"^\s*node (/\S*)", tree, re.M):
            props = {}
            for prop in ("IconName", "IconThemePath", "Title"):
                out = call("--dest", name, "--object-path", path, "--method", "org.freedesktop.DBus.Properties.Get",
                           "org.kde.StatusNotifierItem", prop)
                m = re.match(r"\(<'(.*)'>,\)", out.strip())
                if m:
                    props[prop] = m.group(1)
            if len(props) == 3:
                return props
    return None


def dbus_menu_click(env, pid, label):
    """Clicks the tray menu item with this label through the indicator's exported menu."""
    def call(*args):
        return subprocess.run(["gdbus", "call", "--session"] + list(args), env=env, capture_output=True,
                              text=True).stdout
    names = re.findall(r"'(:[0-9.]+)'", call("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                                             "--method", "org.freedesktop.DBus.ListNames"))
    for name in names:
        owner = call("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                     "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
        if f"uint32 {pid}," not in owner:
            continue
        tree = subprocess.run(["gdbus", "introspect", "--session", "--dest", name, "--object-path", "/", "-r", "-p"],
                              env=env, capture_output=True, text=True).stdout
        for path in re.findall(r"^\s*node (/\S*)", tree, re.M):
            if not path.endswith("/Menu"):
                continue
            layout = call("--dest", name, "--object-path", path, "--method", "com.canonical.dbusmenu.GetLayout",
                          "0", "int32 -1", "@as []")
            m = re.search(r"\((\d+), \{[^}]*'label': <'" + re.escape(label) + "'>", layout)
            if not m:
                continue
            call("--dest", name, "--object-path", path, "--method", "com.canonical.dbusmenu.Event",
                 m.group(1), "'clicked'", "<''>", "uint32 0")
            return True
    return False


# --- the engine's tray as a tray host sees it: items registered with a watcher, their menus ---------
def gvariant_text(text):
    """Reads the text form gdbus prints (tuples, arrays, dictionaries, variants, strings, numbers,
    booleans, typed literals such as "uint32 5" or "@av []") into Python values."""
    pos = 0

    def skip():
        nonlocal pos
        while pos < len(text) and text[pos] in " \n\t,":
            pos += 1

    def value():
        nonlocal pos
        skip()
        c = text[pos]
        if c == "@":  # a type annotation before a value: "@av []"
            while text[pos] != " ":
                pos += 1
            return value()
        m = re.match(r"(byte|int16|uint16|int32|uint32|int64|uint64|handle|double|objectpath|signature) ", text[pos:])
        if m:
            pos += len(m.group(0))
            return value()
        if c in "([{":
            close = {"(": ")", "[": "]", "{": "}"}[c]
            pos += 1
            items, pairs = [], {}
            skip()
            while text[pos] != close:
                k = value()
                skip()
                if text[pos] == ":":
                    pos += 1
                    pairs[k] = value()
                else:
                    items.append(k)
                skip()
            pos += 1
            return pairs if c == "{" else tuple(items) if c == "(" else items
        if c == "<":
            pos += 1
            v = value()
            skip()
            pos += 1  # ">"
            return v
        if c in "'\"":
            pos += 1
            out = ""
            while text[pos] != c:
                if text[pos] == "\\":
                    pos += 1
                    esc = text[pos]
                    if esc == "u":
                        out += chr(int(text[pos + 1:pos + 5], 16))
                        pos += 4
                    else:
                        out += {"n": "\n", "t": "\t"}.get(esc, esc)
                else:
                    out += text[pos]
                pos += 1
            pos += 1
            return out
        word = re.match(r"true|false|-?[0-9.]+", text[pos:]).group(0)
        pos += len(word)
        if word in ("true", "false"):
            return word == "true"
        return float(word) if "." in word else int(word)

    return value()


def gdbus(env, *args):
    """The reply of one gdbus call on the test's bus, read into Python values; None on a failure."""
    r = subprocess.run(["gdbus", "call", "--session"] + list(args), env=env, capture_output=True, text=True)
    if r.returncode != 0 or not r.stdout.strip():
        return None
    return gvariant_text(r.stdout.strip())


def name_has_owner(env, name):
    got = gdbus(env, "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                "--method", "org.freedesktop.DBus.NameHasOwner", name)
    return bool(got and got[0])


def watched_items(env):
    """{Id: (bus name, object path)} of the items registered with the status-notifier watcher."""
    # This watcher names each item by its bus name alone in RegisteredStatusNotifierItems (two items of
    # one process look alike there); its RegisteredSNIEntries pairs each with its object path.
    got = gdbus(env, "--dest", "org.kde.StatusNotifierWatcher", "--object-path", "/StatusNotifierWatcher",
                "--method", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
                "RegisteredSNIEntries")
    items = {}
    for where in (got[0] if got else []):
        ident = gdbus(env, "--dest", where[0], "--object-path", where[1], "--method",
                      "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Id")
        if ident:
            items[ident[0]] = where
    return items


def menu_layout(env, where):
    """The exported menu of the item at `where` as nested dicts: label, enabled, checked, children."""
    menu = gdbus(env, "--dest", where[0], "--object-path", where[1], "--method",
                 "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu")
    if not menu:
        return None
    got = gdbus(env, "--dest", where[0], "--object-path", menu[0], "--method", "com.canonical.dbusmenu.GetLayout",
                "0", "int32 -1", "@as []")
    if not got:
        return None

    def node(n):
        _id, props, children = n
        return {"label": props.get("label", "").replace("__", "_"), "enabled": props.get("enabled", True),
                "checked": props.get("toggle-type") == "checkmark" and props.get("toggle-state") == 1,
                "separator": props.get("type") == "separator", "children": [node(c) for c in children]}
    return node(got[1])


def watcher(env_vars):
    """status-notifier-watcher on the test's bus, once it owns its name; (process, owned)."""
    proc = subprocess.Popen(["status-notifier-watcher"], env=env_vars, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    owned = wait_for(lambda: name_has_owner(env_vars, "org.kde.StatusNotifierWatcher"), 30)
    return proc, owned


def stop_watcher(proc, env_vars):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    wait_for(lambda: not name_has_owner(env_vars, "org.kde.StatusNotifierWatcher"), 10)


def engine_tray_with_watcher(env):
    """With a tray host's watcher on the bus and "nativeTrayMenu" on, the engine's "vevodaz" item
    registers beside the shell's "main"; its menu follows the tools: Claude Code connected from the
    page, Claude Desktop on its local route, and quit naming the routing service while it runs.
    With the key off, only "main" registers."""
    home = os.path.join(env.root, "engine-tray-home")
    os.makedirs(os.path.join(home, ".claude"))
    with open(os.path.join(home, ".claude", "settings.json"), "w") as f:
        f.write("{}\n")
    engine_dir = os.path.join(home, ".vantrel", "vevodaz")
    os.makedirs(engine_dir)
    with open(os.path.join(engine_dir, "settings.json"), "w") as f:
        json.dump({"nativeTrayMenu": True, "language": "en"}, f)
    e = env.env_for_home(home)
    wd_log = os.path.join(ARTEFACTS, "webdriver-engine-tray.log")
    failed_before = len(FAILURES)
    proc, owned = watcher(e)
    wd = None
    try:
        check(owned, "status-notifier-watcher owns its name on the test's bus")
        wd = WebDriver(e, wd_log)
        wait_for(lambda: wd.js("return typeof window.__VANTREL_HOST__") == "object", 30)
        items = wait_for(lambda: (lambda i: i if {"main", "vevodaz"} <= set(i) else None)(watched_items(e)), 30)
        check(items is not None, "the shell's \"main\" and the engine's \"vevodaz\" register with the watcher",
              repr(watched_items(e)))

        plan = {"tool": "claude-code", "name": "vantrel", "baseUrl": "https://api.vantrel.example",
                "apiKey": "sk-tray-claude", "models": ["main-model"], "model": "main-model"}
        got = wd.invoke("tessary_apply_import", {"plan": plan})
        check(got == ("ok", None), "Claude Code is connected from the page", repr(got))
        plan = {"tool": "claude-desktop", "name": "vantrel", "baseUrl": "https://api.vantrel.example",
                "apiKey": "sk-tray-desktop", "models": ["gpt-5", "claude-sonnet-4-5"], "model": "gpt-5"}
        got = wd.invoke("tessary_apply_import", {"plan": plan})
        check(got == ("ok", None), "Claude Desktop takes its local route", repr(got))

        def top():
            where = watched_items(e).get("vevodaz")
            return menu_layout(e, where) if where else None

        def routed(menu):
            if not menu:
                return False
            by_label = {c["label"]: c for c in menu["children"]}
            code = [c for c in menu["children"] if c["label"].startswith("Claude Code") and c["children"]]
            desk = [c for c in menu["children"] if c["label"].startswith("Claude Desktop")]
            return (code and any(r["label"] == "vantrel" and r["checked"] for r in code[0]["children"]) and
                    desk and "Routing" in desk[0]["label"].split(" · ") and
                    "Quit Vevodaz (stops the routing service)" in by_label)
        menu = wait_for(lambda: (lambda m: m if routed(m) else None)(top()), 60, 0.5)
        check(menu is not None, "the \"vevodaz\" menu shows Claude Code with vantrel checked, Claude Desktop "
              "routing, and quit naming the routing service", json.dumps(top(), ensure_ascii=False)[:3000])

        got = wd.invoke("tessary_disconnect", {"tool": "claude-desktop"})
        check(got == ("ok", None), "Claude Desktop is disconnected", repr(got))
        menu = wait_for(lambda: (lambda m: m if m and any(c["label"] == "Quit Vevodaz" for c in m["children"])
                                 else None)(top()), 60, 0.5)
        check(menu is not None, "after the disconnect the menu's last item is \"Quit Vevodaz\"",
              json.dumps(top(), ensure_ascii=False)[:3000])
        wd.quit()
        wd = None

        # The key off: only the shell's own item.
        with open(os.path.join(engine_dir, "settings.json"), "w") as f:
            json.dump({"nativeTrayMenu": False, "language": "en"}, f)
        wd = WebDriver(e, wd_log + ".off")
        wait_for(lambda: wd.js("return typeof window.__VANTREL_HOST__") == "object", 30)
        items = wait_for(lambda: (lambda i: i if "main" in i else None)(watched_items(e)), 30)
        # The process's own tree too: an item it made would be there before it registers.
        tree = subprocess.run(["gdbus", "introspect", "--session", "--dest", items["main"][0] if items else "",
                               "--object-path", "/org/ayatana/NotificationItem"], env=e, capture_output=True,
                              text=True).stdout
        nodes = re.findall(r"^\s+node (\S+)", tree, re.M)
        check(items is not None and set(items) == {"main"} and nodes == ["main"],
              "with \"nativeTrayMenu\" false only \"main\" registers", repr((watched_items(e), nodes)))
    finally:
        if wd is not None:
            wd.quit()
        stop_watcher(proc, e)
        if len(FAILURES) > failed_before:
            print("standard error of the application and its driver:")
            for path in (wd_log, wd_log + ".off"):
                if os.path.exists(path):
                    print(open(path, errors="replace").read()[-4000:])


def window_props(display, wid, *names):
    """{name: value as xprop prints it} of the X window's properties that are set."""
    out = subprocess.run(["xprop", "-display", display, "-id", hex(wid)] + list(names), capture_output=True,
                         text=True).stdout
    props = {}
    for line in out.splitlines():
        m = re.match(r"^(\w+)\([\w ]+\) = (.*)$", line)
        if m:
            props[m.group(1)] = m.group(2)
    return props


def close_without_tray_host(env):
    """With no StatusNotifierWatcher on the bus and no XEmbed tray manager on the screen nothing shows
    the tray icon: closing the window ends the application with status 0. A session bus that is missing
    counts the same."""
    x11 = X11(env.display)
    e = env.env()
    check(not name_has_owner(e, "org.kde.StatusNotifierWatcher"), "no tray host owns its name on the bus")
    no_bus = env.env(DBUS_SESSION_BUS_ADDRESS=f"unix:path={os.path.join(env.root, 'no-bus')}")
    for what, env_vars in (("without a tray host", e), ("without a session bus", no_bus)):
        before = set(x11.window_ids(env.display))
        app = start_app(env_vars, "no-host")
        try:
            shown = wait_for(lambda: app.poll() is None and
                             [w for w in x11.window_ids(env.display) if w not in before and x11.mapped(env.display, w)],
                             60, 0.2)
            check(bool(shown), f"{what} the window opens", app_report(app))
            if not shown:
                continue
            # The icon itself exists (its menu is on the bus) where there is a bus.
            if env_vars is e:
                check(wait_for(lambda: tray_item(e, app.pid), 60, 0.2) is not None,
                      f"{what} the tray icon is still built", app_report(app))
            x11.close(shown[0])
            code = end_app(app)
            check(code == 0, f"{what} closing the window ends the application with status 0",
                  f"{code}; standard error: {app_stderr(app)!r}")
        finally:
            if app.poll() is None:
                app.kill()
                app.wait()


def take_screenshot(wd, env):
    """The window as the page shows it, else the whole X screen, into the run's artefacts."""
    shot = os.path.join(ARTEFACTS, "window.png")
    try:
        png = base64.b64decode(wd.s("GET", "/screenshot"))
        with open(shot, "wb") as f:
            f.write(png)
    except Exception:
        r = subprocess.run(["convert", "x:root", shot], env={**os.environ, "DISPLAY": env.display},
                           capture_output=True)
        if r.returncode != 0:
            print("no screenshot taken (it is a picture for people, not a check)")
            return
    print(f"screenshot: {shot}")


def quit_from_tray(app, env_vars, timeout=60):
    """Clicks 退出 in the tray of `app` once it is there; (clicked, exit status, standard error)."""
    state = wait_for(lambda: "ended" if app.poll() is not None else
                     ("clicked" if dbus_menu_click(env_vars, app.pid, "退出") else None), timeout, 0.2)
    clicked = state == "clicked"
    code = end_app(app)
    return clicked, code, app_stderr(app)


def one_instance(env):
    """Five launches at once: one instance, the others hand their deep links over and end with 0."""
    e = env.env()
    x11 = X11(env.display)
    links = [f"vantrel://auth/callback?code=c{i}&state=s{i}" for i in range(5)]
    procs = [start_app(e, "instance", link) for link in links]
    wait_for(lambda: sum(p.poll() is not None for p in procs) >= 4, 60)
    running = [p for p in procs if p.poll() is None]
    handed = [p for p in procs if p.poll() == 0]
    check(len(running) == 1 and len(handed) == 4, "five launches at once: one runs, four hand over with status 0",
          repr([p.poll() for p in procs]))
    if len(running) == 1:
        primary = running[0]
        check(app_pids(env.run) == {primary.pid}, "and only that one process runs", repr(app_pids(env.run)))
        shown = wait_for(lambda: [w for w in x11.window_ids(env.display) if x11.mapped(env.display, w)], 30)
        check(shown and len(shown) == 1, "with one window", repr(shown))
        clicked, code, err = quit_from_tray(primary, e)
        check(clicked and code == 0, "the instance quits from the tray", f"{code} {err[-500:]}")
    for p in procs:
        if p.poll() is None:
            p.kill()
            p.wait()


def unreachable_instance(env):
    """A running instance holds the lock but does not answer: a new launch ends with status 1 and a line
    on standard error, and touches nothing of the application's."""
    run = os.path.join(env.root, "run-held")
    home = os.path.join(env.root, "untouched-home")
    os.makedirs(run, mode=0o700)
    os.makedirs(home)
    with open(os.path.join(run, "vantrel-desktop.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        r = subprocess.run([EXE, "vantrel://auth/callback?code=x"], env=env.env_for_home(home, XDG_RUNTIME_DIR=run),
                           capture_output=True, text=True, timeout=60)
    check(r.returncode == 1 and "vantrel is already running but did not take this launch" in r.stderr,
          "a launch that cannot reach the running instance ends with status 1 and says why",
          f"{r.returncode} {r.stderr[-500:]}")
    left = [os.path.relpath(os.path.join(d, f), home) for d, _, fs in os.walk(home) for f in fs]
    check(left == [] and os.listdir(run) == ["vantrel-desktop.lock"],
          "it opened no database and wrote nothing", repr((left, os.listdir(run))))


def starts_without_tray_host(env, starts=20):
    """With no StatusNotifierWatcher on the session bus the tray falls back to a status icon: twenty
    starts, each up to its tray menu and quit from it, none crashes."""
    e = env.env()
    owner = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                            "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner",
                            "org.kde.StatusNotifierWatcher"], env=e, capture_output=True, text=True).stdout
    check(owner.strip() == "(false,)", "no tray host owns its name on the bus", owner)
    failed = []
    began = time.monotonic()
    for i in range(starts):
        app = start_app(e, "start")
        clicked, code, err = quit_from_tray(app, e)
        if not (clicked and code == 0):
            failed.append((i, code, err[-800:]))
    check(not failed, f"{starts} starts without a tray host: each reaches its tray and quits with status 0",
          repr(failed)[:3000])
    print(f"({starts} starts took {time.monotonic() - began:.0f} s)", flush=True)


class FakeWatcher:
    """The test's own StatusNotifierWatcher on a bus (desktop/testing/fake_notifier_watcher.cc, named by
    VANTREL_FAKE_NOTIFIER_WATCHER): it takes its bus name at once and exports its object only when told,
    as a host's watcher that takes its name first does. Its events (one line each) are kept in order."""

    def __init__(self, env_vars):
        self.events = []
        self.cond = threading.Condition()
        self.proc = subprocess.Popen([os.environ["VANTREL_FAKE_NOTIFIER_WATCHER"]], env=env_vars,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.events.append(line.strip())
                self.cond.notify_all()
        with self.cond:
            self.events.append("ended")
            self.cond.notify_all()

    def mark(self):
        with self.cond:
            return len(self.events)

    def wait(self, pred, since=0, timeout=60):
        """The first event from index `since` on that `pred` accepts, as soon as it comes; None when none
        came within `timeout` or the watcher ended."""
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for event in self.events[since:]:
                    if pred(event):
                        return event
                left = end - time.monotonic()
                if left <= 0 or "ended" in self.events:
                    return None
                self.cond.wait(left)

    def export(self):
        self.proc.stdin.write("export\n")
        self.proc.stdin.flush()

    def stop(self, env_vars):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        wait_for(lambda: not name_has_owner(env_vars, "org.kde.StatusNotifierWatcher"), 10)


def registered_items(env_vars):
    """The watcher's RegisteredStatusNotifierItems; None when it does not answer."""
    got = gdbus(env_vars, "--dest", "org.kde.StatusNotifierWatcher", "--object-path", "/StatusNotifierWatcher",
                "--method", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
                "RegisteredStatusNotifierItems")
    return got[0] if got else None


def late_tray_host(env):
    """A tray host's watcher that owns its name before it exports its object: the tray item's first
    registration fails. Until the item is registered, closing the window ends the application; once the
    object is there the item registers again by itself, and closing the window hides it to the tray."""
    e = env.env()
    x11 = X11(env.display)
    fake_path = os.environ.get("VANTREL_FAKE_NOTIFIER_WATCHER", "")
    check(os.access(fake_path, os.X_OK), "the fake watcher is built (VANTREL_FAKE_NOTIFIER_WATCHER)", repr(fake_path))
    if not os.access(fake_path, os.X_OK):
        return
    check(not name_has_owner(e, "org.kde.StatusNotifierWatcher"), "no other watcher is on the bus")
    fake = FakeWatcher(e)
    item_path = "/org/ayatana/NotificationItem/main"
    failed_call = lambda ev: ev.startswith("call ") and item_path in ev and ev.endswith(" unexported")

    def new_window(before, app):
        return wait_for(lambda: "ended" if app.poll() is not None else
                        [w for w in x11.window_ids(env.display) if w not in before and x11.mapped(env.display, w)],
                        60, 0.2)
    try:
        check(fake.wait(lambda ev: ev == "owned", timeout=30) is not None, "the late watcher owns its name",
              repr(fake.events))

        # Its name owned, its object not exported: the item's registration fails.
        since = fake.mark()
        before = set(x11.window_ids(env.display))
        app = start_app(e, "late-host-before")
        try:
            called = fake.wait(failed_call, since)
            check(called is not None, "the tray item tries to register with the watcher before its object is there",
                  f"{fake.events[since:]!r}; the application: {app_report(app)}")
            shown = new_window(before, app)
            check(isinstance(shown, list) and bool(shown), "the window opens", app_report(app))
            if isinstance(shown, list) and shown:
                x11.close(shown[0])
                code = end_app(app)
                check(code == 0, "while the item is not registered, closing the window ends the application "
                      "with status 0", f"{code}; standard error: {app_stderr(app)!r}")
        finally:
            if app.poll() is None:
                app.kill()
                app.wait()

        # A fresh start whose first registration fails, then the object appears.
        since = fake.mark()
        before = set(x11.window_ids(env.display))
        app = start_app(e, "late-host-after")
        try:
            called = fake.wait(failed_call, since)
            check(called is not None, "a second start's first registration fails as well",
                  f"{fake.events[since:]!r}; the application: {app_report(app)}")
            shown = new_window(before, app)
            check(isinstance(shown, list) and bool(shown), "its window opens", app_report(app))
            fake.export()
            check(fake.wait(lambda ev: ev == "exported", since) is not None, "the watcher exports its object",
                  repr(fake.events[since:]))
            registered = fake.wait(lambda ev: ev.startswith("registered ") and ev.endswith(item_path), since)
            check(registered is not None, "the tray item registers again by itself once the object is there",
                  f"{fake.events[since:]!r}; the application: {app_report(app)}")
            items = registered_items(e)
            check(registered is not None and items is not None and registered.split(" ", 1)[1] in items,
                  "and is listed in RegisteredStatusNotifierItems", repr(items))
            # A round trip through the application's main loop: the answer to its registration, which
            # reached it before this call, has been handled when this call is answered.
            check(tray_item(e, app.pid) is not None, "the item answers the host", app_report(app))
            if registered and isinstance(shown, list) and shown:
                x11.close(shown[0])
                check(wait_for(lambda: not x11.mapped(env.display, shown[0]), 30), "closing hides the window",
                      app_report(app))
                check(app.poll() is None and tray_item(e, app.pid) is not None,
                      "and the application keeps running in the tray", app_report(app))
            if app.poll() is None:
                clicked, code, err = quit_from_tray(app, e)
                check(clicked and code == 0, "it quits from the tray with status 0", f"{code}; standard error: {err!r}")
        finally:
            if app.poll() is None:
                app.kill()
                app.wait()
    finally:
        fake.stop(e)


def the_window(env):
    """The page in the real window: its scheme and bridge, credentials, tool access, the access list,
    HTTP through the host, navigation, a deep link from a second launch, close to tray, quit from it."""
    wd = None
    try:
        e = env.env()
        # Without a display the program says so and fails.
        nodisp = {k: v for k, v in e.items() if k != "DISPLAY"}
        r = subprocess.run([EXE], env=nodisp, capture_output=True, text=True, timeout=60)
        check(r.returncode != 0 and "display" in r.stderr, "no display: a message and a failing status",
              f"{r.returncode} {r.stderr[-300:]}")

        wd_log = os.path.join(ARTEFACTS, "webdriver.log")
        wd = WebDriver(e, wd_log)
        wait_for(lambda: wd.js("return document.readyState") == "complete" and
                 wd.js("return location.href").startswith("vantrel-app://localhost/"), 30)
        href = wd.js("return location.href")
        check(href == "vantrel-app://localhost/index.html", "the page loads from our scheme", href)
        wait_for(lambda: wd.js("return document.title") == "vantrel", 20)
        check(wd.js("return typeof window.__VANTREL_HOST__") == "object", "the host flag is present")
        check(wd.js("return document.querySelector('#root') !== null"), "the page has its root element")
        # The embedded front end really runs: a fresh home shows the login screen's invitation.
        login = wait_for(lambda: wd.js("""
            const view = document.querySelector('#root .login-view[data-view="invitation"]');
            if (!view || view.getBoundingClientRect().height === 0) return null;
            const b = [...view.querySelectorAll('button')].find(x => x.textContent.trim() === '登录');
            return b && !b.disabled && b.getBoundingClientRect().width > 0 ? view.innerText : null;
        """), 20)
        check(bool(login) and "把 vantrel 接进" in login, "the login screen shows with its 登录 button",
              repr(wd.js("return document.querySelector('#root').innerText"))[:300])

        # The content security policy refuses an inline script.
        # An inline script runs as it is inserted; a refused one is reported by a violation event.
        ran = wd.s("POST", "/execute/async", {"script": """
            const done = arguments[0];
            window.__inlineRan = false;
            document.addEventListener('securitypolicyviolation',
                                      e => done([window.__inlineRan, e.effectiveDirective]), {once: true});
            const s = document.createElement('script');
            s.textContent = 'window.__inlineRan = true;';
            document.head.appendChild(s);
            if (window.__inlineRan) done([true, null]);
        """, "args": []})
        check(isinstance(ran, list) and ran[0] is False and str(ran[1]).startswith("script-src"),
              "an inline script is refused", repr(ran))

        # --- credentials ---
        cdir = env.cred_dir()
        check(wd.invoke("credential_read", {"name": "tokens"}) == ("ok", None), "reading an absent credential is null")
        check(not os.path.exists(cdir), "reading creates no directory")
        check(wd.invoke("credential_store_available") == ("ok", True), "the store is available")
        check(oct(os.stat(cdir).st_mode & 0o777) == "0o700", "the credential directory is private")
        check(wd.invoke("credential_write", {"name": "tokens", "secret": "{\"t\":1}"}) == ("ok", None), "write")
        check(oct(os.stat(os.path.join(cdir, "tokens.json")).st_mode & 0o777) == "0o600", "the file is 0600")
        check(wd.invoke("credential_read", {"name": "tokens"}) == ("ok", "{\"t\":1}"), "read back")
        cases = [
            ("credential_read", {"name": "a" * 33}, ("err", "CREDENTIAL_NAME_INVALID")),
            ("credential_read", {"name": "Tokens"}, ("err", "CREDENTIAL_NAME_INVALID")),
            ("credential_write", {"name": "ok", "secret": ""}, ("err", "CREDENTIAL_EMPTY_SECRET")),
            ("credential_delete", {"name": "_x"}, ("err", "CREDENTIAL_NAME_INVALID")),
            ("credential_read", {}, ("err", "invalid args `name` for command `credential_read`: "
                                            "command credential_read missing required key name")),
            ("credential_write", {"name": "x", "secret": 5},
             ("err", "invalid args `secret` for command `credential_write`: invalid type: integer `5`, "
                     "expected a string")),
            ("Credential_Read", {"name": "x"}, ("err", "Command Credential_Read not found")),
            ("no_such_command", None, ("err", "Command no_such_command not found")),
        ]
        for cmd, args, want in cases:
            got = wd.invoke(cmd, args)
            check(got == want, f"{cmd} {json.dumps(args)} -> {want[1]}", repr(got))
        # Links, directories, modes and bytes on disk.
        with open(os.path.join(cdir, "target.json"), "w") as f:
            f.write("target")
        os.symlink(os.path.join(cdir, "target.json"), os.path.join(cdir, "pending.json"))
        check(wd.invoke("credential_read", {"name": "pending"}) == ("err", "CREDENTIAL_READ_FAILED"),
              "a symbolic link is not read")
        check(wd.invoke("credential_delete", {"name": "pending"}) == ("ok", None) and
              os.path.exists(os.path.join(cdir, "target.json")), "deleting removes the link, not its target")
        os.mkdir(os.path.join(cdir, "dir.json"))
        check(wd.invoke("credential_read", {"name": "dir"}) == ("err", "CREDENTIAL_READ_FAILED"), "a directory is not read")
        check(wd.invoke("credential_delete", {"name": "dir"}) == ("err", "CREDENTIAL_DELETE_FAILED"),
              "a directory is not deleted")
        with open(os.path.join(cdir, "wide.json"), "w") as f:
            f.write("w\r\n\n")
        os.chmod(os.path.join(cdir, "wide.json"), 0o644)
        check(wd.invoke("credential_read", {"name": "wide"}) == ("ok", "w"), "trailing CR/LF removed")
        check(oct(os.stat(os.path.join(cdir, "wide.json")).st_mode & 0o777) == "0o600", "a 0644 file becomes 0600")
        with open(os.path.join(cdir, "bad.json"), "wb") as f:
            f.write(b"\xff\xfe")
        check(wd.invoke("credential_read", {"name": "bad"}) == ("err", "CREDENTIAL_READ_FAILED"), "invalid UTF-8")
        with open(os.path.join(cdir, "access-token"), "w") as f:
            f.write("old")
        wd.invoke("credential_delete", {"name": "tokens"})
        check(not os.path.exists(os.path.join(cdir, "access-token")), "deleting tokens removes access-token")

        # --- tool access ---
        got = wd.invoke("tessary_tool_statuses")
        tools = [s.get("tool") for s in got[1]] if got[0] == "ok" and isinstance(got[1], list) else got
        want_tools = ["claude-code", "claude-desktop", "codex", "gemini", "grok-build", "open-code", "open-claw",
                      "hermes", "deepseek", "pi", "oh-my-pi", "minimax-code", "kimi-code", "copilot-cli",
                      "work-buddy", "cursor-byok", "vs-code"]
        check(tools == want_tools, "seventeen statuses in tool order", repr(got)[:400])
        keys = wd.s("POST", "/execute/async", {"script": """
            const done = arguments[0];
            window.__VANTREL_HOST__.invoke("tessary_tool_statuses")
              .then(v => done(v.map(s => Object.keys(s).join(","))), e => done(String(e)));
        """, "args": []})
        check(isinstance(keys, list) and len(keys) == 17 and
              all(k == "tool,installed,state,inUse,note,error" for k in keys), "status keys in their order",
              repr(keys)[:300])
        got = wd.invoke("tessary_apply_import", {"plan": None})
        check(got[0] == "err" and isinstance(got[1], dict) and got[1].get("code") == "invalid_plan" and
              list(got[1].keys()) == ["code", "message"], "a null plan reaches the layer: invalid_plan", repr(got))
        got = wd.invoke("tessary_disconnect", {"tool": "Claude-Code"})
        check(got[0] == "err" and isinstance(got[1], dict) and got[1].get("code") == "invalid_plan",
              "an unknown tool name: invalid_plan", repr(got))
        got = wd.invoke("tessary_disconnect", {"tool": 5})
        check(got == ("err", "invalid args `tool` for command `tessary_disconnect`: invalid type: integer `5`, "
                             "expected a string"), "a number as tool is refused before any worker", repr(got))
        got = wd.invoke("tessary_apply_import", {})
        check(got == ("err", "invalid args `plan` for command `tessary_apply_import`: command tessary_apply_import "
                             "missing required key plan"), "a missing plan", repr(got))

        # --- the access list ---
        for cmd, want in (("plugin:app|name", "vantrel"), ("plugin:app|version", "0.8.1")):
            got = wd.invoke(cmd)
            check(got == ("ok", want), f"{cmd} answers {want}", repr(got))
        for cmd in ("plugin:window|show", "plugin:webview|create_webview", "plugin:app|exit",
                    "plugin:deep-link|register", "plugin:opener|open_path"):
            got = wd.invoke(cmd, {})
            check(got == ("err", f"Command {cmd} not allowed by ACL"), f"{cmd} is refused", repr(got))
        got = wd.invoke("plugin:http|fetch", {"clientConfig": {"method": "GET", "url": "http://localhost:8080/",
                                                               "headers": []}})
        check(got == ("err", "url not allowed on the configured scope: http://localhost:8080/"),
              "http to localhost is refused", repr(got))
        got = wd.invoke("plugin:opener|open_url", {"url": "file:///etc/passwd"})
        check(got == ("err", "url not allowed on the configured scope: file:///etc/passwd"), "opener: file: refused",
              repr(got))
        got = wd.invoke("plugin:opener|open_url", {"url": "https://example.com/", "with": "sh"})
        check(got[0] == "err" and "sh" in str(got[1]), "opener: another program is refused", repr(got))
        odd = "https://example.com/p?q=1;$(touch%20x)&r='s'"
        got = wd.invoke("plugin:opener|open_url", {"url": odd})
        check(got == ("ok", None), "opener: an https URL is opened", repr(got))
        wait_for(lambda: os.path.exists(env.opened), 10)
        opened = open(env.opened).read() if os.path.exists(env.opened) else ""
        check(opened == odd + "\n", "the URL reaches the opener as one argument", repr(opened))

        # --- HTTP through the host, to the fakes behind the allow list's loopback addresses ---
        base = "http://127.0.0.1:8080"
        got = wd.s("POST", "/execute/async", {"script": """
            const done = arguments[arguments.length - 1];
            const url = arguments[0];
            const h = window.__VANTREL_HOST__;
            let head = null, bytes = [];
            const read = () => h.invoke("plugin:http|fetch_read_body", {rid: head.rid}).then(c => {
              if (c[c.length - 1] === 1) return null;
              bytes = bytes.concat(c.slice(0, -1));
              return read();
            });
            h.invoke("plugin:http|fetch", {clientConfig: {method: "GET", url: url,
                                           headers: [["accept", "application/json"]], data: null}})
              .then(rid => h.invoke("plugin:http|fetch_send", {rid: rid}))
              .then(a => { head = a; return read(); })
              .then(() => done(JSON.stringify([head.status, head.url, String.fromCharCode.apply(null, bytes)])),
                    e => done(JSON.stringify(["err", e])));
        """, "args": [base + "/hello"]})
        got = json.loads(got)
        check(got == [200, base + "/hello", '{"hi":1}'], "http through the host", repr(got))
        got = wd.s("POST", "/execute/async", {"script": """
            const done = arguments[arguments.length - 1];
            const h = window.__VANTREL_HOST__;
            h.invoke("plugin:http|fetch", {clientConfig: {method: "GET", url: arguments[0], headers: []}})
              .then(rid => h.invoke("plugin:http|fetch_send", {rid}))
              .then(v => done(["ok", v]), e => done(["err", e]));
        """, "args": [base + "/away"]})
        check(got == ["err", "url not allowed on the configured scope: http://127.0.0.1:9/stolen"],
              "a redirect outside the allow list is not followed", repr(got))

        # --- the window stays on our page ---
        our_page = "vantrel-app://localhost/index.html"
        remote = base + "/page.html"
        opened_at_start = len(open(env.opened).read().splitlines()) if os.path.exists(env.opened) else 0

        def opened_since():
            lines = open(env.opened).read().splitlines() if os.path.exists(env.opened) else []
            return lines[opened_at_start:]

        def leave_by(how, url):
            """One navigation at a time: each is awaited at the opener before the next starts."""
            want = opened_since() + [url]
            if how == "location":
                wd.js("location.href = arguments[0];", url)
            elif how == "link":
                wd.js("""
                    const a = document.createElement('a');
                    a.href = arguments[0];
                    a.textContent = 'plain link';
                    document.body.appendChild(a);
                    a.click();
                    a.remove();
                """, url)
            else:
                # The driver waits for a load that never comes; a short page-load limit ends the wait.
                wd.s("POST", "/timeouts", {"pageLoad": 10000})
                try:
                    wd.navigate(url)
                except RuntimeError:
                    pass  # the driver may report the cancelled load; what counts is where the window is
                wd.s("POST", "/timeouts", {"pageLoad": 300000})
            check(wait_for(lambda: opened_since() == want, 20), f"a navigation by {how} goes to the opener",
                  repr(opened_since()))
            check(wd.js("return location.href") == our_page and
                  wd.js("return typeof window.__VANTREL_HOST__") == "object",
                  f"after a navigation by {how} the window still shows our page", repr(wd.js("return location.href")))

        for how in ("location", "link", "driver"):
            leave_by(how, f"{remote}?by={how}")
        # A file: address is refused and opened nowhere. The navigation is started, a round trip through
        # the bridge lets its decision pass, and one more navigation proves the window never left.
        wd.js("location.href = arguments[0];", "file:///etc/passwd")
        wd.s("POST", "/execute/async", {"script": """
            const done = arguments[arguments.length - 1];
            setTimeout(() => window.__VANTREL_HOST__.invoke("plugin:app|version").then(done, done), 0);
        """, "args": []})
        leave_by("location", f"{remote}?after=file")
        check(not any("/etc/passwd" in line for line in opened_since()), "a file: navigation is not opened",
              repr(opened_since()))
        check(not any(p.startswith("/page.html") for p in Upstream.seen), "the remote page was never requested",
              repr(Upstream.seen))
        # A sub-frame gets no bridge; what it posts to the message handler itself is refused.
        got = wd.s("POST", "/execute/async", {"script": """
            const done = arguments[arguments.length - 1];
            const f = document.createElement('iframe');
            document.body.appendChild(f);
            const w = f.contentWindow;
            const ch = w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.vantrel;
            const host = typeof w.__VANTREL_HOST__;
            if (!ch) { done(["no channel", host]); return; }
            ch.postMessage(JSON.stringify({token: "", cmd: "credential_read", args: {name: "tokens"}}))
              .then(v => done([v, host]), e => done([String(e), host]))
              .finally(() => f.remove());
        """, "args": []})
        check(isinstance(got, list) and got[1] == "undefined" and
              (got[0] == "no channel" or "Command credential_read not allowed by ACL" in str(got[0])),
              "a sub-frame has no bridge and is refused", repr(got))

        # An unknown path is answered with the page.
        wd.navigate("vantrel-app://localhost/settings")
        wait_for(lambda: wd.js("return document.readyState") == "complete", 20)
        check(wd.js("return document.title") == "vantrel" and
              wd.js("return typeof window.__VANTREL_HOST__") == "object", "an unknown path serves the page")

        size = wd.s("GET", "/window/rect")
        check(size["width"] >= 1100 and size["height"] >= 760, "the window opens at 1100 x 760", repr(size))
        take_screenshot(wd, env)

        # --- a second launch hands over its deep link ---
        wd.s("POST", "/execute/async", {"script": """
            const done = arguments[0];
            window.__links = [];
            window.__VANTREL_HOST__.listen("deep-link://new-url", p => window.__links.push(p)).then(() => done(1));
        """, "args": []})
        link = "vantrel://auth/callback?code=abc&state=xyz"
        t0 = time.time()
        second = subprocess.run([EXE, link], env=e, capture_output=True, text=True, timeout=60)
        check(second.returncode == 0, "a second launch ends with status 0", second.stderr[-300:])
        got = wait_for(lambda: wd.js("return window.__links"), 10)
        check(got == [[link]], "the deep link reaches the page as deep-link://new-url", repr(got))
        check(wd.invoke("plugin:deep-link|get_current") == ("ok", [link]), "get_current answers it")

        # --- close to tray once a tray host appears, reopen by a second launch with its startup id ---
        x11 = X11(env.display)
        wins = [w for w in x11.window_ids(env.display) if x11.mapped(env.display, w)]
        check(len(wins) >= 1, "the main window is on screen", repr(wins))
        host, owned = watcher(e)
        try:
            check(owned, "a tray host's status-notifier-watcher appears on the bus after the start")
            registered = wait_for(lambda: "main" in watched_items(e), 30)
            check(registered, "the tray icon registers with it", repr(watched_items(e)))
            if wins:
                x11.close(wins[0])
                check(wait_for(lambda: not x11.mapped(env.display, wins[0]), 10), "closing hides the window")
                check(wd.js("return 1") == 1, "the application keeps running")
                token = "vantrel-window-test/reopen-1_TIME4242"
                again = subprocess.run([EXE], env={**e, "DESKTOP_STARTUP_ID": token}, capture_output=True,
                                       text=True, timeout=60)
                check(again.returncode == 0, "the relaunch hands over and ends with status 0", again.stderr[-300:])
                check(wait_for(lambda: x11.mapped(env.display, wins[0]), 10), "a second launch shows it again")
                props = window_props(env.display, wins[0], "_NET_STARTUP_ID", "_NET_WM_USER_TIME")
                check(props == {"_NET_STARTUP_ID": f'"{token}"', "_NET_WM_USER_TIME": "4242"},
                      "the window is presented with the relaunch's startup id and its time", repr(props))
        finally:
            stop_watcher(host, e)
        wd.quit()
        wd = None

        # --- quit from the tray: status 0 ---
        check(not lock_holders(env.run), "the driver's instance has ended before the next start",
              repr(lock_holders(env.run)))
        app = start_app(e, "quit-from-tray")
        # The tray takes its icon by name from the icon theme, never from a folder of its own (with one,
        # the indicator's fallback for a session without a tray host reads past GTK's search path).
        item = wait_for(lambda: "ended" if app.poll() is not None else tray_item(e, app.pid), 60, 0.2)
        check(isinstance(item, dict), "the freshly started application shows its tray item", app_report(app))
        item = item if isinstance(item, dict) else {}
        icon = os.path.join(e["XDG_DATA_HOME"], "icons", "hicolor", "32x32", "apps", "vantrel-tray.png")
        check(item.get("IconName") == "vantrel-tray" and item.get("IconThemePath") == "" and os.path.isfile(icon),
              "the tray icon is the installed vantrel-tray, named without an icon folder", repr(item))
        check(item.get("Title") == "vantrel", "the tray icon's tooltip is vantrel", repr(item))
        clicked, code, err = quit_from_tray(app, e)
        check(clicked, "the tray menu offers 退出", app_report(app))
        check(code == 0, "quit from the tray ends with status 0", f"{code}; standard error: {err!r}")
    finally:
        if wd:
            wd.quit()


def engine_unavailable(env):
    """The engine cannot open: the port is unavailable, the window still opens."""
    wd = None
    try:
        engine_home = os.path.join(env.root, "broken-home")
        os.makedirs(engine_home)
        with open(os.path.join(engine_home, ".vantrel"), "w") as f:
            f.write("a file where the product directory should be")
        e2 = env.env(VEVODAZ_TEST_HOME=engine_home)
        wd = WebDriver(e2, os.path.join(ARTEFACTS, "webdriver-broken-home.log"))
        wait_for(lambda: wd.js("return typeof window.__VANTREL_HOST__") == "object", 30)
        unavailable = {"code": "tool_config_failed", "message": "tool config port is unavailable"}
        for cmd, args in (("tessary_tool_statuses", None), ("tessary_apply_import", {"plan": {}}),
                          ("tessary_disconnect", {"tool": "vs-code"})):
            got = wd.invoke(cmd, args)
            check(got == ("err", unavailable), f"{cmd}: tool config port is unavailable", repr(got))
        wd.quit()
        wd = None
        log = open(os.path.join(ARTEFACTS, "webdriver-broken-home.log"), errors="replace").read()
        check("tessary: tool config port is unavailable: " in log, "standard error names the failure", log[-500:])
        check('tessary: the local route did not come back: {"code":"tool_config_failed",'
              '"message":"tool config port is unavailable"}' in log, "and the resume line follows", log[-500:])
    finally:
        if wd:
            wd.quit()


GROUPS = {
    "window": [the_window, close_without_tray_host, one_instance, unreachable_instance, engine_unavailable],
    "starts": [starts_without_tray_host, late_tray_host],
    # Signed in against the loopback fakes: VS Code, Claude Code from a home the user configured
    # first, Claude Desktop's local route, then the engine's tray beside the shell's.
    "engine": [connect_vs_code, connect_claude_code, connect_claude_desktop_local_route, engine_tray_with_watcher],
}


def main():
    if os.environ.get("VANTREL_WEB_LOOPBACK_FAKES") != "1":
        print("FAIL the window test needs the front end and shell built against its loopback fakes: "
              "configure with -DVANTREL_WEB_LOOPBACK_FAKES=ON (the dev preset does)", flush=True)
        sys.exit(1)
    groups = sys.argv[2:] or list(GROUPS)
    unknown = [g for g in groups if g not in GROUPS]
    if unknown:
        print(f"FAIL unknown group {', '.join(unknown)}: the groups are {', '.join(GROUPS)}", flush=True)
        sys.exit(1)
    print(f"artefacts: {ARTEFACTS}", flush=True)
    env = Environment()
    print(f"display {env.display}, bus {env.bus_address}, home {env.home}, runtime {env.run}", flush=True)
    try:
        for group in groups:
            for section in GROUPS[group]:
                try:
                    section(env)
                except Exception:
                    check(False, f"{section.__name__} runs to its end", traceback.format_exc()[-3000:])
    finally:
        env.close()
    if FAILURES:
        print(f"{len(FAILURES)} check(s) failed")
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()
