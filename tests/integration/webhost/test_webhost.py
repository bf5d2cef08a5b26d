"""The real application under Xvfb + openbox: windows, placement, the bridge and the page policy."""

import http.server
import json
import os
import re
import shutil
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "harness"))
from zuvo_harness import (SharedApp, XSession, ZuvoApp, drag_files, glide, hold_pointer_at, off_screen,  # noqa: E402
                          request_close, screenshots_dir, wait_until)

WORK_AREA = [0, 25, 1440, 900]  # openbox with a 25-pixel top margin on a 1440 x 925 screen
UI = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "ui")


def stored_mascot_position(data):
    """The "mascot_position" in the data folder's window-state.json, None while there is no file."""
    state = os.path.join(data, "window-state.json")
    if not os.path.exists(state):
        return None
    with open(state) as f:
        return json.load(f).get("mascot_position")


def page_facility_calls():
    """Every page-side facility a page script calls ("plugin:event|emit" gives "event|emit"), tests aside."""
    calls = set()
    for folder, _, files in os.walk(UI):
        for name in files:
            if name.endswith(".js") and not name.endswith(".test.js"):
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    calls.update(re.findall(r"""['"`]plugin:([a-z_]+\|[a-z_]+)['"`]""", f.read()))
    return sorted(calls)


class WindowsAndPlacement(SharedApp):
    def test_1_both_windows_with_their_sizes_and_flags(self):
        app = self.app
        self.assertEqual(app.x.work_area(), WORK_AREA)
        wins = wait_until(lambda: (w := app.windows()).get("mascot", {}).get("mapped") and "chat" in w and w,
                          what="the mascot shown")
        mascot, chat = wins["mascot"], wins["chat"]
        self.assertEqual((mascot["width"], mascot["height"]), (184, 184))
        self.assertEqual((chat["width"], chat["height"]), (420, 560))
        # Right edge 24 pixels in, vertically centred in the work area.
        self.assertEqual((mascot["x"], mascot["y"]), (1440 - 184 - 24, 25 + (900 - 184) // 2))
        self.assertTrue(mascot["mapped"])
        self.assertFalse(chat["mapped"], "the chat starts hidden")
        for w in (mascot, chat):
            self.assertEqual(w["depth"], 32, "an RGBA visual")
            self.assertIn('WM_NAME(STRING) = "Zuvo"', w["props"])
            self.assertIn("0x2, 0x0", w["props"], "no decorations")
        for flag in ("_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"):
            self.assertIn(flag, mascot["props"])
        for w in (mascot, chat):
            self.assertIn("Icon (32 x 32)", app.x.x("xprop", "-id", w["id"], "_NET_WM_ICON"), "the default window icon")
        for label in ("mascot", "chat"):
            page = app.page(label)
            self.assertEqual(page.execute("return document.title"), "Zuvo")
            self.assertEqual(page.execute("return window.__ZUVO__.label()"), label)
            self.assertEqual(page.execute("return document.querySelector('#root > main').className"), f"zuvo-{label}")

    def test_2_show_chat_places_it_beside_and_moving_the_mascot_moves_it(self):
        app = self.app
        self.assertEqual(app.invoke("show_chat"), {"ok": True, "value": None})
        wins = wait_until(lambda: (w := app.windows())["chat"]["mapped"] and w, what="chat shown")
        m, c = wins["mascot"], wins["chat"]
        # Mascot right of centre, in the middle third: chat to its left, centres level, 8 pixels apart.
        self.assertEqual(c["x"], m["x"] - 420 - 8)
        self.assertEqual(c["y"] + 280, m["y"] + 92)
        for flag in ("_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"):
            self.assertIn(flag, c["props"])
        wait_until(lambda: app.x.x("xdotool", "getwindowfocus").strip() == c["id"], what="the chat focused")
        offset = (c["x"] - m["x"], c["y"] - m["y"])

        app.x.x("xdotool", "windowmove", m["id"], "700", "300")
        expected = (700 + offset[0], 300 + offset[1])
        wait_until(lambda: (app.windows()["chat"]["x"], app.windows()["chat"]["y"]) == expected,
                   what=f"chat at {expected}")
        # Past the left edge the chat is clamped into the work area, keeping its offset stored.
        app.x.x("xdotool", "windowmove", m["id"], "200", "300")
        wait_until(lambda: app.windows()["chat"]["x"] == 0, what="chat clamped at the left edge")

        # The mascot's position reaches window-state.json through the store's deferred save.
        wait_until(lambda: stored_mascot_position(app.data) == {"x": 200, "y": 300}, what="window-state.json")

    def test_3_close_requests_are_refused(self):
        app = self.app
        self.assertTrue(app.invoke("show_chat")["ok"])
        wins = wait_until(lambda: (w := app.windows())["chat"]["mapped"] and w, what="chat shown")
        # The mascot's request first: once the chat's (sent after it) has hidden the chat, the
        # application has handled the mascot's too.
        request_close(app.x.display, wins["mascot"]["id"], wins["chat"]["id"])
        wait_until(lambda: not app.windows()["chat"]["mapped"], what="chat hidden by its close request")
        self.assertTrue(app.windows()["mascot"]["mapped"], "the mascot stays")
        self.assertTrue(app.invoke("show_chat")["ok"])
        wait_until(lambda: app.windows()["chat"]["mapped"], what="chat shown again")
        self.assertTrue(app.invoke("hide_chat")["ok"])
        wait_until(lambda: not app.windows()["chat"]["mapped"], what="chat hidden")
        self.assertTrue(app.invoke("focus_chat")["ok"])


    def test_4_dragging_the_mascot_moves_its_window(self):
        app = self.app
        # Away from the screen edges, where openbox resists moves.
        app.x.x("xdotool", "windowmove", app.windows()["mascot"]["id"], "700", "300")
        m = wait_until(lambda: (w := app.windows()["mascot"]) and w["x"] == 700 and w, what="mascot at 700")
        start = (m["x"], m["y"])
        # The picture is a drag region: press on it, move, release.
        press = (m["x"] + 92, m["y"] + 110)
        app.x.x("xdotool", "mousemove", *map(str, press))
        app.x.x("xdotool", "mousedown", "1")
        # The window manager takes the move over once the page has asked for it; until then the
        # pointer is held where the window should end up.
        end = (press[0] - 300, press[1] + 100)
        glide(app.x, press, end, steps=10)
        target = (start[0] - 300, start[1] + 100)
        hold_pointer_at(app.x, end, lambda: (w := app.windows()["mascot"]) and (w["x"], w["y"]) == target,
                        f"the mascot dragged to {target}")
        app.x.x("xdotool", "mouseup", "1")
        m = wait_until(lambda: (w := app.windows()["mascot"]) and (w["x"], w["y"]) == target and w,
                       what="the mascot left where it was dropped")


class MascotDrag(unittest.TestCase):
    """On a 1920 x 1080 screen without panels, as a user would have it."""

    def test_six_drags_in_a_row_each_move_the_mascot(self):
        x = XSession(width=1920, height=1080, margins=(0, 0, 0, 0))
        app = None
        try:
            app = ZuvoApp(x=x)
            mascot = wait_until(lambda: (w := app.windows()["mascot"]) and w["mapped"] and w, what="the mascot shown")
            x.x("xdotool", "windowmove", mascot["id"], "900", "200")
            at = wait_until(lambda: (w := app.windows()["mascot"]) and (w["x"], w["y"]) == (900, 200) and (900, 200),
                            what="mascot at (900, 200)")
            for n in range(1, 7):
                # 200 pixels left, then right, and so on, each a little lower.
                step = (-200 if n % 2 else 200, 40)
                target = (at[0] + step[0], at[1] + step[1])
                press = (at[0] + 92, at[1] + 110)
                end = (press[0] + step[0], press[1] + step[1])
                x.x("xdotool", "mousemove", *map(str, press))
                x.x("xdotool", "mousedown", "1")
                glide(x, press, end, steps=10)
                try:
                    hold_pointer_at(x, end, lambda: (w := app.windows()["mascot"]) and (w["x"], w["y"]) == target,
                                    f"drag {n}")
                except TimeoutError:
                    self.fail(f"drag {n} of 6 did not move the mascot from {at}")
                finally:
                    x.x("xdotool", "mouseup", "1")
                time.sleep(1)
                now = app.windows()["mascot"]
                self.assertEqual((now["x"], now["y"]), target, f"drag {n}: the mascot stays where it was dropped")
                at = target
            self.assertEqual(app.windows()["chat"]["mapped"], False, "no drag counted as a click")
            # And a click after them is a click.
            x.x("xdotool", "mousemove", str(at[0] + 92), str(at[1] + 110), "click", "1")
            wait_until(lambda: app.windows()["chat"]["mapped"], what="the chat opened by a click after the drags")
            wait_until(lambda: stored_mascot_position(app.data) == {"x": at[0], "y": at[1]}, what="the last place stored")
        finally:
            if app:
                app.close()
            x.close()

    def test_a_mascot_dragged_past_the_top_edge_is_dropped_whole_on_the_screen(self):
        x = XSession(width=1920, height=1080, margins=(0, 0, 0, 0))
        app = None
        try:
            app = ZuvoApp(x=x)
            mascot = wait_until(lambda: (w := app.windows()["mascot"]) and w["mapped"] and w, what="the mascot shown")
            x.x("xdotool", "windowmove", mascot["id"], "868", "400")
            wait_until(lambda: (w := app.windows()["mascot"]) and (w["x"], w["y"]) == (868, 400), what="mascot at (868, 400)")
            # Low on the picture, then up past the top edge: most of the window goes above the screen.
            press = (868 + 92, 400 + 150)
            x.x("xdotool", "mousemove", *map(str, press))
            x.x("xdotool", "mousedown", "1")
            glide(x, press, (press[0], 0), steps=12)
            hold_pointer_at(x, (press[0], 0), lambda: app.windows()["mascot"]["y"] < -100, "the mascot dragged above the screen")
            x.x("xdotool", "mouseup", "1")
            kept = wait_until(lambda: (w := app.windows()["mascot"]) and w["y"] == 0 and w, what="the mascot back on the screen")
            self.assertEqual(kept["x"], 868)
            wait_until(lambda: stored_mascot_position(app.data) == {"x": 868, "y": 0}, what="the position on the screen stored")
            # It stays there: nothing moves it off again once the drag has settled.
            time.sleep(0.5)
            self.assertEqual((app.windows()["mascot"]["x"], app.windows()["mascot"]["y"]), (868, 0))
            self.assertEqual(stored_mascot_position(app.data), {"x": 868, "y": 0})
        finally:
            if app:
                app.close()
            x.close()


class ScaledScreens(unittest.TestCase):
    """At GDK_SCALE=2 the screens hold half as many logical pixels: a 1920 x 1080 screen without
    panels, and a 1440 x 900 one with a 25-pixel panel (a work area of an odd height)."""

    def test_the_whole_chat_is_on_screen(self):
        for width, height, top in ((1920, 1080, 0), (1440, 900, 25)):
            with self.subTest(screen=f"{width}x{height}"):
                x = XSession(width=width, height=height, margins=(top, 0, 0, 0))
                app = None
                try:
                    app = ZuvoApp(x=x, env={"GDK_SCALE": "2"})
                    self.check_whole_chat(app, [0, top, width, height - top], f"chat-scale-2-{width}x{height}.png")
                finally:
                    if app:
                        app.close()
                    x.close()

    def check_whole_chat(self, app, area, shot):
        self.assertEqual(app.x.work_area(), area)
        # Summoned, as the user does it: the mascot page's controller shows the chat.
        app.page("mascot").execute("window.__ZUVO__.emit('hotkey:summon', null); return true")
        wins = wait_until(lambda: (w := app.windows())["chat"]["mapped"] and w, what="the chat shown")
        ax, ay, aw, ah = area
        for label in ("mascot", "chat"):
            w = wins[label]
            self.assertTrue(ax <= w["x"] and w["x"] + w["width"] <= ax + aw and ay <= w["y"] and w["y"] + w["height"] <= ay + ah,
                            f"the {label} window {w['x']},{w['y']} {w['width']}x{w['height']} inside the work area {area}")
        chat = wins["chat"]
        # As wide as asked; no taller than the area, in whole logical pixels.
        self.assertEqual(chat["width"], 2 * 420)
        self.assertEqual(chat["height"], 2 * min(560, ah // 2))
        page = app.page("chat")
        self.assertEqual(page.execute("return [innerWidth * devicePixelRatio, innerHeight * devicePixelRatio]"),
                         [chat["width"], chat["height"]], "the page fills the window")
        wait_until(lambda: app.page("chat").execute("return document.querySelector('.state-chip')?.textContent") == "idle",
                   what="the chat in idle")
        for selector, text in ((".chat-title", "Zuvo"), (".hint-line", "Y = next step \u00b7 Esc = stop / hide")):
            self.assertIsNone(off_screen(app, "chat", selector, text), f"{text} seen whole on the screen")
        # The picture once the page has drawn a frame or two at this size.
        app.page("chat").execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        app.x.screenshot(os.path.join(screenshots_dir(), shot))


class FolderNamesNotUtf8(unittest.TestCase):
    """Folder names that are not UTF-8 (as a file name may be): the web views keep every file of theirs
    in the application's own folders, as with any other name."""

    # What WebKit makes at start and where its defaults would put it: the network cache, the storage
    # salts, and a folder named after the program.
    WEBKIT_NAMES = {"WebKitCache", "CacheStorage", "storage", "mediakeys", "hsts-storage.sqlite", "zuvo"}

    def test_the_web_views_keep_their_files_in_the_applications_folders(self):
        for case, home_name in (("the data folder", b"home"), ("the data folder and the home folder", b"caf\xe9 \xff")):
            with self.subTest(case):
                root = tempfile.mkdtemp(prefix="zuvo-names-")
                try:
                    self.check_folders(root, os.fsdecode(home_name))
                finally:
                    shutil.rmtree(root, ignore_errors=True)

    def check_folders(self, root, home_name):
        data = os.path.join(root, os.fsdecode(b"d\xe9"))
        home = os.path.join(root, home_name)
        work = os.path.join(root, "work")
        os.makedirs(home)
        os.makedirs(work)
        cache = os.path.join(home, ".cache", "com.rudozediziviz.zuvo")
        env = {"HOME": home, "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
               "XDG_CONFIG_HOME": os.path.join(home, ".config")}
        # The application's working folder is the one the driver, and so this test, runs in.
        here = os.getcwd()
        os.chdir(work)
        try:
            app = ZuvoApp(env=env, data=data)
        finally:
            os.chdir(here)
        try:
            wait_until(lambda: {"storage", "WebKitCache"} <= {os.path.basename(p) for p in self.webkit_files(root)},
                       what="the web views' storage and cache made")
        finally:
            app.close()
        self.assertEqual(os.listdir(work), [], "nothing in the working folder")
        self.assertFalse(os.path.exists(os.path.join(home, ".local", "share", "zuvo")), "nothing in WebKit's own data folder")
        ours = (os.path.join(data, "webkit") + os.sep, cache + os.sep)
        self.assertEqual([p for p in self.webkit_files(root) if not p.startswith(ours)], [], "only in the data and cache folders")
        self.assertTrue(os.path.isdir(os.path.join(data, "webkit", "storage")))
        self.assertTrue(os.path.isdir(os.path.join(cache, "WebKitCache")))

    def webkit_files(self, root):
        return [os.path.join(folder, n) for folder, dirs, files in os.walk(root) for n in dirs + files if n in self.WEBKIT_NAMES]


class Bridge(SharedApp):
    def test_unknown_command_and_exact_names(self):
        for name in ("nope", "Show_chat", "show_chat "):
            self.assertEqual(self.app.invoke(name), {"ok": False, "error": f"Command {name} not found"})

    def test_calls_and_events_keep_their_order(self):
        app = self.app
        chat = app.page("chat")
        chat.execute("window.__seen = []; window.__ZUVO__.listen('test:seq', (e) => window.__seen.push(e.payload));")
        mascot = app.page("mascot")
        result = mascot.execute_async("""
            const done = arguments[arguments.length - 1];
            const z = window.__ZUVO__;
            const calls = [];
            const answers = [];
            for (let i = 0; i < 300; i++) {
              z.emit('test:seq', { i, text: 'x\\ud800y' });
              if (i % 3 === 0) calls.push(z.invoke('plugin:app|version').then(() => answers.push(i)));
            }
            Promise.all(calls).then(() => done(answers));
        """)
        self.assertEqual(result, list(range(0, 300, 3)), "answers in call order")
        seen = wait_until(lambda: (s := app.page("chat").execute("return window.__seen")) and len(s) == 300 and s,
                          what="300 events")
        self.assertEqual([e["i"] for e in seen], list(range(300)))
        self.assertEqual(seen[0]["text"], "x\ufffdy", "a lone surrogate arrives replaced, not the whole message lost")
        # Events go to every window, the sender's too, and emit_to reaches only its target.
        mascot = app.page("mascot")
        mascot.execute("window.__mine = []; window.__ZUVO__.listen('test:to', (e) => window.__mine.push(e.payload));")
        app.page("chat").execute("window.__to = []; window.__ZUVO__.listen('test:to', (e) => window.__to.push(e.payload));")
        self.assertTrue(app.invoke("plugin:event|emit_to", {"target": "chat", "event": "test:to", "payload": 7})["ok"])
        wait_until(lambda: app.page("chat").execute("return window.__to") == [7], what="emit_to")
        self.assertEqual(app.page("mascot").execute("return window.__mine"), [])

    def test_raw_bytes_pass_the_policy_but_the_model_server_does_not(self):
        app = self.app
        page = app.page("chat")
        result = page.execute_async("""
            const done = arguments[arguments.length - 1];
            const z = window.__ZUVO__;
            const violations = [];
            document.addEventListener('securitypolicyviolation', (e) => violations.push(e.blockedURI));
            const bytes = new Uint8Array([0, 1, 2, 255]);
            const settle = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) }));
            (async () => {
              const viaBlob = await settle(z.invoke('no_such_raw', new Blob([bytes]), { headers: { 'x-file-name': 'a%20b.bin' } }));
              const viaBuffer = await settle(z.invoke('no_such_raw', bytes.buffer));
              const direct = await settle(fetch('http://127.0.0.1:11434/api/version'));
              const other = await settle(fetch('http://localhost:8080/'));
              // The violation report is a task of its own: wait for it, within the script's time.
              const until = Date.now() + 20000;
              while (!violations.some((v) => v.includes('127.0.0.1:11434')) && Date.now() < until)
                await new Promise((r) => setTimeout(r, 20));
              done({ viaBlob, viaBuffer, direct: direct.ok, other: other.ok, violations });
            })();
        """)
        # The route answered, so the POST passed the policy and reached the router.
        self.assertEqual(result["viaBlob"], {"ok": False, "e": "Command no_such_raw not found"})
        self.assertEqual(result["viaBuffer"], {"ok": False, "e": "Command no_such_raw not found"})
        self.assertFalse(result["direct"])
        self.assertFalse(result["other"])
        self.assertTrue(any("127.0.0.1:11434" in v for v in result["violations"]), result["violations"])

    def test_navigation_is_locked_to_our_pages(self):
        # A server that answers, so that only the lock can keep the page here (a closed or
        # forbidden port would fail the navigation by itself).
        requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                requests.append(self.path)
                self.send_response(200)
                self.end_headers()
                self.wfile.write(b"<p>elsewhere</p>")

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            url = f"http://127.0.0.1:{server.server_address[1]}/"
            self.app.page("chat").execute(f"window.location.href = '{url}'")
            wait_until(lambda: f"navigation to {url} refused" in self.app.driver.driver_log(),
                       what="the navigation refused")
        finally:
            server.shutdown()
            server.server_close()
        self.assertEqual(requests, [])
        page = self.app.page("chat")
        self.assertEqual(page.execute("return window.location.href"), "zuvo://localhost/index.html")
        self.assertEqual(page.execute("return window.__ZUVO__.label()"), "chat")

    def test_framework_facilities(self):
        self.assertEqual(self.app.invoke("plugin:app|version"), {"ok": True, "value": "0.1.1"})
        self.assertEqual(self.app.invoke("plugin:app|version", label="chat"), {"ok": True, "value": "0.1.1"})
        # The framework's wider default allowance is not granted.
        self.assertEqual(self.app.invoke("plugin:dialog|message", {"message": "hi"}),
                         {"ok": False, "error": "dialog|message not allowed on window mascot"})
        self.assertEqual(self.app.invoke("plugin:window|start_dragging")["error"], "no button press to drag with")

    def test_every_facility_the_pages_call_has_a_handler_on_both_windows(self):
        # The grants are exactly these calls (lib/app_context_test.cpp); here each one reaches its handler.
        # Arguments of the wrong type make the handlers refuse before they act (no dialog, no request).
        probe = {"event": 5, "target": 5, "options": {"title": 5}, "url": 5, "rid": "x"}
        calls = page_facility_calls()
        self.assertIn("http|fetch", calls)
        try:
            for name in calls:
                for label in ("mascot", "chat"):
                    answer = self.app.invoke("plugin:" + name, probe, label=label)
                    self.assertNotIn(answer.get("error"), (f"Command plugin:{name} not found", f"{name} not allowed on window {label}"),
                                     f"{name} from {label}")
        finally:
            self.app.invoke("plugin:autostart|disable")


class FileDrops(unittest.TestCase):
    def test_dropped_files_arrive_with_their_paths(self):
        app = ZuvoApp()
        try:
            self.assertTrue(app.invoke("show_chat")["ok"])
            c = wait_until(lambda: (w := app.windows()["chat"])["mapped"] and w, what="chat shown")
            page = app.page("chat")
            page.execute("window.__drops = []; window.__ZUVO__.onDragDropEvent((d) => window.__drops.push(d));")
            file = os.path.join(app.dir, "notes one.txt")
            with open(file, "w") as f:
                f.write("hi")
            inside = (c["x"] + 200, c["y"] + 200)
            seen_drops = lambda: app.page("chat").execute("return window.__drops")  # noqa: E731
            types = lambda: [d["type"] for d in seen_drops()]  # noqa: E731
            at_drop_point = lambda: (d := seen_drops()) and d[-1].get("position") == {"x": 200, "y": 200}  # noqa: E731
            drag_files(app.x, [file], inside, entered=lambda: "enter" in types(), at_drop_point=at_drop_point,
                       finished=lambda: "drop" in types())
            drops = app.page("chat").execute("return window.__drops")
            self.assertEqual(drops[0]["type"], "enter")
            self.assertEqual(drops[0]["paths"], [file])
            self.assertEqual(drops[-1]["paths"], [file])
            self.assertEqual(drops[-1]["position"], {"x": 200, "y": 200})
            self.assertNotIn("leave", [d["type"] for d in drops])

            # Dragged in and out again: a leave and no drop.
            app.page("chat").execute("window.__drops = []")
            drag_files(app.x, [file], inside, entered=lambda: "enter" in types(),
                       leave_at=(c["x"] + 200, c["y"] + 600), left=lambda: "leave" in types())
            seen = types()
            self.assertEqual(seen[0], "enter")
            self.assertEqual(seen[-1], "leave")
            self.assertNotIn("drop", seen)
        finally:
            app.close()


class StoredPosition(unittest.TestCase):
    def test_the_start_up_place_is_not_stored(self):
        x = XSession()
        try:
            data = os.path.join(x.dir, "data")
            app = ZuvoApp(x=x, data=data)
            try:
                m = wait_until(lambda: (w := app.windows().get("mascot")) and w["mapped"] and w, what="the mascot shown")
                self.assertEqual((m["x"], m["y"]), (1440 - 184 - 24, 25 + (900 - 184) // 2))
            finally:
                app.close()  # the application has ended and flushed its stores
            state = os.path.join(data, "window-state.json")
            if os.path.exists(state):
                with open(state) as f:
                    self.assertNotIn("mascot_position", json.load(f))
        finally:
            x.close()

    def test_a_stored_position_beyond_32_bits_is_saturated_and_clamped(self):
        x = XSession()
        try:
            data = os.path.join(x.dir, "data")
            os.makedirs(data)
            with open(os.path.join(data, "window-state.json"), "w") as f:
                json.dump({"mascot_position": {"x": 4294967306, "y": 100}}, f)
            app = ZuvoApp(x=x, data=data)
            try:
                m = wait_until(lambda: (w := app.windows().get("mascot")) and w["mapped"] and w, what="the mascot shown")
                self.assertEqual((m["x"], m["y"]), (1440 - 184, 100))
            finally:
                app.close()
        finally:
            x.close()


if __name__ == "__main__":
    unittest.main()
