#!/usr/bin/env python3
"""Starts the demo picture service on 127.0.0.1 and zarivo against it.

    run_demo.py --zarivo PATH --demo PATH --screenshots DIR [zarivo arguments...]

The data folder is $APPDATA/com.zarivo.app; on its first use it is subscribed to the demo's free
channels. With no display, everything runs on a private X desktop (Xvfb, a window manager, a
session bus) and a screenshot of the screen is saved after the first refresh and after every
wallpaper change. Ctrl+C (or the tray's quit) ends both programs.
"""

import argparse
import json
import os
import re
import signal
import sys
import time
import urllib.request
from pathlib import Path

from desktop import Desktop, Process, read_registry_text, wait_for

DESKTOP_KEY = "Control Panel\\Desktop"


def source_url(feed_url):
    """The source address the main page subscribes for a catalogue channel's feed address."""
    match = re.search(r"(/vip)?/feeds/([^/]+)\.json$", feed_url)
    if not match:
        return feed_url
    return feed_url[:match.start()] + (match.group(1) or "") + "/channel/" + match.group(2)


def read_settings(path):
    if not path.exists():
        return None
    settings = dict(line.split("=", 1) for line in path.read_text().splitlines() if "=" in line)
    return settings if "ZARIVO_CDN_ENDPOINT" in settings else None


def starter_config(cdn):
    with urllib.request.urlopen(cdn + "/feeds/thumb.json", timeout=30) as answer:
        catalogue = json.load(answer)
    sources = []
    for group in catalogue["groups"]:
        for source in group["sources"]:
            for designer in source["designers"]:
                for channel in designer["channels"]:
                    if not channel.get("is_vip"):
                        sources.append({"uuid": channel["uuid"], "url": source_url(channel["feed_url"]),
                                        "name": channel["name"], "is_enabled": True})
    return {"sources": sources, "update_interval_minutes": 5,
            "wallpaper_switch_interval_minutes": 1}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zarivo", required=True)
    parser.add_argument("--demo", required=True)
    parser.add_argument("--screenshots", required=True)
    parser.add_argument("arguments", nargs="*")
    args = parser.parse_args()
    args.zarivo = os.path.abspath(args.zarivo)
    args.demo = os.path.abspath(args.demo)

    appdata = Path(os.environ["APPDATA"])
    data = appdata / "com.zarivo.app"
    work = appdata / "zarivo-run"
    work.mkdir(parents=True, exist_ok=True)
    screenshots = Path(args.screenshots)

    desktop = None
    env = dict(os.environ)
    if not env.get("DISPLAY"):
        desktop = Desktop(work)
        env = dict(desktop.env)
        print(f"run: no display here, so zarivo runs on a private X desktop {desktop.display}; "
              f"screenshots go to {screenshots}/")
    processes = []
    try:
        port_file = work / "demo.env"
        port_file.unlink(missing_ok=True)
        demo = Process("demo-service", [args.demo, "--port-file", str(port_file)], env, work)
        processes.append(demo)
        settings = wait_for("the demo service", lambda: read_settings(port_file))
        for name, value in settings.items():
            if name.startswith("ZARIVO_") and not name.startswith("ZARIVO_DEMO_"):
                env[name] = value
        print(f"run: demo service at {settings['ZARIVO_CDN_ENDPOINT']}; VIP login: client number "
              f"{settings.get('ZARIVO_DEMO_CLIENT_ID')}, phone {settings.get('ZARIVO_DEMO_PHONE')}")
        if not (data / "config.json").exists():
            data.mkdir(parents=True, exist_ok=True)
            config = starter_config(settings["ZARIVO_CDN_ENDPOINT"])
            (data / "config.json").write_text(json.dumps(config, ensure_ascii=False, indent=2),
                                              encoding="utf-8")
            print(f"run: {data}/config.json subscribes the demo's {len(config['sources'])} free "
                  "channels")
        registry = Path(env.get("ZARIVO_REGISTRY_FILE") or
                        Path(env.get("XDG_CONFIG_HOME") or Path.home() / ".config")
                        / "zarivo-win32" / "registry.json")
        zarivo = Process("zarivo", [args.zarivo, *args.arguments], env, work)
        processes.append(zarivo)
        print(f"run: zarivo started; its output is in {zarivo.log_path}; Ctrl+C ends it")
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
        shown = read_registry_text(registry, DESKTOP_KEY, "Wallpaper")
        count = 0
        while zarivo.running():
            wallpaper = read_registry_text(registry, DESKTOP_KEY, "Wallpaper")
            if desktop and wallpaper and wallpaper != shown:
                shown = wallpaper
                count += 1
                # Give the pages a moment to show the new item before the picture is taken.
                time.sleep(3)
                path = screenshots / f"screen-{count:03d}.png"
                desktop.screenshot(path)
                print(f"run: wallpaper {wallpaper}; screenshot {path}")
            time.sleep(0.5)
        return zarivo.proc.returncode
    except KeyboardInterrupt:
        return 0
    finally:
        for process in reversed(processes):
            process.stop()
        if desktop:
            desktop.close()


if __name__ == "__main__":
    sys.exit(main())
