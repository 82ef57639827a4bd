"""Checks the Debian package that scripts/package built: its contents, its computed dependencies, lintian
without errors, and the program installed into a scratch root with a private dpkg database (no root-only
side effects, nothing outside the root): --version, doctor --json finding the installed connector module,
tui reaching the terminal program beside it, and a removal that leaves no file behind.

Usage: check_deb.py <kestrix-cli_*.deb>
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
from pathlib import Path

EXPECTED = [
    "usr/bin/kestrix-cli",
    "usr/bin/kestrix-tui",
    "usr/share/man/man1/kestrix-cli.1.gz",
    "usr/share/man/man1/kestrix-tui.1.gz",
    "usr/share/bash-completion/completions/kestrix-cli",
    "usr/share/zsh/vendor-completions/_kestrix-cli",
    "usr/share/fish/vendor_completions.d/kestrix-cli.fish",
    "usr/lib/systemd/user/kestrix-cli-session.service",
    "usr/share/doc/kestrix-cli/config.example.toml",
    "usr/share/doc/kestrix-cli/copyright",
    "usr/share/doc/kestrix-cli/changelog.gz",
]
# Libraries the program and its module link, which dpkg-shlibdeps must have found.
COMPUTED_DEPENDS = ["libc6", "libcurl4", "libdbus-1-3", "libssl3", "libncursesw6"]


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=300, **kw)


def main():
    deb = Path(sys.argv[1]).resolve()
    problems = []

    listing = run(["dpkg-deb", "-c", str(deb)])
    assert listing.returncode == 0, listing.stderr
    files = {line.split()[-1].lstrip("./") for line in listing.stdout.splitlines()}
    print(listing.stdout, end="")
    for path in EXPECTED:
        if path not in files:
            problems.append(f"package lacks {path}")
    if not any(f.endswith("/kestrix/kestrix-dxtrade.so") for f in files):
        problems.append("package lacks the DXtrade connector module")

    depends = run(["dpkg-deb", "-f", str(deb), "Depends"]).stdout
    for lib in COMPUTED_DEPENDS:
        if lib not in depends:
            problems.append(f"Depends lacks {lib}: {depends.strip()}")

    lint = run(["lintian", "--fail-on", "error", str(deb)])
    print(lint.stdout, end="")
    if lint.returncode != 0:
        problems.append(f"lintian reports errors:\n{lint.stdout}{lint.stderr}")
    # Every program has its manual page, and the terminal's page reads cleanly.
    for line in lint.stdout.splitlines():
        if ": no-manual-page" in line or "kestrix-tui.1" in line:
            problems.append(f"lintian: {line}")

    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp) / "root"
        admin = root / "var/lib/dpkg"
        (admin / "updates").mkdir(parents=True)
        (admin / "info").mkdir()
        (admin / "status").touch()
        # The private database knows none of the system's packages, hence --force-depends.
        dpkg = ["dpkg", "--force-not-root", "--force-depends", "--force-script-chrootless", f"--root={root}",
                f"--admindir={admin}"]
        installed = run(dpkg + ["-i", str(deb)])
        assert installed.returncode == 0, installed.stdout + installed.stderr
        program = root / "usr/bin/kestrix-cli"

        version = run([str(program), "--version"])
        if version.returncode != 0 or not version.stdout.startswith("kestrix-cli "):
            problems.append(f"--version from the package: {version}")

        # doctor against a loopback port nothing listens on: the platform checks run in the installed
        # module, so the JSON names the refused TCP connect rather than a module that cannot be loaded.
        with socket.socket() as reserved:
            reserved.bind(("127.0.0.1", 0))
            port = reserved.getsockname()[1]
            home = Path(tmp) / "home"
            home.mkdir()
            config = home / "config.toml"
            config.write_text(f'[broker]\nbase_url = "http://127.0.0.1:{port}/"\n')
            config.chmod(0o600)
            env = {k: v for k, v in os.environ.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "KESTRIX_DEBUG")}
            env["HOME"] = str(home)
            env["XDG_RUNTIME_DIR"] = str(home)
            doctor = run([str(program), "--config", str(config), "doctor", "--json"], env=env)
            # tui hands over to the terminal program installed beside it, which reads the same file and
            # refuses to start without a terminal (standard input is none here).
            terminal = run([str(program), "--config", str(config), "tui"], env=env, stdin=subprocess.DEVNULL)
            if terminal.returncode != 1 or "needs a terminal" not in terminal.stderr:
                problems.append(f"tui from the package: {terminal.returncode} {terminal.stderr}")
        try:
            doc = json.loads(doctor.stdout)
            results = {c["name"]: c["result"] for c in doc["checks"]}
            if doctor.returncode != 1 or doc["ok"] is not False or results.get("dxtrade-tcp") != "fail" \
                    or results.get("config") != "ok" or "dxtrade-module" in results:
                problems.append(f"doctor --json from the package: {doctor.returncode} {doctor.stdout}")
        except (ValueError, KeyError, TypeError) as e:
            problems.append(f"doctor --json from the package is not its document ({e}): {doctor}")

        removed = run(dpkg + ["-r", "kestrix-cli"])
        assert removed.returncode == 0, removed.stdout + removed.stderr
        left = [str(p.relative_to(root)) for p in root.rglob("*")
                if p.is_file() and not str(p.relative_to(root)).startswith("var/lib/dpkg")]
        if left:
            problems.append(f"removal left files behind: {left}")

    if problems:
        print("\n".join(problems), file=sys.stderr)
        return 1
    print(f"{deb.name}: contents, dependencies, lintian, install, --version, doctor --json, tui and removal checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
