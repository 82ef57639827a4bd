"""Checks that the man page and the bash/zsh/fish completions cover what `kestrix-cli --help` lists.

Usage: check_docs.py <kestrix-cli> <contrib dir>
"""
import re
import subprocess
import sys
from pathlib import Path


def help_of(binary, *args):
    out = subprocess.run([binary, *args, "--help"], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, f"{args} --help exited {out.returncode}"
    return out.stdout


def section(text, title):
    """Names listed under a help section such as 'Subcommands:' or 'Options:'."""
    m = re.search(rf"^{title}:\n((?:  .*\n?)*)", text, re.M)
    return m.group(1) if m else ""


def subcommands(text):
    return [line.split()[0] for line in section(text, "Subcommands").splitlines() if line.strip()]


def options(text):
    return re.findall(r"--[a-z][a-z-]*", section(text, "Options"))


def main():
    binary, contrib = sys.argv[1], Path(sys.argv[2])
    man = (contrib / "man/kestrix-cli.1").read_text()
    bash = (contrib / "completions/kestrix-cli.bash").read_text()
    zsh = (contrib / "completions/_kestrix-cli").read_text()
    # fish names long options as `-l name`.
    fish = re.sub(r"-l ([a-z][a-z-]*)", r"--\1", (contrib / "completions/kestrix-cli.fish").read_text())
    man_plain = man.replace("\\-", "-").replace("\\fB", "").replace("\\fR", "").replace("\\fI", "")

    top = help_of(binary)
    commands = subcommands(top)
    actions = subcommands(help_of(binary, "locate"))
    session_actions = subcommands(help_of(binary, "session"))
    assert commands and actions and session_actions, "help lists no subcommands"

    wanted = {"program option": options(top)}
    for cmd in commands:
        wanted.setdefault("command", []).append(cmd)
        wanted.setdefault("option", []).extend(options(help_of(binary, cmd)))
    for action in actions:
        wanted.setdefault("locate action", []).append(action)
        wanted.setdefault("option", []).extend(options(help_of(binary, "locate", action)))
    for action in session_actions:
        wanted.setdefault("session action", []).append(action)
        wanted.setdefault("option", []).extend(options(help_of(binary, "session", action)))

    problems = []
    man_commands = re.findall(r"^\.TP\n(?:\.B |\\fB)([a-z-]+(?: [a-z-]+)?)", man, re.M)
    man_words = {w for entry in man_commands for w in entry.split()}
    for kind, names in wanted.items():
        for name in sorted(set(names)):
            if name in ("--help", "--version") and kind == "option":
                continue
            if kind in ("command", "locate action", "session action") and name not in man_words:
                problems.append(f"man page lacks {kind} {name}")
            if kind.endswith("option") and name not in man_plain:
                problems.append(f"man page lacks {kind} {name}")
            for shell, text in (("bash", bash), ("zsh", zsh), ("fish", fish)):
                if not re.search(rf"(?<![\w-]){re.escape(name)}(?![\w-])", text):
                    problems.append(f"{shell} completion lacks {kind} {name}")
    for name in sorted(man_words - set(commands) - set(actions) - set(session_actions)):
        problems.append(f"man page documents {name}, which the program does not have")
    if problems:
        print("\n".join(problems))
        return 1
    print(f"docs cover {len(commands)} commands, {len(actions)} locate actions and {len(session_actions)} session actions")
    return 0


if __name__ == "__main__":
    sys.exit(main())
