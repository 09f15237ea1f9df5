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
import signal
import sys
import time
from pathlib import Path

from demo_catalogue import program_settings, read_settings, starter_config
from desktop import Desktop, Process, read_wallpaper, wait_for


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
        env.update(program_settings(settings))
        print(f"run: demo service at {settings['ZARIVO_CDN_ENDPOINT']}; VIP login: client number "
              f"{settings.get('ZARIVO_DEMO_CLIENT_ID')}, phone {settings.get('ZARIVO_DEMO_PHONE')}")
        if not (data / "config.json").exists():
            data.mkdir(parents=True, exist_ok=True)
            config = starter_config(settings["ZARIVO_CDN_ENDPOINT"], update_minutes=5,
                                    switch_minutes=1)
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
        shown = read_wallpaper(registry)
        count = 0
        while zarivo.running():
            wallpaper = read_wallpaper(registry)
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
