"""What the runs against the demo service share: its settings file, its channel catalogue and the
starter configuration that subscribes a fresh data folder to its channels."""

import json
import re
import urllib.request
from pathlib import Path


def read_settings(path):
    """The NAME=value lines the demo service writes with --port-file, or None until it is whole."""
    path = Path(path)
    if not path.exists():
        return None
    settings = dict(line.split("=", 1) for line in path.read_text().splitlines() if "=" in line)
    return settings if "ZARIVO_CDN_ENDPOINT" in settings else None


def program_settings(settings):
    """The settings meant for zarivo's environment (the demo's own ZARIVO_DEMO_* are not)."""
    return {name: value for name, value in settings.items()
            if name.startswith("ZARIVO_") and not name.startswith("ZARIVO_DEMO_")}


def source_url(feed_url):
    """The source address the main page subscribes for a catalogue channel's feed address."""
    match = re.search(r"(/vip)?/feeds/([^/]+)\.json$", feed_url)
    if not match:
        return feed_url
    return feed_url[:match.start()] + (match.group(1) or "") + "/channel/" + match.group(2)


def catalogue(cdn):
    with urllib.request.urlopen(cdn + "/feeds/thumb.json", timeout=30) as answer:
        return json.load(answer)


def channels(cdn):
    """Every channel of the catalogue, free and VIP, in catalogue order."""
    for group in catalogue(cdn)["groups"]:
        for source in group["sources"]:
            for designer in source["designers"]:
                yield from designer["channels"]


def starter_config(cdn, vip=False, update_minutes=30, switch_minutes=0):
    """A configuration subscribed to the demo's free channels, and to its VIP ones when `vip`."""
    sources = [{"uuid": c["uuid"], "url": source_url(c["feed_url"]), "name": c["name"],
                "is_enabled": True}
               for c in channels(cdn) if vip or not c.get("is_vip")]
    return {"sources": sources, "update_interval_minutes": update_minutes,
            "wallpaper_switch_interval_minutes": switch_minutes}
