#!/usr/bin/env python3
"""End-to-end run of an installed zarivo updating itself, on a private X desktop.

    update_install.py --cmake PATH --build DIR --demo PATH --update-folder DIR --screenshots DIR

The program is installed with `cmake --install` into a temporary prefix and started from there
at login ("--autostart") against the demo service (feeds and pictures); a second start shows its
main window. Its update site is one of this script's own, over HTTPS on 127.0.0.1, offering 0.4.0
in turn with packages signed with the demo's key: first the build's package tampered, then one
with an entry that climbs out of its folder ("../"), one whose program exits at once and one whose
program crashes at its start, all of which the dialog must report while 0.3.7 goes on running
untouched and current, with nothing left in the data folder's updates/; then the build's real
package, after which 0.4.0 must run from its new folder in a new process that took over from the
old one, with the same data, the same arguments but "--autostart", and its main window shown.
"""

import argparse
import base64
import http.server
import io
import json
import os
import signal
import ssl
import subprocess
import sys
import tarfile
import threading
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the source tree for the modules below
sys.path.insert(0, str(Path(__file__).resolve().parent))
import run as e2e  # noqa: E402  (the shared runs of run.py)
from accessible import TextWatch, shown_texts  # noqa: E402
from desktop import Timeout, find_window, wait_for  # noqa: E402
from page import Page, sized  # noqa: E402

MANIFEST = "/client/desktop/update.json"
PACKAGE = "/downloads/zarivo-0.4.0-linux-x86_64.tar.gz"
NOTES = "深度浮雕图层新增视差灵敏度调节；修复多显示器下新闻小组件位置错乱的问题"


class UpdateSite:
    """The maker's download site: a manifest offering 0.4.0 and its package, over HTTPS with a
    certificate of its own that the program is told to trust."""

    def __init__(self, folder):
        folder = Path(folder)
        self.certificate = folder / "update-site.pem"
        key = folder / "update-site-key.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", str(key), "-out",
                        str(self.certificate), "-days", "2", "-subj", "/CN=zarivo e2e update site",
                        "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
        self.files = {}
        self.requests = []
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                site.requests.append(self.path)
                body = site.files.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(str(self.certificate), str(key))
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.origin = f"https://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def offer(self, package, signature):
        self.files[PACKAGE] = package
        entry = {"url": self.origin + PACKAGE, "size": len(package), "signature": signature}
        self.files[MANIFEST] = json.dumps(
            {"version": "0.4.0", "notes": NOTES, "pub_date": "2026-12-16T08:00:00+08:00",
             "platforms": {"linux-x86_64": entry}}, ensure_ascii=False).encode()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def sign(update_folder, package, folder):
    """The minisign signature of `package`, made with the demo's key the build made."""
    path = Path(folder) / "signed.tar.gz"
    path.write_bytes(package)
    subprocess.run(["minisign", "-S", "-s", str(Path(update_folder) / "update-key.sec"), "-m",
                    str(path), "-x", f"{path}.minisig"], check=True, capture_output=True,
                   stdin=subprocess.DEVNULL)
    return Path(f"{path}.minisig").read_text()


def package(program, climbing=False):
    """A package of 0.4.0 with `program` as its zarivo; when `climbing`, its last entry climbs
    from its folder into the running version's."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz", format=tarfile.PAX_FORMAT) as archive:
        def add(name, data=None, mode=0o644):
            info = tarfile.TarInfo(name)
            if data is None:
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                archive.addfile(info)
            else:
                info.size, info.mode = len(data), mode
                archive.addfile(info, io.BytesIO(data))
        add("zarivo-0.4.0/")
        add("zarivo-0.4.0/zarivo", program, 0o755)
        if climbing:
            add("zarivo-0.4.0/../0.3.7/zarivo", b"#!/bin/sh\necho replaced\n", 0o755)
    return buffer.getvalue()


def processes_of(program):
    """The ids of the processes running `program`."""
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if os.readlink(entry / "exe") == program:
                    found.append(int(entry.name))
            except OSError:
                pass
    return found


def running_program(process):
    return os.readlink(f"/proc/{process.proc.pid}/exe")


def shows(page, text, exactly=False):
    """True when the page shows `text` within one element's text (or as a whole line of it)."""
    shown = shown_texts(page.desktop.env, page.title)
    if exactly:
        return any(text in block.split("\n") for block in shown)
    return any(text in block for block in shown)


def open_dialog(page, site, manually):
    """The update dialog with 0.4.0 offered; a manual check from the system tab when asked (once
    the page's own checks are over, see silent_checks_over)."""
    def dialog_open(elements):
        return sized(elements.get("update-modal-install"))
    if manually:
        page.click("update-modal-close")
        page.wait_until("the update dialog to close", lambda elements: not dialog_open(elements))
        page.click("tab-system")
        page.click("check-update-btn")
        try:
            page.wait_until("the update dialog", dialog_open)
        except AssertionError as failure:
            raise AssertionError(f"{failure}; the page shows the texts "
                                 f"{shown_texts(page.desktop.env, page.title)}; the site was "
                                 f"asked for {site.requests}") from None
    page.wait_until("the update dialog", dialog_open)
    wait_for("the dialog to offer v0.4.0", lambda: shows(page, "v0.4.0", exactly=True))


def silent_checks_over(page, site):
    """Waits until the page's two checks of its own (when it became visible, and ten seconds
    after its load) have been answered. Either would open its dialog again over the page if it
    answered after the dialog was put away, and take the click meant for a tab or a button."""
    wait_for("the page's two checks of its own",
             lambda: site.requests.count(MANIFEST) >= 2)
    page.enabled_element("check-update-btn")


def install(page, site):
    """Clicks "下载并安装" and waits until the program asks the site for the package."""
    asked = len(site.requests)
    page.click("update-modal-install")
    wait_for("the package to be asked for", lambda: PACKAGE in site.requests[asked:])


def expect_refused(run, zarivo, page, prefix, site, failure):
    open_dialog(page, site, manually=True)
    install(page, site)
    wait_for(f"the dialog to report {failure!r}", lambda: shows(page, "更新失败: " + failure))
    e2e.check(zarivo.running(), "a refused update ended the program")
    e2e.check(running_program(zarivo) == str(prefix / "lib/zarivo/0.3.7/zarivo"),
              f"the program runs from {running_program(zarivo)} after a refused update")
    e2e.check(os.readlink(prefix / "lib/zarivo/current") == "0.3.7",
              "a refused update switched the current version")
    e2e.check(sorted(p.name for p in (prefix / "lib/zarivo").iterdir()) == ["0.3.7", "current"],
              "a refused update left something beside the running version")
    updates = run.data / "updates"
    left = sorted(p.name for p in updates.iterdir()) if updates.exists() else []
    e2e.check(not left, f"a refused update left {left} in updates/")


def scenario_update(args):
    run = e2e.Run(args, "update")
    # Listening before any version starts, so that each one knows from its start that it is heard.
    watch = TextWatch(run.desktop.env)
    site = None
    new_version = None  # the process of 0.4.0, which this script's runs do not know
    try:
        prefix = run.root / "prefix"
        subprocess.run([args.cmake, "--install", args.build, "--prefix", str(prefix)], check=True,
                       capture_output=True)
        run.args.zarivo = str(prefix / "bin" / "zarivo")
        installed = (prefix / "lib/zarivo/0.3.7/zarivo").read_bytes()
        desktop_entry = prefix / "share/applications/com.zarivo.app.desktop"
        e2e.check(f'Exec="{prefix}/bin/zarivo"' in desktop_entry.read_text(),
                  "the desktop entry does not start the installed program")
        subprocess.run(["desktop-file-validate", str(desktop_entry)], check=True,
                       capture_output=True)
        e2e.check((prefix / "share/icons/hicolor/128x128/apps/com.zarivo.app.png").exists(),
                  "no icon installed")

        site = UpdateSite(run.root)
        built = Path(args.update_folder)
        good = (built / "zarivo-0.4.0-linux-x86_64.tar.gz").read_bytes()
        good_signature = (built / "zarivo-0.4.0-linux-x86_64.tar.gz.minisig").read_text()
        tampered = bytearray(good)
        tampered[len(tampered) // 2] ^= 0x20
        site.offer(bytes(tampered), good_signature)
        run.env.update({"ZARIVO_UPDATE_ENDPOINT": site.origin + MANIFEST,
                        "ZARIVO_UPDATE_PUBKEY": base64.b64encode(
                            (built / "update-key.pub").read_bytes()).decode(),
                        "ZARIVO_UPDATE_CA_FILE": str(site.certificate)})

        run.write_config(run.starter_config())
        # Started at login: no main window until the user starts it again.
        zarivo = run.start("--autostart", "--no-such-option-kept")
        wait_for("the first refresh", lambda: e2e.first_refresh_done(run))
        e2e.check(running_program(zarivo) == str(prefix / "lib/zarivo/0.3.7/zarivo"),
                  f"the installed program runs from {running_program(zarivo)}")
        main = run.window("main")
        e2e.check(not main.viewable(), "main is shown after a start at login")
        second = run.start()
        code = second.wait_exit()
        e2e.check(code == 0, f"a second start exited with {code}, not 0")
        wait_for("main to be shown by the second start", main.viewable)
        page = Page(run.desktop, main, e2e.TITLES["main"])

        # Ten seconds after its load the page checks by itself and offers the tampered package.
        open_dialog(page, site, manually=False)
        install(page, site)
        wait_for("the dialog to report the tampered package",
                 lambda: shows(page, "更新失败: 更新包签名校验失败: 签名与文件内容不符"))
        run.screenshot("update-refused")
        silent_checks_over(page, site)

        program = (prefix / "lib/zarivo/0.3.7/zarivo").read_bytes()
        refused = [
            (package(program, climbing=True),
             "更新包无法解压: 条目 \"zarivo-0.4.0/../0.3.7/zarivo\" 路径含有 \"..\""),
            # Signed releases whose program cannot start: the running version must go on.
            (package(b"#!/bin/sh\nexit 3\n"), "新版本启动后退出（退出码 3），未完成启动"),
            (package(b"#!/bin/sh\nkill -SEGV $$\n"), "新版本启动时崩溃（信号 SIGSEGV）"),
        ]
        for offered, failure in refused:
            site.offer(offered, sign(built, offered, run.root))
            expect_refused(run, zarivo, page, prefix, site, failure)
            e2e.check((prefix / "lib/zarivo/0.3.7/zarivo").read_bytes() == installed,
                      "a refused package changed the running program")
        # The running version still serves later starts, so it still holds the guard.
        again = run.start()
        code = again.wait_exit()
        e2e.check(code == 0, f"a start after the refused updates exited with {code}, not 0")

        config = json.loads((run.data / "config.json").read_text(encoding="utf-8"))
        items = len(run.items())
        site.offer(good, good_signature)
        open_dialog(page, site, manually=True)
        install(page, site)
        new_program = str(prefix / "lib/zarivo/0.4.0/zarivo")
        # The new version starts beside the old one, which ends once it has taken over.
        code = zarivo.wait_exit()
        e2e.check(code == 0, f"the old version exited with {code}, not 0, after the update")
        found = wait_for("the program to run as 0.4.0", lambda: processes_of(new_program))
        new_version = found[0]
        e2e.check(len(found) == 1, f"{len(found)} processes run 0.4.0")
        # The new version makes itself current once it has reported that its pages loaded.
        wait_for("current to name 0.4.0",
                 lambda: os.readlink(prefix / "lib/zarivo/current") == "0.4.0")
        e2e.check(not (prefix / "lib/zarivo/.hand-over").exists(),
                  "the record of the hand-over is left after it")
        e2e.check((prefix / "lib/zarivo/0.3.7/zarivo").read_bytes() == installed,
                  "the update changed the old version's program")
        # The same arguments but the start at login: the user asked for the update.
        arguments = Path(f"/proc/{new_version}/cmdline").read_bytes().split(b"\0")[:-1]
        e2e.check(arguments == [run.args.zarivo.encode(), b"--no-such-option-kept"],
                  f"the new version started with {arguments}")

        # The new version's windows on the same data: its main window shown with its version,
        # the same settings. The old windows went with the old program.
        def new_main_window():
            window = find_window(run.desktop, e2e.TITLES["main"])
            return window if window and window.viewable() else None
        main = wait_for("the new version's main window to be shown", new_main_window)
        page = Page(run.desktop, main, e2e.TITLES["main"])
        page.click("tab-system")
        wait_for("the version v0.4.0 on the system tab",
                 lambda: shows(page, "v0.4.0", exactly=True) and not shows(page, "v0.3.7"))
        run.screenshot("updated-to-0.4.0")
        after = json.loads((run.data / "config.json").read_text(encoding="utf-8"))
        e2e.check(after["sources"] == config["sources"], "the update lost the subscriptions")
        wait_for("the item list after the restart", lambda: len(run.items()) >= items)
        # 0.4.0 is the running version now: it is no longer offered.
        # That answer shows for three seconds only: longer than a read of the page may take here.
        mark = watch.mark()
        page.click("check-update-btn")
        wait_for("the check to find nothing newer", lambda: watch.saw("✓ 已是最新版本", since=mark))
        single = subprocess.run(["pgrep", "-c", "-f", str(prefix / "bin/zarivo")],
                                capture_output=True, text=True).stdout.strip()
        e2e.check(single == "1", f"{single} processes of the program run after the update")
        # A later start reaches the new version, which took the single-instance guard over.
        later = run.start()
        code = later.wait_exit()
        e2e.check(code == 0, f"a start after the update exited with {code}, not 0")
        e2e.check(processes_of(new_program) == [new_version], "the new version did not go on")
    finally:
        if new_version:
            stop_process(new_version)
        if site:
            site.close()
        watch.close()
        run.close()


def stop_process(pid):
    """Ends the process `pid` (started by the program, not by this script) and waits for it."""
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        return
    wait_for(f"process {pid} to end", lambda: not Path(f"/proc/{pid}").exists()
             or Path(f"/proc/{pid}/stat").read_text().split(") ")[-1].startswith("Z"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--build", required=True, help="the build folder to install from")
    parser.add_argument("--demo", required=True)
    parser.add_argument("--update-folder", required=True, help="the demo's signed update")
    parser.add_argument("--screenshots", required=True)
    args = parser.parse_args()
    args.demo = os.path.abspath(args.demo)
    args.zarivo = None  # the installed program, once installed
    try:
        scenario_update(args)
    except (AssertionError, Timeout, subprocess.CalledProcessError) as failure:
        e2e.print_failure("update", failure)
        return 1
    finally:
        e2e.remove_runs()
    print("passed update")
    return 0


if __name__ == "__main__":
    sys.exit(main())
