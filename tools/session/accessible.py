"""The controls of a program's web page as the accessibility bus shows them: each element with an
id (and each heading), its role, name, text, states and place on the screen. The web engine publishes the page's
element ids, so a driver finds a button or a field where it really is instead of guessing pixels.

    accessible.py WINDOW_TITLE          prints the elements of that window's page as JSON
    accessible.py --texts WINDOW_TITLE  prints every text the page shows (each node's) as JSON
    accessible.py --watch               prints "ready", then each text any page is seen to show
                                        from then on, one JSON string per line, until stopped

The AT-SPI bindings live in the system's Python (python3-gi); `page_elements` runs this file with
an interpreter that has them, so the caller may run in any Python.
"""

import importlib.util
import json
import os
import subprocess
import sys
import threading

SYSTEM_PYTHON = "/usr/bin/python3"
STATES = ("focused", "focusable", "showing", "visible", "enabled", "checked")


def interpreter():
    """This Python when it has the bindings, else the system's one (where python3-gi installs)."""
    if importlib.util.find_spec("gi") is not None:
        return sys.executable
    if os.path.exists(SYSTEM_PYTHON):
        return SYSTEM_PYTHON
    raise OSError("no Python with the AT-SPI bindings (python3-gi)")


def _read(env, title, limit, *flags):
    """What this file prints for the window named `title` (run with `flags`), read as JSON."""
    try:
        result = subprocess.run([interpreter(), __file__, *flags, title], env=env,
                                capture_output=True, text=True, timeout=limit)
    except subprocess.TimeoutExpired:
        raise OSError(f"reading the page of {title!r} took over {limit} s") from None
    if result.returncode != 0:
        raise OSError(result.stderr.strip() or f"reading the page of {title!r} failed")
    return json.loads(result.stdout)


def page_elements(env, title, limit=60):
    """{id: element} of the page in the window named `title` on the desktop whose environment is
    `env`; an element is a dict with role, name, level, text, x, y, width, height and the STATES.
    A heading without an id is keyed "heading:" + its text."""
    elements = {}
    for element in _read(env, title, limit):
        elements.setdefault(element["id"], element)
    return elements


def shown_texts(env, title, limit=60):
    """Every text that the window named `title` shows, as the accessibility bus reads it to a user
    (lines and plain spans that have no control of their own included), one per node."""
    return _read(env, title, limit, "--texts")


def _frames(Atspi, title):
    """The frames named `title` of every program on the bus."""
    desktop = Atspi.get_desktop(0)
    for app_index in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(app_index)
        for index in range(app.get_child_count() if app else 0):
            frame = app.get_child_at_index(index)
            if frame is not None and frame.get_role_name() == "frame" and frame.get_name() == title:
                yield frame


def _atspi():
    import gi
    gi.require_version("Atspi", "2.0")
    from gi.repository import Atspi
    return Atspi


def _elements(title):
    Atspi = _atspi()
    wanted = {name: getattr(Atspi.StateType, name.upper()) for name in STATES}
    found = []

    def record(node):
        attributes = node.get_attributes() or {}
        role = node.get_role_name()
        if "id" in attributes:
            key = attributes["id"]
        elif role == "heading":
            key = "heading:" + node.get_name()
        else:
            return
        box = node.get_extents(Atspi.CoordType.SCREEN)
        states = node.get_state_set()
        element = {"id": key, "role": role, "name": node.get_name(),
                   "level": attributes.get("level"),
                   "x": box.x, "y": box.y, "width": box.width, "height": box.height}
        element.update({name: states.contains(state) for name, state in wanted.items()})
        element["text"] = (Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))
                           if "Text" in node.get_interfaces() else None)
        found.append(element)

    def walk(node):
        record(node)
        for index in range(node.get_child_count()):
            child = node.get_child_at_index(index)
            if child is not None:
                walk(child)

    for frame in _frames(Atspi, title):
        walk(frame)
    return found


def _texts(title):
    Atspi = _atspi()
    from gi.repository import GLib
    texts = []

    def walk(node):
        try:  # a node that goes away while it is read (the page changes) is skipped
            if "Text" in node.get_interfaces():
                texts.append(Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node)))
            children = [node.get_child_at_index(k) for k in range(node.get_child_count())]
        except GLib.GError:
            return
        for child in children:
            if child is not None:
                walk(child)

    for frame in _frames(Atspi, title):
        walk(frame)
    return texts


class TextWatch:
    """Every text that pages show from its start on, as the accessibility bus announces it: a
    text that a page shows for a moment only (a status line that hides itself) is seen even when
    reading the whole page takes longer than the moment. Start it before whatever shows the text,
    long enough before that the programs that show it know it listens (in practice: before they
    start); stop it with close()."""

    def __init__(self, env, limit=60):
        self._seen = []
        self._lock = threading.Lock()
        self._ready = threading.Event()
        self._process = subprocess.Popen([interpreter(), __file__, "--watch"], env=env,
                                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                         text=True)
        threading.Thread(target=self._read, daemon=True).start()
        if not self._ready.wait(limit):
            self.close()
            raise OSError(f"the accessibility watch did not start within {limit} s")

    def _read(self):
        if self._process.stdout.readline().strip() != "ready":
            return
        self._ready.set()
        for line in self._process.stdout:
            with self._lock:
                self._seen.append(json.loads(line))

    def mark(self):
        """A mark of what was seen so far, for saw(since=)."""
        with self._lock:
            return len(self._seen)

    def saw(self, text, since=0):
        """True once a text holding `text` was shown (after the mark `since`)."""
        with self._lock:
            return any(text in seen for seen in self._seen[since:])

    def times_seen(self, text, since=0):
        """How many times a text holding `text` was shown (after the mark `since`)."""
        with self._lock:
            return sum(text in seen for seen in self._seen[since:])

    def close(self):
        self._process.kill()
        self._process.wait()


def _watch():
    """Announces the text of each node that a page adds, then follows that node while it lasts:
    the engine announces a node when it appears, but not a change of the text it shows."""
    Atspi = _atspi()
    from gi.repository import GLib
    followed = []  # [node, last text], the latest last
    most_followed = 64

    def text_of(node):
        try:
            if "Text" in node.get_interfaces():
                return Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))
        except GLib.GError:  # gone already
            pass
        return None

    def announce(text):
        print(json.dumps(text, ensure_ascii=False), flush=True)

    def on_event(event):
        node = event.any_data
        if not event.type.startswith("object:children-changed:add") or node is None:
            return
        text = text_of(node)
        if text is None:
            return
        if text:
            announce(text)
        followed.append([node, text])
        del followed[:-most_followed]

    def follow():
        for entry in list(followed):
            text = text_of(entry[0])
            if text is None:
                followed.remove(entry)
            elif text != entry[1]:
                entry[1] = text
                if text:
                    announce(text)
        return True

    listener = Atspi.EventListener.new(on_event)
    listener.register("object:children-changed")
    GLib.timeout_add(100, follow)
    print("ready", flush=True)
    Atspi.event_main()


if __name__ == "__main__":
    if sys.argv[1] == "--watch":
        _watch()
    elif sys.argv[1] == "--texts":
        print(json.dumps(_texts(sys.argv[2]), ensure_ascii=False))
    else:
        print(json.dumps(_elements(sys.argv[1]), ensure_ascii=False))
