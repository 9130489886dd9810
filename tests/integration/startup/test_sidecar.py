"""The companion program launcher, with a stub `tovik-cli` beside a copy of the executable."""
import json
import os
import shutil
import signal
import stat

import pytest

from conftest import TOVIK, run

STUB = r"""#!/bin/sh
/usr/bin/python3 - "$@" <<'PY'
import json, os, sys
status = open("/proc/%d/status" % os.getppid()).read()
sigign = int([l for l in status.splitlines() if l.startswith("SigIgn:")][0].split()[1], 16)
env = {k: os.environ.get(k) for k in ("TOVIK_ROOT", "TOVIK_SIDECAR_HOME", "TOVIK_DESKTOP_BIN")}
json.dump({"args": sys.argv[1:], "env": env, "sigpipe_ignored": bool(sigign & (1 << 12))},
          open(os.environ["STUB_REPORT"], "w"))
PY
case "$2" in
  die) kill -TERM $$ ;;
  status) exit "$3" ;;
esac
exit 0
"""


@pytest.fixture
def install(tmp_path):
    """A copy of tovik in its own bin/ directory, with the stub companion beside it."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    binary = bindir / "tovik"
    shutil.copy2(TOVIK, binary)
    stub = bindir / "tovik-cli"
    stub.write_text(STUB)
    stub.chmod(0o755)
    return binary


def launch(binary, args, tmp_path, env_changes=None, drop=()):
    env = dict(os.environ)
    env["XDG_DATA_HOME"] = str(tmp_path / "data")
    env["STUB_REPORT"] = str(tmp_path / "report.json")
    env.pop("TOVIK_ROOT", None)
    for k in drop:
        env.pop(k, None)
    env.update(env_changes or {})
    r = run(args, binary=str(binary), env=env, cwd=tmp_path)
    report_path = tmp_path / "report.json"
    report = json.loads(report_path.read_text()) if report_path.exists() else None
    if report_path.exists():
        report_path.unlink()
    return r, report


def content_root(tmp_path):
    return os.path.join(tmp_path, "data", "app.tovik.Desktop", "root", "1.1.0")


def test_list_gets_its_arguments_the_three_variables_and_its_status(install, tmp_path):
    r, report = launch(install, ["list"], tmp_path)
    assert r.returncode == 0, r.stderr
    assert report["args"] == ["list"]
    assert report["env"]["TOVIK_ROOT"] == content_root(tmp_path)
    assert os.path.isfile(os.path.join(content_root(tmp_path), "catalog/tools/index.json"))
    assert report["env"]["TOVIK_DESKTOP_BIN"] == str(install)
    assert report["env"]["TOVIK_SIDECAR_HOME"] is None
    assert report["sigpipe_ignored"] is False
    assert not [p for p in os.listdir(os.path.dirname(content_root(tmp_path))) if p.startswith(".staging-")]

    args = ["list", "status", "7", "", "two words", "quote\"s", "--flag=$HOME", "é"]
    r, report = launch(install, args, tmp_path)
    assert r.returncode == 7
    assert report["args"] == args


def test_a_signal_gives_126(install, tmp_path):
    r, report = launch(install, ["describe", "die"], tmp_path)
    assert r.returncode == 126
    assert report["args"] == ["describe", "die"]


def test_tovik_root_from_the_caller_passes_through(install, tmp_path):
    for value in ("", "/custom/root"):
        r, report = launch(install, ["list"], tmp_path, {"TOVIK_ROOT": value})
        assert r.returncode == 0
        assert report["env"]["TOVIK_ROOT"] == value
    assert not os.path.exists(content_root(tmp_path))


def test_sidecar_home_needs_cli_js(install, tmp_path):
    lib = install.parent / "cli-lib"
    lib.mkdir()
    r, report = launch(install, ["list"], tmp_path)
    assert report["env"]["TOVIK_SIDECAR_HOME"] is None
    (lib / "dist").mkdir()
    (lib / "dist" / "cli.js").write_text("")
    r, report = launch(install, ["list"], tmp_path)
    assert report["env"]["TOVIK_SIDECAR_HOME"] == str(lib)


def test_missing_companion_exits_3_even_with_one_in_the_working_directory(install, tmp_path):
    shutil.move(install.parent / "tovik-cli", tmp_path / "tovik-cli")
    r, report = launch(install, ["list"], tmp_path)
    assert r.returncode == 3
    assert report is None
    line = r.stderr.decode()
    assert line.startswith("tovik: this build carries no ") and f"({install.parent / 'tovik-cli'} is missing)" in line
    assert line.count("\n") == 1
    assert not os.path.exists(content_root(tmp_path))  # nothing was exported


def test_companion_that_cannot_start(install, tmp_path):
    (install.parent / "tovik-cli").chmod(0o644)
    r, report = launch(install, ["list"], tmp_path)
    assert r.returncode == 1
    assert r.stderr.decode().endswith(f"at {install.parent / 'tovik-cli'}: Permission denied (os error 13)\n")
    assert report is None


def test_unwritable_data_home_still_runs_the_companion(install, tmp_path):
    (tmp_path / "plain").write_text("x")
    r, report = launch(install, ["list"], tmp_path, {"XDG_DATA_HOME": str(tmp_path / "plain")})
    assert r.returncode == 0
    assert r.stderr.decode().startswith("tovik: could not write the bundled tools to ")
    assert report["env"]["TOVIK_ROOT"] is None
