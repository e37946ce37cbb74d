#!/usr/bin/env python3
"""What a screen reader gets from the real application through the real AT-SPI bridge.

Started by scripts/check-accessibility inside a private D-Bus session (at-spi2-core's bus) with the
application on Xvfb and an emulated MERRIDEX preloaded (as scripts/demo does). It finds the window
in the accessibility tree, checks names, roles and label-for relations, presses "Start update"
through the bridge as assistive technology would, and records every event until the result has
been spoken. What counts as spoken is what a screen reader says: a focus change (name and
description), a change of name or description of the focused object, text inserted into the focused
object, and announcements. The checks count those: each result and each change heard once.

  screenreader.py --expect success|failure|refused|dialog|close --version x.y.z --transcript out.txt -- <command>
success: two updates in a row (the second start must not speak the first one's result).
refused: a path with nothing behind it is typed into the field, key by key, and Tab pressed (the
verdict on it must be heard once), then "Start update" is pressed.
dialog: the sample file is chosen again in the file dialog (its verdict must be heard once), then
the update runs.
close: the window is closed during the update (the demo does it, MERRIDEX_DEMO_CLOSE_DURING=1):
the result must be heard while the question is up, then "Keep open" is pressed.
Exit code 0 when every check held.
"""
import argparse
import os
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

APP_TIMEOUT_S = 120
APP_REGISTER_S = 30  # the longest wait for one start of the application to reach the bus
APP_LAUNCHES = 3
UPDATE_TIMEOUT_S = 120

SPOKEN_EVENTS = [
    "focus:",
    "object:state-changed:focused",
    "object:property-change:accessible-name",
    "object:property-change:accessible-description",
    "object:announcement",
    "object:text-changed:insert",
]

GROUP_TITLES = ["Step 1: Select firmware update file", "Step 2: Apply firmware update", "Status:"]
MISSING_PATH = "/nonexistent/merridex-firmware.dfu"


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


def key(acc):
    """The same object in two events: its path on the bus."""
    try:
        return acc.path
    except Exception:
        return id(acc)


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
    told = verdict_of(field) if field is not None else ""
    verdicts = [o for o in objects if o.getRole() == pyatspi.ROLE_LABEL and told and o.name == told]
    checks.expect(len(verdicts) == 1 and told.startswith("MERRIDEX firmware, "),
                  "the file's verdict is there, and the path field tells it: %s" % (told or "none"))
    if verdicts:
        verdict = verdicts[0]
        checks.expect(verdict.getState().contains(pyatspi.STATE_FOCUSABLE), "the verdict can be reached with Tab")
        checks.expect(verdict.description.startswith("DfuSe firmware for 0483:df11"),
                      "the verdict's description is the technical summary: %s" % verdict.description)
    browse = [o for o in objects if o.getRole() == pyatspi.ROLE_PUSH_BUTTON and o.name == "Browse"]
    return frame, start, field, browse[0] if browse else None


FIELD_DESCRIPTION = "The path of the .dfu file to write into the MERRIDEX. Press Enter to start the update."
RESULT_STARTS = ("Success. ", "Firmware update failed", "Failed: ")


def verdict_of(field):
    """The verdict on the file, as the path field's description tells it after its own."""
    description = field.description or ""
    return description[len(FIELD_DESCRIPTION):].strip() if description.startswith(FIELD_DESCRIPTION) else ""


def xdotool(*args):
    """Keys typed and windows focused as a user and a window manager would (Xvfb has none)."""
    return subprocess.run(["xdotool"] + list(args), capture_output=True, text=True, timeout=30).stdout


def count_events(events, spoken, state, focus_moves_wanted):
    """(what, count, wanted) for each thing that must be heard once, or never."""
    after_press = events[state.get("pressed_at", 0):]
    counts = []
    # Labels renamed to their group's title (or to "Status:") when they empty.
    renamed = [e for e in events if e[0].startswith("object:property-change:accessible-name") and e[2] in GROUP_TITLES]
    counts.append(("labels renamed to a group's title", len(renamed), 0))
    # Text read out as it is inserted into the focused log.
    inserted = [s for s in spoken if s[0].startswith("object:text-changed:insert")]
    counts.append(("insertions read out of the focused log", len(inserted), 0))
    # A status said twice in a row: a change announced twice.
    statuses = [s[3] for s in spoken if s[0].startswith("object:property-change:accessible-name") and s[1] == "label"]
    repeats = sum(1 for a, b in zip(statuses, statuses[1:]) if a == b)
    counts.append(("status changes announced twice in a row", repeats, 0))
    focus_moves = [e for e in after_press if e[0].startswith("object:state-changed:focused")]
    # A refused start brings the focus to "Start update" once; an update moves it to the status and,
    # at its end, back to "Start update".
    if focus_moves_wanted is not None:
        counts.append(("focus moves after the press", len(focus_moves), focus_moves_wanted))
    if state.get("verdict") is not None:
        heard = [s for s in spoken[state["verdict_from"]:state["verdict_to"]] if state["verdict"] in s[3]]
        counts.append(("the new verdict on the file heard (%s)" % state["verdict_how"], len(heard), 1))
    # Each start: the status says the first stage as the focus reaches it, never the last result.
    previous = None
    for number, (start, end) in enumerate(state.get("updates", []), 1):
        first_status = [s for s in spoken[start:end] if s[1] == "label" and s[0].startswith("object:state-changed:focused")]
        said = first_status[0][3] if first_status else "(nothing)"
        if previous is None:
            counts.append(("update %d: the status at the focus says \"Searching USB devices\" (%s)" % (number, said),
                           int(said.startswith("Searching USB devices")), 1))
        else:
            counts.append(("update %d: the status at the focus repeats the last result \"%s\" (%s)" % (number, previous, said),
                           int(said.startswith(previous)), 0))
        results = state.get("results", [])
        previous = "Success" if len(results) >= number and results[number - 1].startswith("Success") else "Failed"
    if state.get("question_heard") is not None:
        counts.append(("the result heard while the close question is up", state["question_heard"], 1))
    return counts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--expect", choices=["success", "failure", "refused", "dialog", "close"], required=True)
    parser.add_argument("--transcript", required=True)
    parser.add_argument("--version", required=True, help="the project's version, as the window title shows it")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command and args.command[0] == "--" else args.command

    checks = Checks()
    transcript = []
    start_time = time.monotonic()
    state = {"listening": False, "pressed": False, "result": None, "focus": None}
    expected_start = {"success": "Success. ", "failure": "Firmware update failed. ", "refused": "Failed: ",
                      "dialog": "Success. ", "close": "Success. "}[args.expect]
    # Every event heard: (kind, role, name, what was said); `spoken` is what a screen reader says.
    events = []
    spoken = []

    def on_event(event):
        if not state["listening"]:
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
        # A change carries its new value: the object's name is read later and may have moved on.
        if event.type.startswith("object:property-change:accessible-name") and isinstance(event.any_data, str):
            name = event.any_data
        if event.type.startswith("object:property-change:accessible-description") and isinstance(event.any_data, str):
            description = event.any_data
        focus_event = event.type.startswith(("focus:", "object:state-changed:focused"))
        if event.type.startswith("object:state-changed:focused"):
            state["focus"] = key(source)
        focused = state["focus"] is not None and key(source) == state["focus"]
        line = "%7.2fs  %-46s %s \"%s\"" % (time.monotonic() - start_time, event.type, role, name)
        said = None
        if event.type.startswith("object:property-change:accessible-description") or (focus_event and description):
            line += "  description: \"%s\"" % description
        if event.type.startswith("object:announcement"):
            line += "  announced: \"%s\"" % event.any_data
            said = str(event.any_data)
        if event.type.startswith("object:text-changed:insert"):
            line += "  inserted: \"%s\"" % str(event.any_data).replace("\n", " ")[:80]
            if focused:
                said = str(event.any_data)
        if event.type.startswith("object:state-changed:focused"):
            said = "%s, %s" % (name, description) if description else name
        elif event.type.startswith("object:property-change:accessible-name") and focused:
            said = name
        elif event.type.startswith("object:property-change:accessible-description") and focused:
            said = description
        events.append((event.type, role, name, description))
        if said is not None:
            spoken.append((event.type, role, name, said))
            line = line.replace("  ", " *", 1)  # marked: a screen reader says this
        transcript.append(line)
        # The result spoken with the focus: the focused button's description.
        if (said is not None and role == "push button" and name == "Start update"
                and description.startswith(RESULT_STARTS)):
            state["result"] = (name, description)
            state.setdefault("results", []).append(description)
        # The result heard in the close question, with its focused button.
        if (said is not None and role == "push button" and name in ("Keep open", "Close")
                and description.startswith(RESULT_STARTS)):
            state["question_heard"] = state.get("question_heard", 0) + 1

    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1")
    app_process = subprocess.Popen(command, env=env)
    # Now and then the application never shows up on the accessibility bus: Qt 5's bridge connects
    # to the accessibility bus once, and when that bus does not take the connection yet it logs "Not
    # connected to D-Bus server" (QT_LOGGING_RULES=qt.accessibility.atspi*=true) and never tries
    # again. It is then started again, at most twice, and the transcript says so.
    launch = {"process": app_process, "at": time.monotonic(), "count": 1}
    loop = GLib.MainLoop()

    def step():
        app_process = launch["process"]
        if app_process.poll() is not None:
            checks.expect(False, "the application is still running (it exited with %d)" % app_process.returncode)
            loop.quit()
            return False
        elapsed = time.monotonic() - start_time
        if not state["pressed"]:
            app = find_app(app_process.pid)
            if app is None or app.childCount == 0:
                if time.monotonic() - launch["at"] > APP_REGISTER_S and launch["count"] < APP_LAUNCHES:
                    app_process.terminate()
                    try:
                        app_process.wait(timeout=20)
                    except subprocess.TimeoutExpired:
                        app_process.kill()
                    transcript.append("%7.2fs  (the application never reached the accessibility bus: started again)"
                                      % (time.monotonic() - start_time))
                    launch.update(process=subprocess.Popen(command, env=env), at=time.monotonic(),
                                  count=launch["count"] + 1)
                    return True
                if elapsed > APP_TIMEOUT_S:
                    checks.expect(False, "the application's window reached the accessibility bus")
                    loop.quit()
                    return False
                return True
            time.sleep(1.0)  # the file's verdict comes from the worker thread
            # Listening from here on: a bridge that sees listeners before the application has
            # registered may keep it from registering.
            pyatspi.Registry.registerEventListener(on_event, *SPOKEN_EVENTS)
            frame, start, field, browse = check_tree(app, checks, args.version)
            if start is None or field is None or browse is None:
                loop.quit()
                return False
            state["listening"] = True
            state["pressed"] = True
            driver["script"] = script(app, frame, start, field, browse)
            driver["wait"] = None
            return True
        # The script goes on once what it waits for has come (or its time has passed).
        wait = driver["wait"]
        if wait is not None:
            if time.monotonic() > driver["deadline"]:
                if callable(wait):
                    checks.expect(False, "%s came in time" % driver["what"])
                    loop.quit()
                    return False
            elif callable(wait) and not wait():
                return True
            elif not callable(wait):
                return True
        try:
            wait = next(driver["script"])
        except StopIteration:
            loop.quit()
            return False
        driver["what"] = getattr(wait, "__doc__", None) or "the next step"
        driver["wait"] = wait
        driver["deadline"] = time.monotonic() + (wait if not callable(wait) else UPDATE_TIMEOUT_S)
        return True

    driver = {}

    def note(what):
        transcript.append("%7.2fs  (%s)" % (time.monotonic() - start_time, what))

    def press(acc):
        action = acc.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        checks.expect("Press" in names, "\"%s\" has the action Press (%s)" % (acc.name, ", ".join(names)))
        note("assistive technology presses \"%s\"" % acc.name)
        action.doAction(names.index("Press") if "Press" in names else 0)

    def showing(app, names):
        """The application's window of one of these names, while it shows."""
        for i in range(app.childCount):
            window = app.getChildAtIndex(i)
            try:
                if window is not None and window.name in names and window.getState().contains(pyatspi.STATE_SHOWING):
                    return window
            except Exception:
                continue
        return None

    def focus_window(pattern):
        """As a window manager gives a window the focus (Xvfb has none): the newest of that name."""
        ids = xdotool("search", "--pid", str(launch["process"].pid), "--name", pattern).split()
        if ids:
            xdotool("windowfocus", "--sync", ids[-1])

    def until(predicate, what):
        predicate.__doc__ = what
        return predicate

    def one_update(start):
        results = len(state.get("results", []))
        begin = len(spoken)
        press(start)
        yield until(lambda: len(state.get("results", [])) > results, "the result of the update")
        yield 1.5  # what follows the result at once
        state.setdefault("updates", []).append((begin, len(spoken)))

    def script(app, frame, start, field, browse):
        state["pressed_at"] = len(events)
        if args.expect == "refused":
            # As a user would: into the field, a path with nothing behind it, key by key, then Tab.
            note("assistive technology types a missing path into the field, key by key, and presses Tab")
            field.queryComponent().grabFocus()
            yield 0.5
            state["verdict_from"] = len(spoken)
            xdotool("key", "ctrl+a")
            xdotool("type", "--delay", "5", MISSING_PATH)
            xdotool("key", "Tab")
            yield 3.0
            state.update(verdict="There is no file at this path", verdict_to=len(spoken), verdict_how="typed, then Tab")
            state["pressed_at"] = len(events)
            press(start)
            yield until(lambda: state["result"] is not None, "the refusal")
            yield 1.5
            return
        if args.expect == "dialog":
            # The file in the field chosen again in the dialog, by its name typed there.
            path = field.queryText().getText(0, -1)
            state["verdict_from"] = len(spoken)
            press(browse)
            yield until(lambda: showing(app, ["Select dfu binary"]), "the file dialog")
            yield 1.0
            focus_window("^Select dfu binary$")
            yield 0.5
            note("assistive technology types the file's path into the dialog and presses Enter")
            xdotool("type", "--delay", "5", path)
            xdotool("key", "Return")
            yield until(lambda: not showing(app, ["Select dfu binary"]), "the dialog's end")
            yield 0.3
            focus_window("^MERRIDEX updater")
            yield 3.0
            state.update(verdict=verdict_of(field), verdict_to=len(spoken), verdict_how="chosen in the file dialog")
            state["pressed_at"] = len(events)
        if args.expect == "close":
            # The demo closes the window during the update; the update ends while the question is up.
            state["question_heard"] = 0
            press(start)
            question = "^Update (in progress|finished|failed)$"
            titles = ["Update in progress", "Update finished", "Update failed"]
            yield until(lambda: showing(app, titles), "the close question")
            focus_window(question)
            yield until(lambda: state["question_heard"] > 0, "the result in the question")
            yield 1.0
            keep = [o for o in walk(app) if o.getRole() == pyatspi.ROLE_PUSH_BUTTON and o.name == "Keep open"]
            checks.expect(len(keep) == 1, "the question has \"Keep open\"")
            if keep:
                press(keep[0])
            yield until(lambda: not showing(app, titles), "the question's end")
            focus_window("^MERRIDEX updater")
            yield until(lambda: state["result"] is not None, "the result on \"Start update\"")
            yield 1.5
            return
        # Two updates in a row for success: the second start must not speak the first one's result.
        for _ in range(2 if args.expect == "success" else 1):
            yield from one_update(start)

    GLib.timeout_add(200, step)
    loop.run()
    pyatspi.Registry.deregisterEventListener(on_event, *SPOKEN_EVENTS)

    result = state["result"]
    checks.expect(result is not None, "the result reached the focus with its description")
    if result is not None:
        # After two updates in a row, the first one's: the MERRIDEX has restarted into its new
        # firmware then, and the second finds no MERRIDEX in its update mode.
        first = state["results"][0]
        checks.expect(first.startswith(expected_start), "the %s was spoken: %s: %s" % (args.expect, result[0], first))
        if args.expect == "success":
            checks.expect(result[1].startswith("Firmware update failed. No MERRIDEX"),
                          "the second update found no MERRIDEX in its update mode: %s" % result[1])
        heard = [s for s in spoken if result[1] in s[3]]
        # Once; after a close question, in the question and again back on "Start update".
        wanted = 2 if args.expect == "close" else 1
        checks.expect(len(heard) == wanted, "the result was spoken %d times (%d times)" % (wanted, len(heard)))
        if args.expect == "failure":
            checks.expect("left the USB bus" in result[1], "the failure was spoken with its cause")
    focus_moves = {"refused": 1, "success": 4, "close": None}.get(args.expect, 2)
    counts = count_events(events, spoken, state, focus_moves)
    for what, count, wanted in counts:
        checks.expect(count == wanted, "%s: %d (wanted %d)" % (what, count, wanted))
    app_process = launch["process"]
    app_process.terminate()
    try:
        app_process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        app_process.kill()

    with open(args.transcript, "w", encoding="utf-8") as out:
        out.write("What a screen reader gets after \"Start update\" is pressed (%s); * marks what it says:\n"
                  % args.expect)
        out.write("\n".join(transcript) + "\n")
        out.write("Counts:\n" + "".join("  %s: %d\n" % (what, count) for what, count, _ in counts))
    print("transcript: %s" % args.transcript, flush=True)
    if checks.failures:
        print("%d check(s) failed" % len(checks.failures), flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
