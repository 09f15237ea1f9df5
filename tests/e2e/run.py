#!/usr/bin/env python3
"""End-to-end runs of zarivo against the demo service on a private X desktop.

    run.py --zarivo PATH --demo PATH --screenshots DIR SCENARIO

Each scenario starts its own desktop, demo service and data folder, and checks what a user would
see and what the program leaves on disk. Scenarios: first-run, autostart, depth, kill, vip.
"""

import argparse
import json
import os
import random
import shutil
import sqlite3
import sys
import urllib.parse
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "session"))
from demo_catalogue import channels, program_settings, read_settings, starter_config
from desktop import (Desktop, Timeout, find_window, private_dir, private_program_env,
                     read_wallpaper, wait_for)
from page import Page, sized

TITLES = {"main": "zarivo", "widget-news": "News Widget", "widget-controller": "Controller Widget",
          "widget-depth": "Depth Widget"}
PICTURE_SIGNATURES = (b"\x89PNG\r\n\x1a\n", b"RIFF", b"\xff\xd8\xff", b"GIF8")


RUNS = []


class Run:
    """One demo service and one data folder on one desktop; zarivo started as often as asked."""

    def __init__(self, args, name, new_item_seconds=None, desktop=Desktop):
        RUNS.append(self)
        self.args = args
        self.name = name
        self.root = private_dir(f"zarivo-e2e-{name}-")
        self.desktop = desktop(self.root)
        self.appdata = self.root / "appdata"
        self.data = self.appdata / "com.zarivo.app"
        self.registry = self.root / "registry.json"
        self.screens = Path(args.screenshots)
        self.started = 0
        demo_args = [args.demo, "--port-file", str(self.root / "demo.env")]
        if new_item_seconds:
            demo_args += ["--new-item-seconds", str(new_item_seconds)]
        self.demo = self.desktop.spawn("demo", demo_args, self.desktop.env)
        self.settings = wait_for("the demo service's settings",
                                 lambda: read_settings(self.root / "demo.env"))
        self.cdn = self.settings["ZARIVO_CDN_ENDPOINT"]
        self.env = dict(self.desktop.env)
        self.env.update(program_settings(self.settings))
        self.env.update(private_program_env(self.root))

    def write_config(self, config):
        self.data.mkdir(parents=True, exist_ok=True)
        (self.data / "config.json").write_text(json.dumps(config, ensure_ascii=False, indent=2),
                                               encoding="utf-8")

    def starter_config(self, vip=False):
        return starter_config(self.cdn, vip=vip)

    def channels(self):
        return channels(self.cdn)

    def start(self, *arguments):
        self.started += 1
        return self.desktop.spawn(f"zarivo-{self.started}", [self.args.zarivo, *arguments],
                                  self.env, cwd=str(self.root))

    # ---- what the program left on disk

    def items(self):
        path = self.data / "items.json"
        return json.loads(path.read_text(encoding="utf-8")) if path.exists() else []

    def wallpaper(self):
        return read_wallpaper(self.registry)

    def cached_files(self):
        cache = self.data / "cache"
        return [p for p in cache.rglob("*") if p.is_file()] if cache.exists() else []

    def database_rows(self, table):
        db = self.data / "cache.db"
        if not db.exists():
            return 0
        with sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=30) as connection:
            return connection.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0]

    def window(self, label):
        return wait_for(f"the window {label!r}", lambda: find_window(self.desktop, TITLES[label]))

    def screenshot(self, name):
        path = self.screens / f"{name}.png"
        self.desktop.screenshot(path)
        print(f"screenshot: {path}")

    def close(self):
        self.desktop.close()


def has_picture(path):
    try:
        with open(path, "rb") as file:
            head = file.read(12)
    except OSError:
        return False
    return any(head.startswith(s) for s in PICTURE_SIGNATURES) and os.path.getsize(path) > 1000


def first_refresh_done(run):
    items = run.items()
    if not items:
        return False
    wallpaper = run.wallpaper()
    if not wallpaper or not has_picture(wallpaper):
        return False
    return Path(wallpaper).resolve().is_relative_to((run.data / "cache").resolve())


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def expect_window_properties(run):
    main = run.window("main")
    news = run.window("widget-news")
    controller = run.window("widget-controller")
    depth = run.window("widget-depth")
    for widget in (news, controller):
        wait_for("a widget out of the taskbar and kept below other windows",
                 lambda: all(s in widget.prop("_NET_WM_STATE") for s in
                             ("_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_BELOW")), limit=60)
        wait_for("the widget to be shown", widget.viewable)
    check("_NET_WM_STATE_SKIP_TASKBAR" not in main.prop("_NET_WM_STATE"),
          "main is out of the taskbar")
    x, y, width, height = wait_for("the controller docked at the right edge",
                                   lambda: docked_right(controller))
    print(f"controller at {x},{y} {width}x{height}")
    return main, news, controller, depth


def docked_right(controller):
    x, y, width, height = controller.geometry()
    return (x, y, width, height) if width == 450 and x + width == 1920 and y == 0 else None


def tray_activate(run, label_start):
    """Chooses a tray menu item through the indicator's exported menu on the session bus."""
    from tray_menu import activate
    activate(run.desktop.env, label_start)


# ---- scenarios

def scenario_first_run(args):
    run = Run(args, "first-run", new_item_seconds=20)
    try:
        run.write_config(run.starter_config())
        zarivo = run.start()
        wait_for("the first refresh to fill items.json and set a cached wallpaper",
                 lambda: first_refresh_done(run))
        check(run.database_rows("file_cache") > 0, "cache.db records no file")
        check(run.database_rows("feed_meta") > 0, "cache.db records no feed")
        main, news, controller, depth = expect_window_properties(run)
        wait_for("main to be shown after a manual start", main.viewable)
        check(not depth.viewable(), "the depth layer shows while depth is off")
        run.screenshot("main-window")

        run.desktop.x(["wmctrl", "-i", "-c", main.xid])
        wait_for("main to hide when closed", lambda: not main.viewable())
        check(zarivo.running(), "closing main ended the program")
        run.screenshot("wallpaper-with-widgets")

        second = run.start()
        code = second.wait_exit()
        check(code == 0, f"a second start exited with {code}, not 0")
        wait_for("main to be shown again by the second start", main.viewable)

        before = run.wallpaper()
        tray_activate(run, "⏭️")
        wait_for("the tray's next item to switch the wallpaper", lambda: run.wallpaper() != before)

        count = len(run.items())
        newest = {item["publish_time"] for item in run.items()}
        wait_for("the demo service to publish a new item", lambda: demo_published_after(run, newest))
        tray_activate(run, "🔄")
        wait_for("the tray's refresh item to bring the new item",
                 lambda: len(run.items()) > count)

        tray_activate(run, "❌")
        code = zarivo.wait_exit()
        check(code == 0, f"quit exited with {code}, not 0")
    finally:
        run.close()


def demo_published_after(run, known_times):
    for channel in run.channels():
        if channel.get("is_vip"):
            continue
        url = channel["feed_url"]
        if url.startswith("/"):
            url = run.cdn + url
        with urllib.request.urlopen(url, timeout=30) as answer:
            feed = json.load(answer)
        if any(item["publish_time"] not in known_times for item in feed["items"]):
            return True
    return False


def scenario_autostart(args):
    run = Run(args, "autostart")
    try:
        run.write_config(run.starter_config())
        zarivo = run.start("--autostart")
        wait_for("the first refresh", lambda: first_refresh_done(run))
        main, news, controller, depth = expect_window_properties(run)
        check(not main.viewable(), "main is shown after a start at login")
        second = run.start("--autostart")
        code = second.wait_exit()
        check(code == 0, f"a second start exited with {code}, not 0")
        wait_for("main to be shown by the second start", main.viewable)
        zarivo.kill()
    finally:
        run.close()


def varied(rgb):
    """More than a handful of colours: a picture, not a flat background."""
    return len({rgb[i:i + 3] for i in range(0, len(rgb) - 2, 3)}) > 16


def scenario_depth(args):
    run = Run(args, "depth")
    try:
        run.write_config(dict(run.starter_config(), depth_enabled=True))
        zarivo = run.start("--autostart")
        wait_for("the first refresh", lambda: first_refresh_done(run))
        depth = run.window("widget-depth")
        wait_for("the depth layer to show", depth.viewable)
        wait_for("a depth mesh computed from the demo's depth map",
                 lambda: "[depth_compute]" in zarivo.output()
                 and any(run.root.rglob("depth_mesh.bin")))
        wait_for("the relief drawn over the screen's top left, where no widget is",
                 lambda: varied(run.desktop.screen_part(0, 0, 480, 270)))
        run.screenshot("depth-layer")
        zarivo.kill()
    finally:
        run.close()


def readable_state(run):
    """Every file the program keeps reads whole after a hard stop."""
    for name in ("items.json", "config.json"):
        path = run.data / name
        if path.exists():
            json.loads(path.read_text(encoding="utf-8"))
    db = run.data / "cache.db"
    with sqlite3.connect(str(db), timeout=30) as connection:
        verdict = connection.execute("PRAGMA integrity_check").fetchone()[0]
        check(verdict == "ok", f"cache.db is damaged: {verdict}")
        for (name,) in connection.execute("SELECT local_name FROM file_cache"):
            path = Path(name) if os.path.isabs(name) else run.data / "cache" / name
            check(path.exists(), f"cache.db records a file that is not there: {path}")
    for path in run.cached_files():
        if ".part-" in path.name:
            continue  # a write cut short before its rename: never read, removed by the clean-up
        if path.suffix == ".json":
            json.loads(path.read_text(encoding="utf-8"))
        else:
            check(has_picture(path), f"a cached file is not whole: {path}")


def scenario_kill(args):
    run = Run(args, "kill")
    try:
        run.write_config(dict(run.starter_config(), depth_enabled=True))
        zarivo = run.start("--autostart")
        files = random.Random(os.environ.get("ZARIVO_E2E_SEED")).randint(1, 12)
        wait_for(f"{files} cached files", lambda: len(run.cached_files()) >= files)
        zarivo.kill()
        print(f"killed after {len(run.cached_files())} cached files")
        readable_state(run)
        again = run.start("--autostart")
        wait_for("the restarted program's refresh", lambda: first_refresh_done(run))
        wait_for("the downloads to finish after the restart",
                 lambda: "images-downloaded" in again.output() or all_pictures_cached(run))
        readable_state(run)
        again.kill()
    finally:
        run.close()


def all_pictures_cached(run):
    items = run.items()
    return items and all(i.get("local_image_path") and has_picture(i["local_image_path"])
                         for i in items)


def vip_url(url):
    """The demo serves a VIP channel's feed and files only under /vip/, as the page tells them."""
    return bool(url) and "/vip/" in url


def vip_items(run):
    return [item for item in run.items() if vip_url(item.get("image_url"))]


def vip_cache_rows(run):
    db = run.data / "cache.db"
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=30) as connection:
        return [row for row in connection.execute("SELECT url, local_name FROM file_cache")
                if vip_url(row[0])]


def vip_pictures_cached(run):
    """Every VIP item has its picture on disk and recorded in cache.db (which keys a file by the
    address's path, the same on either route)."""
    items = vip_items(run)
    cached = {url for url, _ in vip_cache_rows(run)}
    return items and all(i.get("local_image_path") and has_picture(i["local_image_path"])
                         and urllib.parse.urlsplit(i["image_url"]).path in cached for i in items)


def about_text_shown(elements):
    """The about text is Markdown headed by a title; the panels' own headings are smaller."""
    return any(e["role"] == "heading" and e["level"] == "1" and sized(e) for e in elements.values())


# The main page's tabs in the order they are shown (the first differs from the start tab), each
# with what shows once the tab's panel has its content.
MAIN_TABS = {"vip": lambda e: sized(e.get("vip-login-btn")),
             "system": lambda e: sized(e.get("check-update-btn")),
             "about": about_text_shown,
             "sources": lambda e: sized(e.get("add-source-btn"))}


def show_tab(page, name, content):
    before = page.capture()
    page.click(f"tab-{name}")
    page.wait_until(f"the content of the tab {name!r}", content)
    page.settled_unlike(before, f"the main window to show the tab {name!r}")


def scenario_vip(args):
    run = Run(args, "vip")
    try:
        run.write_config(run.starter_config(vip=True))
        zarivo = run.start()
        wait_for("the first refresh and its downloads",
                 lambda: first_refresh_done(run) and all_pictures_cached(run)
                 and "后台图片下载完成" in zarivo.output())
        check(not vip_items(run), "the VIP channel's items came before the login")
        check(not vip_cache_rows(run), "the VIP channel's files were downloaded before the login")

        main = run.window("main")
        wait_for("main to be shown", main.viewable)
        page = Page(run.desktop, main, TITLES["main"])
        # Ten seconds after its load the main page checks for updates and offers the demo's:
        # "稍后" puts the dialog away before the tabs are toured (a click meant for a tab would
        # only close it).
        page.click("update-modal-close")
        page.wait_until("the update dialog to close",
                        lambda elements: not sized(elements.get("update-modal-close")))
        for name, content in MAIN_TABS.items():
            show_tab(page, name, content)
            run.screenshot(f"main-tab-{name}")

        show_tab(page, "vip", MAIN_TABS["vip"])
        page.type_into("vip-client-id", run.settings["ZARIVO_DEMO_CLIENT_ID"])
        page.type_into("vip-phone", run.settings["ZARIVO_DEMO_PHONE"])
        page.click("vip-login-btn")
        page.element("vip-logout-btn")
        wait_for("the VIP channel's pictures in the cache and the item list",
                 lambda: vip_pictures_cached(run))
        stored = (run.data / "config.json").read_text(encoding="utf-8")
        check(json.loads(stored).get("vip_token"), "the login stored no token")
        for secret in ("ZARIVO_DEMO_CLIENT_ID", "ZARIVO_DEMO_PHONE"):
            check(run.settings[secret] not in stored, f"config.json holds the {secret} in clear")
        print(f"{len(vip_items(run))} VIP items cached after the login")
        page.settled_unlike(None, "the main window to hold still after the login")
        run.screenshot("main-tab-vip-logged-in")
        zarivo.kill()
    finally:
        run.close()


SCENARIOS = {"first-run": scenario_first_run, "autostart": scenario_autostart,
             "depth": scenario_depth, "kill": scenario_kill, "vip": scenario_vip}


def print_failure(scenario, failure):
    """Says what failed, then the end of every log of the scenario's runs."""
    print(f"FAILED {scenario}: {failure}", file=sys.stderr)
    for run in RUNS:
        for log in sorted(run.root.glob("*.log")):
            lines = log.read_text(encoding="utf-8", errors="replace").splitlines()
            print(f"---- {log.name} (last 80 lines)", file=sys.stderr)
            print("\n".join(lines[-80:]), file=sys.stderr)


def remove_runs():
    for run in RUNS:
        shutil.rmtree(run.root, ignore_errors=True)


def main(scenarios, more_arguments=None):
    """Runs the scenario named on the command line; `more_arguments` adds a driver's own."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--zarivo", required=True)
    parser.add_argument("--demo", required=True)
    parser.add_argument("--screenshots", required=True)
    if more_arguments:
        more_arguments(parser)
    parser.add_argument("scenario", choices=sorted(scenarios))
    args = parser.parse_args()
    args.zarivo = os.path.abspath(args.zarivo)
    args.demo = os.path.abspath(args.demo)
    try:
        scenarios[args.scenario](args)
    except (AssertionError, Timeout) as failure:
        print_failure(args.scenario, failure)
        return 1
    finally:
        remove_runs()
    print(f"passed {args.scenario}")
    return 0


if __name__ == "__main__":
    sys.exit(main(SCENARIOS))
