#!/usr/bin/env python3
"""What a screen reader gets from the real application through the real AT-SPI bridge.

Started by scripts/check-accessibility inside a private D-Bus session (at-spi2-core's bus) with the
application on Xvfb and an emulated MERRIDEX preloaded (as scripts/demo does). It finds the window
in the accessibility tree, checks names, roles and label-for relations, presses "Start update"
through the bridge as assistive technology would, and records every event a screen reader speaks
(focus, name and description changes, announcements) until the result has been spoken.

  screenreader.py --expect success|failure --version x.y.z --transcript out.txt -- <command that starts the app>
Exit code 0 when every check held.
"""
import argparse
import os
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

APP_TIMEOUT_S = 60
UPDATE_TIMEOUT_S = 120

SPOKEN_EVENTS = [
    "focus:",
    "object:state-changed:focused",
    "object:property-change:accessible-name",
    "object:property-change:accessible-description",
    "object:announcement",
]


def describe(acc):
    try:
        return "%s \"%s\"" % (acc.getRoleName(), acc.name)
    except Exception:  # the object may be gone already
        return "(gone)"


def walk(acc):
    yield acc
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        if child is not None:
            yield from walk(child)


def find_app(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    desktop.clear_cache()  # applications that registered since the last look
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def labelled_by(acc):
    names = []
    for relation in acc.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            for i in range(relation.getNTargets()):
                names.append(relation.getTarget(i).name)
    return names


class Checks:
    def __init__(self):
        self.failures = []

    def expect(self, condition, what):
        print(("ok      " if condition else "FAILED  ") + what, flush=True)
        if not condition:
            self.failures.append(what)


def check_tree(app, checks, version):
    """Names, roles and label-for relations of the form."""
    objects = list(walk(app))

    def one(role, name):
        found = [o for o in objects if o.getRole() == role and o.name == name]
        checks.expect(len(found) == 1, "%s \"%s\" is there" % (pyatspi.Accessible.getRoleName(found[0]) if found else role, name))
        return found[0] if found else None

    frame = one(pyatspi.ROLE_FRAME, "MERRIDEX updater v" + version)
    field = one(pyatspi.ROLE_TEXT, "Firmware file")
    one(pyatspi.ROLE_PUSH_BUTTON, "Browse")
    start = one(pyatspi.ROLE_PUSH_BUTTON, "Start update")
    one(pyatspi.ROLE_PROGRESS_BAR, "Update progress")
    one(pyatspi.ROLE_TEXT, "Update log")
    status = one(pyatspi.ROLE_LABEL, "Waiting to start")
    if field is not None:
        checks.expect("Firmware file:" in labelled_by(field), "the path field is labelled by \"Firmware file:\"")
    if status is not None:
        checks.expect("Status:" in labelled_by(status), "the status is labelled by \"Status:\"")
        checks.expect(status.name.count("Status:") == 0, "the status's own name does not repeat \"Status:\"")
    verdicts = [o for o in objects if o.getRole() == pyatspi.ROLE_LABEL and o.name.startswith("DfuSe firmware for ")]
    checks.expect(len(verdicts) == 1, "the file's verdict is there: %s" % (verdicts[0].name if verdicts else "none"))
    return frame, start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--expect", choices=["success", "failure"], required=True)
    parser.add_argument("--transcript", required=True)
    parser.add_argument("--version", required=True, help="the project's version, as the window title shows it")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command and args.command[0] == "--" else args.command

    checks = Checks()
    transcript = []
    start_time = time.monotonic()
    state = {"pressed": False, "result": None}
    expected_start = "Success. " if args.expect == "success" else "Firmware update failed. "

    def on_event(event):
        if not state["pressed"]:
            return
        source = event.source
        try:
            role = source.getRoleName()
            name = source.name
            description = source.description
        except Exception:
            return
        if event.type.startswith("object:state-changed:focused") and not event.detail1:
            return  # focus leaving: nothing is said
        line = "%7.2fs  %-46s %s \"%s\"" % (time.monotonic() - start_time, event.type, role, name)
        if event.type.startswith("object:property-change:accessible-description") or (
                event.type.startswith(("focus:", "object:state-changed:focused")) and description):
            line += "  description: \"%s\"" % description
        if event.type.startswith("object:announcement"):
            line += "  announced: \"%s\"" % event.any_data
        transcript.append(line)
        # The result spoken with the focus: the focused button's description.
        if (event.type.startswith(("focus:", "object:state-changed:focused"))
                and role == "push button" and description.startswith(("Success. ", "Firmware update failed"))):
            state["result"] = (name, description)

    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1")
    app_process = subprocess.Popen(command, env=env)
    loop = GLib.MainLoop()

    def step():
        if app_process.poll() is not None:
            checks.expect(False, "the application is still running (it exited with %d)" % app_process.returncode)
            loop.quit()
            return False
        elapsed = time.monotonic() - start_time
        if not state["pressed"]:
            app = find_app(app_process.pid)
            if app is None or app.childCount == 0:
                if elapsed > APP_TIMEOUT_S:
                    checks.expect(False, "the application's window reached the accessibility bus")
                    loop.quit()
                    return False
                return True
            time.sleep(1.0)  # the file's verdict comes from the worker thread
            # Listening from here on: a bridge that sees listeners before the application has
            # registered may keep it from registering.
            pyatspi.Registry.registerEventListener(on_event, *SPOKEN_EVENTS)
            frame, start = check_tree(app, checks, args.version)
            if start is None:
                loop.quit()
                return False
            action = start.queryAction()
            names = [action.getName(i) for i in range(action.nActions)]
            checks.expect("Press" in names, "\"Start update\" has the action Press (%s)" % ", ".join(names))
            state["pressed"] = True
            transcript.append("%7.2fs  (assistive technology presses \"Start update\")" % elapsed)
            action.doAction(names.index("Press") if "Press" in names else 0)
            return True
        if state["result"] is not None or elapsed > UPDATE_TIMEOUT_S:
            GLib.timeout_add(500, lambda: loop.quit())  # what follows the result at once
            return False
        return True

    GLib.timeout_add(200, step)
    loop.run()
    pyatspi.Registry.deregisterEventListener(on_event, *SPOKEN_EVENTS)

    result = state["result"]
    checks.expect(result is not None, "the result reached the focus with its description")
    if result is not None:
        checks.expect(result[0] == "Start update" and result[1].startswith(expected_start),
                      "the %s was spoken: %s: %s" % (args.expect, result[0], result[1]))
    app_process.terminate()
    try:
        app_process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        app_process.kill()

    with open(args.transcript, "w", encoding="utf-8") as out:
        out.write("What a screen reader gets after \"Start update\" is pressed (%s):\n" % args.expect)
        out.write("\n".join(transcript) + "\n")
    print("transcript: %s" % args.transcript, flush=True)
    if checks.failures:
        print("%d check(s) failed" % len(checks.failures), flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
