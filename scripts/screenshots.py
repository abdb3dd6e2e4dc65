#!/usr/bin/python3
"""Takes the README's screenshots of the real window; scripts/screenshots.sh runs it.

It runs inside a virtual display with a session bus and the accessibility bus (screenshots.sh
starts them): it starts the loopback relay and the built quillmox with a fresh home, a seeded
config.json (the relay, the shell tool, a small git project as the only favourite), then drives
the page through its accessibility tree as a user would: skips the first-run guide and the coach
marks, switches to English, opens a mirrored session from New session, pairs the fake phone app
from testing/ by the session's pairing link, types a command on the phone, opens the workspace
panel's git mode, and reads the window's pixels in the dark and then the light theme.

Usage: screenshots.py BUILD_DIR OUT_DIR
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WAIT_S = 120


def log(text):
    print(f"screenshots: {text}", flush=True)


def wait_for(what, probe, timeout=WAIT_S):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = probe()
        if found:
            return found
        time.sleep(0.2)
    sys.exit(f"screenshots: timed out waiting for {what}")


def git(project, *args):
    env = {**os.environ, "GIT_CONFIG_GLOBAL": "/dev/null", "GIT_CONFIG_NOSYSTEM": "1",
           "GIT_AUTHOR_NAME": "Ada", "GIT_AUTHOR_EMAIL": "ada@example.com",
           "GIT_COMMITTER_NAME": "Ada", "GIT_COMMITTER_EMAIL": "ada@example.com"}
    subprocess.run(["git", "-C", project, *args], check=True, env=env, stdout=subprocess.DEVNULL)


def make_project(root):
    """A small repository with history, a changed file and a new one."""
    project = os.path.join(root, "todo-app")
    os.makedirs(os.path.join(project, "src"))
    files = {
        "README.md": "# todo-app\n\nA small list of things to do.\n",
        "src/app.py": "def add(items, text):\n    items.append(text)\n    return items\n",
        "src/store.py": "import json\n\n\ndef load(path):\n    with open(path) as f:\n        return json.load(f)\n",
    }
    for name, text in files.items():
        with open(os.path.join(project, name), "w") as f:
            f.write(text)
    git(project, "init", "-q", "-b", "main")
    git(project, "add", ".")
    git(project, "commit", "-q", "-m", "First list")
    with open(os.path.join(project, "src/app.py"), "a") as f:
        f.write("\n\ndef done(items, index):\n    return items[:index] + items[index + 1:]\n")
    git(project, "commit", "-q", "-am", "Mark items done")
    with open(os.path.join(project, "src/app.py"), "a") as f:
        f.write("\n\ndef clear(items):\n    return []\n")
    with open(os.path.join(project, "src/due_dates.py"), "w") as f:
        f.write("from datetime import date\n\n\ndef overdue(due, today=None):\n    return due < (today or date.today())\n")
    return project


# ---- the accessibility tree


def application(name):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == name:
            return app
    return None


def find(node, role, names, depth=0):
    """The first showing element of the role whose name is one of `names`, depth first."""
    if node is None or depth > 60:
        return None
    try:
        if node.get_role_name() == role and node.get_name() in names:
            if node.get_state_set().contains(Atspi.StateType.SHOWING):
                return node
        count = node.get_child_count()
    except Exception:
        return None
    for i in range(count):
        found = find(node.get_child_at_index(i), role, names, depth + 1)
        if found:
            return found
    return None


def press(app, role, *names):
    # The tree is looked up afresh each time: the page's application object can be replaced.
    element = wait_for(f"{role} {names}", lambda: find(application("quillmox"), role, names))
    name = element.get_name()
    Atspi.Action.do_action(element, 0)
    log(f"pressed {name!r}")
    return element


def names_of(node, role, depth=0, found=None):
    """Every name of the role under node (for the log when a wait fails)."""
    found = [] if found is None else found
    if node is None or depth > 60:
        return found
    if node.get_role_name() == role:
        found.append(node.get_name())
    for i in range(node.get_child_count()):
        names_of(node.get_child_at_index(i), role, depth + 1, found)
    return found


def find_holding(node, role, name, depth=0):
    """The first showing element of the role with a descendant of that name."""
    if node is None or depth > 60:
        return None
    if node.get_role_name() == role and node.get_state_set().contains(Atspi.StateType.SHOWING):
        if find_named(node, name):
            return node
    for i in range(node.get_child_count()):
        found = find_holding(node.get_child_at_index(i), role, name, depth + 1)
        if found:
            return found
    return None


def find_named(node, name, depth=0):
    if node is None or depth > 10:
        return False
    if node.get_name() == name:
        return True
    return any(find_named(node.get_child_at_index(i), name, depth + 1) for i in range(node.get_child_count()))


def absent(app, role, *names):
    return find(application("quillmox"), role, names) is None


# ---- the window


def window_id():
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    for line in tree.splitlines():
        if '"QuillMox"' in line and " 1040x700+" in line:
            return line.split()[0]
    return None


def grab(out, name):
    path = os.path.join(out, name)
    subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "testing/display/grab_window.py"),
                    window_id(), path], check=True, stdout=subprocess.DEVNULL)
    log(f"wrote {path}")


def settle(seconds=1.5):
    # Animations (card rise, fades, the refresh bar) end within this.
    time.sleep(seconds)


def main():
    build, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    root = tempfile.mkdtemp(prefix="quillmox-screenshots-")
    children = []
    try:
        home = os.path.join(root, "home")
        config_dir = os.path.join(home, ".config", "quillmox")
        os.makedirs(config_dir)
        with open(os.path.join(home, ".bashrc"), "w") as f:
            f.write("PS1='\\W $ '\n")
        project = make_project(root)

        # The relay serves until its standard input closes.
        relay = subprocess.Popen([os.path.join(build, "testing/relay/loopback_relay")],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        children.append(relay)
        relay_url = f"ws://127.0.0.1:{int(relay.stdout.readline())}"
        with open(os.path.join(config_dir, "config.json"), "w") as f:
            json.dump({"default_relay": relay_url, "default_tool": "shell", "favorites": [project],
                       "tools": [], "return_to_launcher": True}, f)

        env = {**os.environ, "HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
               "XDG_DATA_HOME": os.path.join(home, ".local/share"),
               "XDG_CACHE_HOME": os.path.join(home, ".cache"), "SHELL": "/bin/bash"}
        env.pop("QUILLMOX_DESKTOP_HOST", None)
        env.pop("NO_AT_BRIDGE", None)
        desk = subprocess.Popen([os.path.join(build, "entry/quillmox")], env=env, cwd=project,
                                stdout=subprocess.DEVNULL, stderr=open(os.path.join(root, "desktop.err"), "w"))
        children.append(desk)
        wait_for("the window", window_id)
        app = wait_for("the page's accessibility tree",
                       lambda: (a := application("quillmox")) and find(a, "push button", ["跳过", "Skip"]) and a)

        press(app, "push button", "跳过", "Skip")
        # English: Settings, Appearance, the language list.
        press(app, "push button", "⚙ 设置")
        press(app, "push button", "外观")
        combo = wait_for("the language list", lambda: find_holding(application("quillmox"), "combo box", "English"))
        menu = combo.get_child_at_index(0)
        log(f"language list: {menu.get_role_name()} {names_of(menu, 'menu item')}")
        # A closed list takes the arrow keys: Down picks English and tells the page at once.
        Atspi.Component.grab_focus(combo)
        settle(0.5)
        Atspi.generate_keyboard_event(0xFF54, None, Atspi.KeySynthType.SYM)
        wait_for("English texts", lambda: find(application("quillmox"), "push button", ["Appearance"]))
        press(app, "push button", "Close")
        # The coach marks start once the last overlay has closed; their × ends them.
        press(app, "push button", "Close")
        settle()

        press(app, "push button", "＋ New")
        press(app, "push button", "Launch ▶")
        links = wait_for("the pairing link file",
                         lambda: glob.glob(os.path.join(project, ".quillmox", "pairing_url_shell_*.txt")))
        phone = subprocess.Popen(["node", os.path.join(SOURCE, "testing/fake_app/cli.mjs"), "watch",
                                  "--link-file", links[0], "--cols", "64", "--rows", "24"],
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        children.append(phone)
        # The success view closes itself after its countdown.
        wait_for("the pairing view to close", lambda: absent(app, "push button", "Copy"), timeout=60)
        settle(2)
        phone.stdin.write(b"git log --oneline --graph && git status --short\r")
        phone.stdin.flush()
        settle(2)
        press(app, "push button", "Git")
        settle(3)
        grab(out, "window-dark.png")
        press(app, "push button", "Toggle light/dark")
        settle()
        grab(out, "window-light.png")
    finally:
        for child in reversed(children):
            child.terminate()
        for child in children:
            try:
                child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                child.kill()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
