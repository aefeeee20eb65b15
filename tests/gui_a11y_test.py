#!/usr/bin/python3
"""What a screen reader gets from the three programs, read the way a reader
reads it: through the real accessibility bus (at-spi2) with its Python
client, from the real programs on the X display in DISPLAY.

    gui_a11y_test.py deckhand DECKHAND PRACTICE_SETUP SIM
    gui_a11y_test.py deckhand-trust DECKHAND PRACTICE_SETUP SIM
    gui_a11y_test.py songsweep SONGSWEEP
    gui_a11y_test.py songsweep2 SONGSWEEP2

Each run has a HOME, a session bus and an accessibility bus of its own; the
programs are started with the accessibility bridge on (the test suite turns
it off for every other test). The Deckhand run connects to the real bot
simulator on a loopback port. Exits 77 (skipped) without a display, 1 with
a line per fault.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
WAIT = 60  # seconds; generous for a loaded machine

faults = []


def fault(text):
    faults.append(text)
    print("FAIL: " + text, flush=True)


def check(cond, text):
    if not cond:
        fault(text)
    return cond


class Session:
    """A private HOME, session bus and accessibility bus; pyatspi is
    imported only once they exist, so it talks to this bus and no other."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="a11y-")
        self.procs = []
        env = dict(os.environ)
        # The suite keeps the bridge out of its other tests; here it is what
        # is tested.
        for name in ("NO_AT_BRIDGE", "GTK_A11Y", "AT_SPI_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(name, None)
        home = os.path.join(self.dir, "home")
        env.update(HOME=home, XDG_DATA_HOME=home + "/.local/share", XDG_CONFIG_HOME=home + "/.config",
                   XDG_CACHE_HOME=home + "/.cache", XDG_RUNTIME_DIR=os.path.join(self.dir, "run"),
                   GSETTINGS_BACKEND="memory", GDK_BACKEND="x11", LC_ALL="C.UTF-8")
        for d in (env["XDG_DATA_HOME"], env["XDG_CONFIG_HOME"], env["XDG_CACHE_HOME"], env["XDG_RUNTIME_DIR"]):
            os.makedirs(d, mode=0o700, exist_ok=True)
        self.env = env
        bus = self.start(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
        self.start(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"])
        address = None
        end = time.time() + WAIT
        while time.time() < end and not address:
            r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                                "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"],
                               env=env, capture_output=True, text=True)
            if r.returncode == 0 and "'" in r.stdout:
                address = r.stdout.split("'")[1]
            else:
                time.sleep(0.1)
        if not address:
            raise SystemExit("FAIL: the accessibility bus did not start")
        # Taken before the display's root window property, which other
        # sessions on the same display may set.
        env["AT_SPI_BUS_ADDRESS"] = address
        os.environ.update(DBUS_SESSION_BUS_ADDRESS=env["DBUS_SESSION_BUS_ADDRESS"], AT_SPI_BUS_ADDRESS=address)
        global pyatspi, Atspi, GLib
        import pyatspi
        from gi.repository import Atspi, GLib

    def start(self, argv, **kw):
        kw.setdefault("stdout", subprocess.DEVNULL)
        kw.setdefault("stderr", subprocess.DEVNULL)
        p = subprocess.Popen(argv, env=kw.pop("env", self.env), stdin=kw.pop("stdin", subprocess.DEVNULL), **kw)
        self.procs.append(p)
        return p

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def pump():
    ctx = GLib.MainContext.default()
    while ctx.iteration(False):
        pass


def wait_for(pred, what, timeout=WAIT):
    end = time.time() + timeout
    while time.time() < end:
        pump()
        try:
            value = pred()
        except Exception:  # an object that went away while looked at
            value = None
        if value:
            return value
        time.sleep(0.05)
    raise SystemExit("FAIL: timed out waiting for " + what)


class Events:
    """Announcements and name changes, as a reader receives them."""

    def __init__(self):
        self.seen = []
        pyatspi.Registry.registerEventListener(self.on_event, "object:announcement",
                                               "object:property-change:accessible-name")

    def on_event(self, event):
        try:
            self.seen.append((event.type, event.source.getRoleName(), event.source.name, event.any_data))
        except Exception:
            pass

    def announcements(self):
        return [e[3] for e in self.seen if e[0].startswith("object:announcement")]

    def names_of(self, role):
        return [e[3] for e in self.seen if e[0].startswith("object:property-change:accessible-name") and e[1] == role]


def application(name):
    def find():
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            a = desktop.getChildAtIndex(i)
            if a is not None and a.name == name:
                return a
        return None
    return wait_for(find, "the program %s on the accessibility bus" % name)


def window(app, title):
    def find():
        app.clear_cache()
        for i in range(app.childCount):
            w = app.getChildAtIndex(i)
            if w is not None and w.name == title and w.getState().contains(pyatspi.STATE_SHOWING):
                return w
        return None

    def shown():
        app.clear_cache()
        return [(w.getRoleName(), w.name) for w in (app.getChildAtIndex(i) for i in range(app.childCount))
                if w is not None]
    try:
        return wait_for(find, "the window %r" % title)
    except SystemExit:
        print("windows of %s: %s" % (app.name, shown()))
        raise


# Containers a reader passes through without stopping.
LAYOUT = {"filler", "panel", "scroll bar", "separator", "table column header", "viewport"}


def walk(obj, out=None):
    """Every object under obj a reader stops at, in reading order:
    (role, name, states, object)."""
    if out is None:
        out = []
    for i in range(obj.childCount):
        c = obj.getChildAtIndex(i)
        if c is None:
            continue
        role = c.getRoleName()
        states = set(pyatspi.stateToString(s) for s in c.getState().getStates())
        if role not in LAYOUT and role != "scroll pane" and role != "table cell":
            out.append((role, c.name, states, c))
        if role not in ("table", "tree table"):
            walk(c, out)
    return out


def check_tree(title, win, expected):
    """expected: (role, name, required states, forbidden states) per control
    in reading order. Also: nothing focusable without a name."""
    win.clear_cache()
    got = walk(win)
    # The toolkit lists a radio group's buttons last to first; a reader
    # speaks each with its position in the group, so only the set counts.
    def radio_order(items, name_of):
        items = list(items)
        i = 0
        while i < len(items):
            j = i
            while j < len(items) and items[j][0] == "radio button":
                j += 1
            items[i:j] = sorted(items[i:j], key=name_of)
            i = max(j, i + 1)
        return items
    got = radio_order(got, lambda g: g[1])
    expected = radio_order(expected, lambda e: e[1])
    check([(r, n) for r, n, _, _ in got] == [(e[0], e[1]) for e in expected],
          "%s: controls as a reader finds them:\n  got      %s\n  expected %s"
          % (title, [(r, n) for r, n, _, _ in got], [(e[0], e[1]) for e in expected]))
    for (role, name, states, _), e in zip(got, expected):
        for s in e[2]:
            check(s in states, "%s: %s %r is not %s (states %s)" % (title, role, name, s, sorted(states)))
        for s in e[3] if len(e) > 3 else ():
            check(s not in states, "%s: %s %r is %s" % (title, role, name, s))
    for role, name, states, _ in got:
        if "focusable" in states:
            check(name.strip() != "", "%s: a focusable %s has no name" % (title, role))
    return {(r, n): o for r, n, _, o in got}


def find(win, role, name=None):
    win.clear_cache()
    for r, n, _, o in walk(win):
        if r == role and (name is None or n == name):
            return o
    return None


def press(obj):
    """The button's action, as a reader's user presses it."""
    action = obj.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("click", "press", "activate", "toggle"):
            action.doAction(i)
            return
    action.doAction(0)


def press_by_keyboard(obj, window_title):
    """Focus on the button, then Space: the way to a modal dialog (a
    reader's action would wait inside the program until the dialog
    closes)."""
    obj.queryComponent().grabFocus()
    wait_for(lambda: obj.getState().contains(pyatspi.STATE_FOCUSED), "the focus on %r" % obj.name)
    key(window_title, "space")


def rows(table):
    table.clear_cache()
    out = []
    for i in range(table.childCount):
        c = table.getChildAtIndex(i)
        if c is not None and c.getRoleName() == "table cell":
            out.append(c.name)
    return out


def key(window_title, keysym):
    """A real key press to the window titled window_title."""
    r = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^%s$" % window_title.replace(".", "\\.")],
                       capture_output=True, text=True, timeout=WAIT)
    wid = r.stdout.split()[0] if r.stdout.split() else None
    if not check(wid is not None, "no X window titled %r" % window_title):
        return
    subprocess.run(["xdotool", "windowfocus", "--sync", wid], capture_output=True, timeout=WAIT)
    subprocess.run(["xdotool", "key", "--clearmodifiers", keysym], capture_output=True, timeout=WAIT)


def gone(app, title):
    def test():
        app.clear_cache()
        for i in range(app.childCount):
            w = app.getChildAtIndex(i)
            if w is not None and w.name == title and w.getState().contains(pyatspi.STATE_SHOWING):
                return False
        return True
    return test


BUTTON = "push button"
MAIN = "Stagehand Client 3.0/Win32"
ON = ("enabled", "sensitive", "showing")
FOCUS = ON + ("focusable",)


def run_deckhand(session, deckhand, setup, sim):
    env = session.env
    simlog = open(os.path.join(session.dir, "sim.log"), "w+")
    bot = session.start([sim, "--port", "0", "--account", "mira:practice-pw:3", "--keep-running", "--duration", "900",
                         "--status-every", "0", "--requests-every", "0"], stdin=subprocess.PIPE, stdout=simlog)

    def sim_log():
        simlog.flush()
        with open(simlog.name) as f:
            return f.read()
    wait_for(lambda: "listening " in sim_log(), "the bot simulator")
    port = sim_log().split("port=")[1].split()[0]

    def bot_says(command):
        bot.stdin.write((command + "\n").encode())
        bot.stdin.flush()
    subprocess.run([setup, "Practice B", "127.0.0.1", port, "mira", "2"], input=b"practice-pw\n", env=env,
                   check=True, capture_output=True)
    start = os.path.join(session.dir, "start")
    os.makedirs(start)
    out = open(os.path.join(session.dir, "deckhand.out"), "w")
    session.start([deckhand], cwd=start, stdout=out, stderr=subprocess.STDOUT)
    events = Events()
    app = application("deckhand")
    main = window(app, MAIN)

    main_controls = [
        (BUTTON, "Connections", FOCUS), (BUTTON, "Disconnected", FOCUS),
        ("image", "Disconnected", ON),
        ("label", "SERVER STATUS", ON), ("label", "Response from Server", ON),
        ("label", "STREAM STATUS", ON), ("label", "Title", ON), ("label", "Stream Stats", ON),
        (BUTTON, "DJ Login", FOCUS), (BUTTON, "DJ Logout", FOCUS), (BUTTON, "Show Req Ded.", FOCUS),
        (BUTTON, "Show Ded. To.", FOCUS), (BUTTON, "Clear Req. List", FOCUS),
        ("table", "Requests", FOCUS), ("label", "No requests waiting", ON), (BUTTON, "History...", FOCUS),
        (BUTTON, "ADJ Next", FOCUS), (BUTTON, "Broadcast Msg", FOCUS), (BUTTON, "Do Spam", FOCUS),
        (BUTTON, "Die", FOCUS), (BUTTON, "Restart", FOCUS),
        (BUTTON, "Request Song", FOCUS), (BUTTON, "Count Me In", FOCUS), (BUTTON, "ADJ Force Off", FOCUS),
        (BUTTON, "ADJ Play", FOCUS), (BUTTON, "ADJ Reload", FOCUS), (BUTTON, "Options...", FOCUS),
        (BUTTON, "About...", FOCUS),
    ]
    check_tree("main dialog", main, main_controls)
    picture = find(main, "image")
    check(picture is not None and picture.description == "Connection status",
          "the status picture does not say it is the connection status")

    # Connect with the connect button: the picture's name follows what it
    # shows, and the response line is announced.
    press(find(main, BUTTON, "Disconnected"))
    wait_for(lambda: find(main, "image", "Connected"), "the status picture named Connected")
    wait_for(lambda: "Connected" in events.names_of("image"), "the status picture's name change to Connected")
    names = events.names_of("image")
    check("Connecting" in names and names.index("Connecting") < names.index("Connected"),
          "the status picture was not named Connecting before Connected: %s" % names)
    check(find(main, BUTTON, "Connected") is not None, "the connect button does not read Connected")

    bot_says("message The bot says hello")
    wait_for(lambda: find(main, "label", "The bot says hello"), "the response line as text")
    wait_for(lambda: "The bot says hello" in events.announcements(), "the response line announced")

    bot_says("status 7 9 100 Night Shift - Slow Song")
    wait_for(lambda: find(main, "label", "Night Shift - Slow Song"), "the stream title as text")
    wait_for(lambda: find(main, "label", "Listeners: 7/100, Peak: 9"), "the listener line as text")

    # A request while Deckhand is the active window: in the list as two
    # rows a reader reads one by one, and announced.
    key(MAIN, "shift")  # gives the window the focus
    wait_for(lambda: main.getState().contains(pyatspi.STATE_ACTIVE), "the main window active")
    bot_says("request Slow Song by The Band | Requested by Ana")
    table = find(main, "table", "Requests")
    wait_for(lambda: rows(table) == ["Slow Song by The Band", "Requested by Ana"], "the request rows")
    wait_for(lambda: "Request: Slow Song by The Band, Requested by Ana" in events.announcements(),
             "the request announced")
    table.clear_cache()
    cells = [table.getChildAtIndex(i) for i in range(table.childCount)]
    cell = next((c for c in cells if c is not None and c.getRoleName() == "table cell"), None)
    check(cell is not None and cell.getRoleName() == "table cell" and cell.name == "Slow Song by The Band",
          "the first request row does not read as its text")
    try:
        text = cell.queryText().getText(0, -1) if cell is not None else ""
    except NotImplementedError:
        text = cell.name if cell is not None else ""
    check(text == "Slow Song by The Band", "the first request row's text reads %r" % text)

    # Options: check boxes with their labels and states, Escape closes.
    press_by_keyboard(find(main, BUTTON, "Options..."), MAIN)
    options = window(app, "Stagehand Client Options...")
    check_tree("options dialog", options, [
        ("check box", "Beep on incoming request.", FOCUS + ("checked",)),
        ("check box", "Keep client window on top", FOCUS, ("checked",)),
        ("check box", "Reconnect when the connection drops", FOCUS + ("checked",)),
        ("check box", "Show a notification for requests", FOCUS + ("checked",)),
        ("label", "Keep the request history for (days, 0 for ever):", ON),
        ("spin button", "Keep the request history for (days, 0 for ever)", FOCUS),
        ("label", "Client Options", ON),
        (BUTTON, "Save & Close...", FOCUS),
    ])
    key("Stagehand Client Options...", "Escape")
    wait_for(gone(app, "Stagehand Client Options..."), "Escape to close the options dialog")

    press_by_keyboard(find(main, BUTTON, "About..."), MAIN)
    about = window(app, "About Stagehand Client...")
    compiled = next((n for r, n, _, _ in walk(about) if n.startswith("Compiled on ")), "Compiled on ...")
    check_tree("About box", about, [
        ("image", "Deckhand, Lumacast", ON), (BUTTON, "Parley Wiki", FOCUS), (BUTTON, "Lumacast", FOCUS),
        ("image", "A record", ON),
        ("label", "Stagehand DJ Client 3.0.4", ON), ("label", compiled, ON),
        ("label", "Copyright (C) 2026 the Lumacast project. All rights reserved.", ON),
        ("text", "Credits", ON + ("multi line",), ("editable",)),
        (BUTTON, "Close", FOCUS),
    ])
    key("About Stagehand Client...", "Escape")
    wait_for(gone(app, "About Stagehand Client..."), "Escape to close the About box")

    # The connection manager: fields named by their labels, showing the
    # whole of what they hold.
    press_by_keyboard(find(main, BUTTON, "Connections"), MAIN)
    mgr = window(app, "Connection Manager")
    check_tree("connection manager", mgr, [
        ("table", "Saved connections", FOCUS),
        ("label", "Parley Connection Name:", ON), ("text", "Parley Connection Name", FOCUS + ("editable",)),
        ("label", "Parley Hostname/IP Address:", ON), ("text", "Parley Hostname/IP Address", FOCUS + ("editable",)),
        ("label", "Your Parley Username:", ON), ("text", "Your Parley Username", FOCUS + ("editable",)),
        ("label", "Your Parley Password:", ON), ("password text", "Your Parley Password", FOCUS + ("editable",)),
        ("label", "Parley Remote Connection Port:", ON),
        ("text", "Parley Remote Connection Port", FOCUS + ("editable",)),
        ("radio button", "Auto", FOCUS, ("checked",)), ("radio button", "SSL Encrypted", FOCUS, ("checked",)),
        ("radio button", "Plain", FOCUS + ("checked",)),  # the saved connection's mode
        ("label", "Connection Type", ON), ("label", "Connection", ON),
        (BUTTON, "New...", FOCUS), (BUTTON, "Delete Selected", FOCUS), (BUTTON, "Forget Certificate", FOCUS),
        (BUTTON, "Connect", FOCUS), (BUTTON, "Exit", FOCUS),
    ])
    conlist = find(mgr, "table", "Saved connections")
    check(rows(conlist) == ["Practice B"], "the saved connections read %s" % rows(conlist))
    name_field = find(mgr, "text", "Parley Connection Name")
    check(name_field.queryText().getText(0, -1) == "Practice B", "the name field does not hold Practice B")
    key("Connection Manager", "Escape")
    wait_for(gone(app, "Connection Manager"), "Escape to close the connection manager")

    # Disconnect: the picture goes through Disconnecting to Disconnected.
    press(find(main, BUTTON, "Connected"))
    wait_for(lambda: find(main, "image", "Disconnected"), "the status picture named Disconnected")
    wait_for(lambda: events.names_of("image")[-1] == "Disconnected", "the status picture's name change")
    names = events.names_of("image")
    last = len(names) - 1 - names[::-1].index("Connected")
    check("Disconnecting" in names[last:], "the status picture was not named Disconnecting: %s" % names)
    check(find(main, BUTTON, "Disconnected") is not None, "the connect button does not read Disconnected")
    bot_says("quit")


def make_cert(session, name):
    key, crt, pem = (os.path.join(session.dir, name + ext) for ext in (".key", ".crt", ".pem"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "2", "-subj", "/CN=localhost", "-keyout", key, "-out", crt],
                   check=True, capture_output=True)
    with open(pem, "w") as out:
        out.write(open(crt).read() + open(key).read())
    return pem


def run_deckhand_trust(session, deckhand, setup, sim):
    """The question about a changed certificate, as a reader finds it."""
    env = session.env

    def start_bot(cert, port):
        log = open(os.path.join(session.dir, "sim-%s.log" % os.path.basename(cert)), "w+")
        bot = session.start([sim, "--port", str(port), "--cert", cert, "--account", "mira:practice-pw:3",
                             "--keep-running", "--duration", "900", "--status-every", "0", "--requests-every", "0"],
                            stdin=subprocess.PIPE, stdout=log)

        def text():
            log.flush()
            with open(log.name) as f:
                return f.read()
        wait_for(lambda: "listening " in text(), "the bot simulator")
        return bot, text().split("port=")[1].split()[0]

    first, port = start_bot(make_cert(session, "first"), 0)
    subprocess.run([setup, "Practice B", "127.0.0.1", port, "mira", "1"], input=b"practice-pw\n", env=env,
                   check=True, capture_output=True)
    start = os.path.join(session.dir, "start")
    os.makedirs(start)
    out = open(os.path.join(session.dir, "deckhand.out"), "w")
    session.start([deckhand], cwd=start, stdout=out, stderr=subprocess.STDOUT)
    app = application("deckhand")
    main = window(app, MAIN)
    press(find(main, BUTTON, "Disconnected"))
    wait_for(lambda: find(main, "image", "Connected (SSL encrypted)"), "the status picture named as SSL")
    # The bot comes back with another certificate; Deckhand reconnects.
    first.stdin.write(b"quit\n")
    first.stdin.flush()
    first.wait(WAIT)
    start_bot(make_cert(session, "second"), port)
    prompt = window(app, "Certificate changed")
    check(prompt.description == "Warning", "the trust prompt does not say it is a warning")
    check(prompt.getRoleName() in ("alert", "dialog"), "the trust prompt's role is %s" % prompt.getRoleName())
    controls = walk(prompt)
    labels = [n for r, n, _, _ in controls if r == "label"]
    check(any(n.startswith("The certificate of 127.0.0.1:%s is not the one you trusted before" % port) for n in labels),
          "the trust prompt's question is not readable text: %s" % labels)
    buttons = {n: st for r, n, st, _ in controls if r == BUTTON}
    check(set(buttons) == {"Yes", "No"}, "the trust prompt's buttons read %s" % sorted(buttons))
    for name, states in buttons.items():
        check({"enabled", "focusable", "showing"} <= states, "the trust prompt's %s is %s" % (name, sorted(states)))
    check("is default" in buttons.get("No", set()), "No is not the prompt's default button: %s" % buttons)
    press(next(o for r, n, _, o in controls if r == BUTTON and n == "No"))
    wait_for(gone(app, "Certificate changed"), "No to answer the trust prompt")
    check(find(main, BUTTON, "Disconnected") is not None, "after No the connect button does not read Disconnected")
    wait_for(lambda: find(main, "image", "Disconnected"), "the status picture named Disconnected")


def run_songsweep(session, program):
    session.start([program])
    app = application("songsweep")
    frame = window(app, "Cuewire Songsweep 2.1/Win32")
    check_tree("Songsweep", frame, [
        ("label", "Music Folder 1:", ON), ("text", "Music Folder 1", FOCUS + ("editable",)),
        (BUTTON, "Browse for Music Folder 1", FOCUS),
        ("label", "Music Folder 2:", ON), ("text", "Music Folder 2", FOCUS + ("editable",)),
        (BUTTON, "Browse for Music Folder 2", FOCUS),
        ("label", "Music Folder 3:", ON), ("text", "Music Folder 3", FOCUS + ("editable",)),
        (BUTTON, "Browse for Music Folder 3", FOCUS),
        ("table", "Log", FOCUS),
        ("label", "Playlist File:", ON), ("text", "Playlist File", FOCUS + ("editable",)),
        (BUTTON, "Browse for Playlist File", FOCUS),
        (BUTTON, "Delete Scan Cache", FOCUS), (BUTTON, "Scan Music", FOCUS), ("check box", "Compress", FOCUS),
    ])


def run_songsweep2(session, program):
    session.start([program])
    app = application("songsweep2")
    dlg = window(app, "Cuewire Songsweep 2.1/Win32")
    ro = ("enabled", "showing", "focusable")
    check_tree("Songsweep2", dlg, [
        (BUTTON, "Scan Music", FOCUS), (BUTTON, "Delete Scan Cache", FOCUS),
        ("label", "Music Folder(s)", ON),
        ("label", "Music Folder 1:", ON), ("text", "Music Folder 1", ro, ("editable",)),
        (BUTTON, "Browse for Music Folder 1", FOCUS),
        ("label", "Music Folder 2:", ON), ("text", "Music Folder 2", ro, ("editable",)),
        (BUTTON, "Browse for Music Folder 2", FOCUS),
        ("label", "Music Folder 3:", ON), ("text", "Music Folder 3", ro, ("editable",)),
        (BUTTON, "Browse for Music Folder 3", FOCUS),
        ("label", "Log", ON), ("table", "Log", FOCUS),
        ("label", "Playlist File:", ON), ("text", "Playlist File", ro, ("editable",)),
        (BUTTON, "Browse for Playlist File", FOCUS),
        ("check box", "Compress", FOCUS),
        (BUTTON, "Clear Music Folder 1", FOCUS), (BUTTON, "Clear Music Folder 2", FOCUS),
        (BUTTON, "Clear Music Folder 3", FOCUS),
    ])


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    if not os.environ.get("DISPLAY"):
        print("no display: skipped")
        return SKIP
    for tool in ("dbus-daemon", "gdbus", "xdotool", "openssl", "/usr/libexec/at-spi-bus-launcher"):
        if not shutil.which(tool):
            print("FAIL: %s is missing (scripts/install-deps.sh installs it)" % tool)
            return 1
    session = Session()
    try:
        what = argv[1]
        if what == "deckhand" and len(argv) == 5:
            run_deckhand(session, *argv[2:])
        elif what == "deckhand-trust" and len(argv) == 5:
            run_deckhand_trust(session, *argv[2:])
        elif what == "songsweep" and len(argv) == 3:
            run_songsweep(session, argv[2])
        elif what == "songsweep2" and len(argv) == 3:
            run_songsweep2(session, argv[2])
        else:
            print(__doc__)
            return 2
    finally:
        if os.environ.get("A11Y_DEBUG") or faults and os.path.exists(os.path.join(session.dir, "deckhand.out")):
            print(open(os.path.join(session.dir, "deckhand.out")).read())
        session.close()
    if faults:
        print("%d fault(s)" % len(faults))
        return 1
    print("ok " + argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
