"""Drives the real application under Xvfb + openbox through WebKitWebDriver.

Each XSession starts its own Xvfb on a display number not used before in this run (see
display_numbers), so tests run side by side and a client left by a finished test finds no server at its
number later. It listens on the abstract socket only (-nolisten unix): runs in other network namespaces
pick the same numbers, and a client whose own server is gone must not reach ours through the shared
/tmp/.X11-unix path. ZuvoApp starts the application through the driver with ZUVO_AUTOMATION=1 and a
private home, data and runtime folder, and reaches the pages through window.__ZUVO__.
"""

import json
import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))

OPENBOX_RC = """<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <margins><top>{top}</top><bottom>{bottom}</bottom><left>{left}</left><right>{right}</right></margins>
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy></placement>
</openbox_config>
"""


# Generous: CI runs these side by side with everything else on a loaded machine. Waits poll
# conditions; nothing here sleeps for a fixed time and hopes.
def wait_until(predicate, timeout=30.0, interval=0.02, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(interval)


def read_lines_until(proc, done, timeout):
    """Reads the lines of `proc`'s stdout (a binary pipe) until `done(lines)` holds; answers the lines
    read. Raises TimeoutError when `timeout` seconds pass first, RuntimeError when the output ends.

    Reads the descriptor itself: a buffered readline after select() can hold a line that has already
    arrived while select() waits for more, which a program that goes quiet never sends."""
    deadline = time.monotonic() + timeout
    lines, pending = [], b""
    fd = proc.stdout.fileno()
    while not done(lines):
        left = deadline - time.monotonic()
        ready, _, _ = select.select([fd], [], [], max(0.0, left))
        if not ready:
            raise TimeoutError(f"timed out after {timeout} s; last lines: {lines[-5:]}")
        chunk = os.read(fd, 65536)
        if not chunk:
            raise RuntimeError(f"the output ended; last lines: {lines[-5:]}")
        *complete, pending = (pending + chunk).split(b"\n")
        lines.extend(line.decode(errors="replace") for line in complete)
    return lines


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def binary_dir():
    return os.environ.get("ZUVO_TEST_BINARY_DIR") or os.environ.get("ZUVO_BINARY_DIR") or os.path.join(
        HERE, "..", "..", "..", "build", "dev")


def screenshots_dir():
    """Where the tests put their screenshots: ZUVO_SCREENSHOTS, else build/screenshots (made if need be)."""
    d = os.environ.get("ZUVO_SCREENSHOTS") or os.path.join(HERE, "..", "..", "..", "build", "screenshots")
    os.makedirs(d, exist_ok=True)
    return d


def zuvo_binary():
    """The program under test: ZUVO_TEST_APP (an installed /usr/bin/zuvo), else the build folder's."""
    return os.environ.get("ZUVO_TEST_APP") or os.path.join(binary_dir(), "zuvo")


_last_display = 0  # the number of this process's latest X server


def display_numbers(tries=20):
    """The display numbers to try for a new X server. The lowest free number would give each server in a
    network namespace :0 again once the one before has gone, and a client left by a finished test (a
    summon listener that escaped its stop) would take keys on the next test's server. These go up with
    the time, one a tenth of a second (a number comes round again after about 80 minutes), and past this
    process's latest; a number in use is skipped."""
    global _last_display
    first = max(100 + time.time_ns() // 100_000_000 % 50_000, _last_display + 1)
    for number in range(first, first + tries):
        _last_display = number
        yield number


class XSession:
    """Xvfb with openbox; margins give a known work area. `server_options`: more Xvfb arguments
    (["-extension", "XTEST"] leaves that extension out)."""

    def __init__(self, width=1440, height=925, margins=(25, 0, 0, 0), compositor=False, server_options=()):
        self.dir = tempfile.mkdtemp(prefix="zuvo-x-")
        self.procs = []
        for number in display_numbers():
            read_fd, write_fd = os.pipe()
            server = subprocess.Popen(
                ["Xvfb", f":{number}", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24",
                 "-nolisten", "tcp", "-nolisten", "unix", "-noreset", *server_options],
                pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(write_fd)
            with os.fdopen(read_fd) as r:
                ready = r.readline().strip()  # written once it listens; nothing when it ended (number in use)
            if ready:
                self.procs.append(server)
                break
            server.wait()
        else:
            shutil.rmtree(self.dir, ignore_errors=True)
            raise RuntimeError("Xvfb did not start")
        self.display = f":{number}"
        top, bottom, left, right = margins
        rc = os.path.join(self.dir, "rc.xml")
        with open(rc, "w") as f:
            f.write(OPENBOX_RC.format(top=top, bottom=bottom, left=left, right=right))
        self.procs.append(subprocess.Popen(["openbox", "--config-file", rc], env=self.env(),
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_until(lambda: "_NET_WORKAREA(CARDINAL)" in self.x("xprop", "-root", "_NET_WORKAREA"), what="openbox")
        if compositor:
            self.procs.append(subprocess.Popen(["xcompmgr"], env=self.env(), stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL))

    def env(self):
        env = dict(os.environ)
        env["DISPLAY"] = self.display
        env["GDK_BACKEND"] = "x11"
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def x(self, *cmd):
        return subprocess.run(cmd, env=self.env(), capture_output=True, text=True, timeout=60).stdout

    def screenshot(self, path):
        """The whole screen as a PNG, through GDK (the system Python has its bindings)."""
        grab = ("import sys, gi; gi.require_version('Gdk', '3.0'); from gi.repository import Gdk; "
                "root = Gdk.get_default_root_window(); "
                "Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height()).savev(sys.argv[1], 'png', [], [])")
        subprocess.run(["/usr/bin/python3", "-c", grab, path], env=self.env(), check=True, timeout=60)

    def another_program(self, geometry="300x200+20+60", text="another program"):
        """Opens another X client's window (xmessage), ended with the session; answers its window id."""
        self.procs.append(subprocess.Popen(["xmessage", "-geometry", geometry, text], env=self.env(),
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        return wait_until(lambda: self.x("xdotool", "search", "--onlyvisible", "--name", "^xmessage$").split(),
                          what="another program's window")[0]

    def work_area(self):
        out = self.x("xprop", "-root", "_NET_WORKAREA").split("=", 1)[1]
        return [int(v) for v in out.split(",")[:4]]

    def client_windows(self):
        """Top-level client windows with a WM_WINDOW_ROLE: {role: info}."""
        found = {}
        ids = self.x("xdotool", "search", "--class", "zuvo").split()
        for wid in ids:
            props = self.x("xprop", "-id", wid, "WM_WINDOW_ROLE", "_NET_WM_STATE", "WM_NAME", "_MOTIF_WM_HINTS")
            if "WM_WINDOW_ROLE(STRING) = " not in props:
                continue
            role = props.split("WM_WINDOW_ROLE(STRING) = ", 1)[1].split("\n", 1)[0].strip('"')
            geo = self.window_info(wid)
            found[role] = {
                "id": wid,
                "x": int(geo.get("Absolute upper-left X", 0)),
                "y": int(geo.get("Absolute upper-left Y", 0)),
                "width": int(geo.get("Width", 0)),
                "height": int(geo.get("Height", 0)),
                "mapped": geo.get("Map State") == "IsViewable",
                "depth": int(geo.get("Depth", 0)),
                "props": props,
            }
        return found

    def window_info(self, wid):
        """The fields of `xwininfo -id wid` ("Width", "Map State", ...)."""
        info = {}
        for line in self.x("xwininfo", "-id", str(wid)).splitlines():
            key, sep, value = line.strip().partition(":")
            if sep:
                info[key] = value.strip()
        return info

    def close(self):
        self.end()
        self.reap()

    def end(self):
        """Tells openbox and Xvfb to end without waiting for them (see reap)."""
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()

    def reap(self):
        for p in reversed(self.procs):
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class WebDriverError(RuntimeError):
    pass


class WebDriver:
    """A small W3C WebDriver client over HTTP for WebKitWebDriver."""

    def __init__(self, env, user=None):
        """`user`: (uid, gid) to run the driver, and so the application, as; None for this process's own."""
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.log = tempfile.TemporaryFile()
        as_user = {"user": user[0], "group": user[1], "extra_groups": []} if user else {}
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env, stdout=self.log,
                                     stderr=subprocess.STDOUT, start_new_session=True, **as_user)
        self.session = None
        wait_until(self._ready, what="WebKitWebDriver")

    def _ready(self):
        try:
            self.request("GET", "/status")
            return True
        except (urllib.error.URLError, ConnectionError):
            if self.proc.poll() is not None:
                raise WebDriverError("WebKitWebDriver ended")
            return False

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            raise WebDriverError(f"{method} {path}: {e.code} {e.read().decode(errors='replace')}") from None

    def start(self, binary, args=()):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}}
        value = self.request("POST", "/session", caps, timeout=180)["value"]
        self.session = value["sessionId"]
        return value

    def s(self, method, path, body=None, timeout=60):
        return self.request(method, f"/session/{self.session}{path}", body, timeout)["value"]

    def execute(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=60):
        return self.s("POST", "/execute/async", {"script": script, "args": list(args)}, timeout=timeout)

    def handles(self):
        return self.s("GET", "/window/handles")

    def switch_to(self, handle):
        self.s("POST", "/window", {"handle": handle})

    def screenshot(self):
        import base64
        return base64.b64decode(self.s("GET", "/screenshot"))

    def quit(self):
        if self.session:
            try:
                self.request("DELETE", f"/session/{self.session}", timeout=20)
            except Exception:
                pass
            self.session = None
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.log.close()

    def driver_log(self):
        if self.log.closed:
            return ""
        self.log.seek(0)
        return self.log.read().decode(errors="replace")


INVOKE = """
const done = arguments[arguments.length - 1];
window.__ZUVO__.invoke(arguments[0], arguments[1]).then(
  (value) => done({ ok: true, value }),
  (error) => done({ ok: false, error: error instanceof Error ? String(error) : error }));
"""


OUT_OF_VIEW = open(os.path.join(HERE, "..", "..", "support", "out_of_view.js"), encoding="utf-8").read().replace(
    "export function", "function") + """
const [selector, text] = arguments;
const el = [...document.querySelectorAll(selector)].find((e) => e.textContent.trim() === text);
return el ? outOfViewIn(el) : 'missing';
"""


def click_first(driver, xpath, what):
    """A real pointer click through the driver on the first element `xpath` finds, scrolled into view
    (the wizard scrolls inside its own box, where the driver does not look); an element not yet
    interactable is tried again."""
    found = wait_until(lambda: driver.s("POST", "/elements", {"using": "xpath", "value": xpath}), what=what)
    element = next(iter(found[0].values()))
    driver.execute("arguments[0].scrollIntoView({block: 'center'});", found[0])

    def clicked():
        try:
            driver.s("POST", f"/element/{element}/click", {})
            return True
        except WebDriverError as e:
            if "not interactable" not in str(e):
                raise
            return False
    wait_until(clicked, what=f"{what} to take a click")


def out_of_view(driver, selector, text):
    """What keeps the element (`selector` with this text) from being seen whole without scrolling, or None."""
    return driver.execute(OUT_OF_VIEW, selector, text)


ON_SCREEN = """
const [selector, text] = arguments;
const el = [...document.querySelectorAll(selector)].find((e) => e.textContent.trim() === text);
if (!el) return null;
const r = el.getBoundingClientRect();
return [r.left, r.top, r.right, r.bottom].map((v) => v * devicePixelRatio);
"""


def off_screen(app, label, selector, text):
    """What keeps the element from being seen whole on the screen, or None: out_of_view's answer for
    its window's page, else where it lies outside the work area (a window may hang off the screen
    with the element inside it)."""
    page = app.page(label)
    problem = out_of_view(page, selector, text)
    if problem:
        return problem
    w = app.windows()[label]
    left, top, right, bottom = (round(v) for v in page.execute(ON_SCREEN, selector, text))
    ax, ay, aw, ah = app.x.work_area()
    box = (w["x"] + left, w["y"] + top, w["x"] + right, w["y"] + bottom)
    if box[0] < ax or box[1] < ay or box[2] > ax + aw or box[3] > ay + ah:
        return f"at {box[0]},{box[1]}..{box[2]},{box[3]} on the screen, outside the work area {[ax, ay, aw, ah]}"
    return None


COMPLETE_SETUP = {"version": 1, "consent": True, "repair": False,
                  "steps": {s: "done" for s in ("welcome", "ollama", "llm", "stt", "microphone", "summon")}}


class ZuvoApp:
    """The real application, started by WebKitWebDriver under an XSession. Unless `setup` is false
    it starts with a finished first-run setup (a fresh data folder opens the setup wizard)."""

    def __init__(self, x=None, env=None, args=(), data=None, setup=True, user=None):
        """`env` values of None remove the variable; `user` (uid, gid) runs the application as that user."""
        self.own_x = x is None
        self.x = x or XSession()
        self.dir = tempfile.mkdtemp(prefix="zuvo-app-")
        self.home = os.path.join(self.dir, "home")
        self.data = data or os.path.join(self.dir, "data")
        runtime = os.path.join(self.dir, "run")
        for d in (self.home, self.data, runtime):
            os.makedirs(d, exist_ok=True)
        os.chmod(runtime, 0o700)
        setup_file = os.path.join(self.data, "setup.json")
        if setup and not os.path.exists(setup_file):
            with open(setup_file, "w") as f:
                json.dump(COMPLETE_SETUP, f)
        e = self.x.env()
        e.update({"ZUVO_AUTOMATION": "1", "HOME": self.home, "XDG_RUNTIME_DIR": runtime,
                  "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
                  "XDG_CONFIG_HOME": os.path.join(self.home, ".config"), "ZUVO_DATA_DIR": self.data,
                  "NO_AT_BRIDGE": "1"})
        e.update(env or {})
        e = {k: v for k, v in e.items() if v is not None}
        self.env = e
        self.driver = WebDriver(e, user)
        try:
            self.driver.start(zuvo_binary(), args)
            self.labels = {}
            wait_until(self._both_views, timeout=90, what="both pages")
        except Exception:
            self.close()
            raise

    def _both_views(self):
        for handle in self.driver.handles():
            if handle in self.labels.values():
                continue
            self.driver.switch_to(handle)
            label = self.driver.execute(
                "return document.documentElement.dataset.ready === '1' && window.__ZUVO_WINDOW__ ? "
                "window.__ZUVO_WINDOW__.label : null")
            if label:
                self.labels[label] = handle
        return "mascot" in self.labels and "chat" in self.labels

    def page(self, label):
        """Makes the page of window `label` the driver's current page."""
        self.driver.switch_to(self.labels[label])
        return self.driver

    def invoke(self, cmd, args=None, label="mascot"):
        return self.page(label).execute_async(INVOKE, cmd, args if args is not None else {})

    def windows(self):
        # Both windows live as long as the application; a look taken while the window manager
        # takes one of them in or lets it go can miss it (xdotool stops at a vanishing frame).
        return wait_until(lambda: (w := self.x.client_windows()) and "mascot" in w and "chat" in w and w,
                          interval=0.05, what="both windows listed")

    def app_pid(self):
        out = subprocess.run(["pgrep", "-P", str(self.driver.proc.pid)], capture_output=True, text=True).stdout.split()
        return int(out[0]) if out else None

    def quit(self):
        """Quits as the menu's Quit does (the ordinary exit path) and waits for the process to end."""
        pid = self.app_pid()
        try:
            self.invoke("quit_app")
        except Exception:
            pass  # the page may go before it answers
        if pid:
            wait_until(lambda: process_gone(pid), what="the application to end")

    def close(self):
        if getattr(self, "closed", False):
            return
        self.closed = True
        pid = self.app_pid()
        self.driver.quit()
        if pid:
            # Ended (or only waiting to be reaped): what it writes at exit is on disk by then.
            wait_until(lambda: process_gone(pid), interval=0.05, what="the application to end")
        self.stop_listeners()
        if self.own_x:
            self.x.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def stop_own_listener(self):
        """Waits for the summon listener that the pages start and stops it; answers whether it did. It
        rests while the application runs; a test that times the application's own summon stops it all
        the same, so that nothing but the application listens for keys on this display."""
        try:
            wait_until(lambda: "summon listener registered" in self.driver.driver_log(), timeout=15,
                       what="the summon listener started")
            wait_until(lambda: self.stop_listeners() > 0, timeout=10, what="the summon listener process")
            return True
        except TimeoutError:
            return False

    def stop_listeners(self):
        """The pages ensure the summon listener, which the application starts detached: a listener
        of this application's data folder must not outlive the test (it would take Y on the next
        display of that number). Gives the number stopped."""
        return stop_summon_listeners(self.data)


class SharedApp(unittest.TestCase):
    """Tests that share one application, started before the first of them and closed after the last."""

    @classmethod
    def setUpClass(cls):
        cls.app = ZuvoApp()

    @classmethod
    def tearDownClass(cls):
        cls.app.close()


def summon_listeners_of(data):
    """The pids of the summon listeners running for the data folder `data` (found by ZUVO_DATA_DIR)."""
    return processes_of(data, "--summon-listener")


def stop_summon_listeners(data, sig=signal.SIGKILL):
    """Sends `sig` to the summon listeners of the data folder `data`; gives the number reached."""
    stopped = 0
    for pid in summon_listeners_of(data):
        try:
            os.kill(pid, sig)
            stopped += 1
        except OSError:
            pass
    return stopped


def processes_of(data, argument):
    """The pids of the processes with `argument` on their command line and ZUVO_DATA_DIR=`data`."""
    return processes_with(argument, f"ZUVO_DATA_DIR={data}")


def processes_with(argument, variable):
    """The pids of the processes with `argument` on their command line and `variable` ("NAME=value") in
    their environment."""
    mark = os.fsencode(variable)  # a folder name that is not UTF-8 comes as a str with surrogate escapes
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if argument.encode() not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if mark in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return found


def process_tree(pid):
    """`pid` and every process below it, parents first."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def cpu_seconds(pids):
    """User plus system CPU time of the processes `pids` so far (a process that has gone counts 0)."""
    ticks = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return ticks / os.sysconf("SC_CLK_TCK")


def web_process_of(pid):
    """The WebKit web process started by the application `pid`, or None."""
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                if f.read().startswith("WebKitWebProces"):
                    return p
        except OSError:
            pass
    return None


def process_gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


def hold_pointer_at(x, point, until, what):
    """With the button held, keeps the pointer at `point` until `until()` holds: each look first
    wiggles it by one pixel, so that a grab taken late (a drag, a window move) still sees motion."""
    def arrived():
        x.x("xdotool", "mousemove", str(point[0] + 1), str(point[1]))
        x.x("xdotool", "mousemove", str(point[0]), str(point[1]))
        return until()
    return wait_until(arrived, interval=0.05, what=what)


def glide(x, start, end, steps=15):
    for i in range(1, steps + 1):
        x.x("xdotool", "mousemove", str(start[0] + (end[0] - start[0]) * i // steps),
            str(start[1] + (end[1] - start[1]) * i // steps))


def drag_files(x, paths, to, entered, at_drop_point=None, leave_at=None, left=None, finished=None):
    """Drags `paths` from a helper window into the target and, once `entered()` holds, moves to
    `to` (screen x, y), waits for `at_drop_point()` and drops them there; with `leave_at`, moves on
    to that point outside, waits for `left()` and releases there. `finished()` is awaited before
    the helper goes (it may still serve the drop's data)."""
    source = os.environ.get("ZUVO_DRAG_SOURCE") or os.path.join(binary_dir(), "tests", "integration", "webhost",
                                                                  "zuvo_drag_source")
    proc = subprocess.Popen([source, *paths], env=x.env())
    try:
        wid = wait_until(lambda: x.x("xdotool", "search", "--onlyvisible", "--name", "zuvo-drag-source").split(),
                         what="the drag source")[0]
        geo = wait_until(lambda: (g := x.window_info(wid)).get("Map State") == "IsViewable" and g,
                         what="the drag source mapped")
        start = (int(geo["Absolute upper-left X"]) + int(geo["Width"]) // 2,
                 int(geo["Absolute upper-left Y"]) + int(geo["Height"]) // 2)
        # Entered a few pixels off the drop point, so that the page seeing the drag at `to` can
        # only mean that the last position reached it (a drop goes where the last position was).
        near = (to[0], to[1] + 4)
        x.x("xdotool", "mousemove", *map(str, start))
        x.x("xdotool", "mousedown", "1")
        glide(x, start, near)
        hold_pointer_at(x, near, entered, "the drag to enter")
        x.x("xdotool", "mousemove", *map(str, to))
        if at_drop_point:
            wait_until(at_drop_point, what="the drag at the drop point")
        if leave_at:
            glide(x, to, leave_at)
            hold_pointer_at(x, leave_at, left, "the drag to leave")
        x.x("xdotool", "mouseup", "1")
        if finished:
            wait_until(finished, what="the drop")
    finally:
        proc.kill()
        proc.wait()


def request_close(display, *window_ids):
    """Asks windows to close the way a window manager does (WM_DELETE_WINDOW), in this order and
    over one connection, so the application sees the requests in the same order."""
    import ctypes

    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise RuntimeError("cannot open " + display)
    try:
        for window_id in window_ids:
            event = ClientMessage()
            event.type = 33  # ClientMessage
            event.window = int(window_id)
            event.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
            event.format = 32
            event.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
            event.data[1] = 0  # CurrentTime
            x11.XSendEvent(dpy, int(window_id), 0, 0, ctypes.byref(event))
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)
