"""Checks that the installed program finds everything it loads: it is installed into a fresh prefix, every
shared object the program and the DXtrade connector module declare resolves, and the installed program
loads its module from the installed tree (a DXtrade connect gets past loading it; with the module moved
away the same connect names the missing file).

Usage: check_install.py <build dir>
"""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

LOAD_FAILURE = "cannot load the DXtrade connector"


def run(args, env=None):
    return subprocess.run(args, capture_output=True, text=True, timeout=60, env=env)


def main():
    build = Path(sys.argv[1])
    with tempfile.TemporaryDirectory() as tmp:
        prefix = Path(tmp) / "prefix"
        installed = run(["cmake", "--install", str(build), "--prefix", str(prefix)])
        assert installed.returncode == 0, installed.stderr
        program = prefix / "bin" / "kestrix-cli"
        modules = list(prefix.rglob("kestrix-dxtrade.so"))
        assert program.is_file(), "no installed program"
        assert len(modules) == 1, f"installed connector modules: {modules}"
        module = modules[0]

        for binary in (program, module):
            deps = run(["ldd", str(binary)])
            assert deps.returncode == 0, deps.stderr
            missing = [line.strip() for line in deps.stdout.splitlines() if "not found" in line]
            assert not missing, f"{binary.name}: {missing}"

        version = run([str(program), "--version"])
        assert version.returncode == 0 and version.stdout.startswith("kestrix-cli "), version

        # A DXtrade connect to a loopback port nothing listens on, with no keyring reachable: it fails in
        # the connector, which shows the module was found and loaded.
        home = Path(tmp) / "home"
        home.mkdir()
        config = home / "config.toml"
        config.write_text('[broker]\nbroker_type = "dxtrade"\nbase_url = "http://127.0.0.1:9/"\n'
                          'username = "demo"\npassword = "not-a-secret"\n')
        env = {k: v for k, v in os.environ.items()
               if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "KESTRIX_DEBUG")}
        env["HOME"] = str(home)
        env["XDG_RUNTIME_DIR"] = str(home)

        def connect():
            r = run([str(program), "--config", str(config), "status"], env)
            assert r.returncode == 1, r
            return r.stderr

        loaded = connect()
        assert "Connection failed:" in loaded and LOAD_FAILURE not in loaded, loaded

        module.rename(Path(tmp) / module.name)
        missing = connect()
        assert LOAD_FAILURE in missing and str(module) in missing, missing
    print("installed program and connector module: ok")


if __name__ == "__main__":
    main()
