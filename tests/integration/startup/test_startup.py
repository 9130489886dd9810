"""The executable's start: help, version, usage errors, UTF-8 checks and the content export."""
import os
import subprocess

import pytest

from conftest import TOVIK, run

USAGE_FIRST = b"Tovik - the desktop app, run as a command line.\n"


def help_text():
    return run(["--help"]).stdout


def test_version_is_exactly_twelve_bytes():
    for args in (["--version"], ["-V"], ["--version", "more", "words"]):
        r = run(args)
        assert r.returncode == 0
        assert r.stdout == b"Tovik 1.1.0\n" and len(r.stdout) == 12
        assert r.stderr == b""
    od = subprocess.run(f"'{TOVIK}' --version | od -c", shell=True, capture_output=True, check=True).stdout
    assert od.split(b"\n")[-2].strip() == b"0000014"  # 12 bytes, in octal


def test_help_variants_are_identical_and_need_no_environment():
    expected = help_text()
    assert expected.startswith(USAGE_FIRST)
    for arg in ("-h", "--help", "help"):
        r = run([arg, "ignored"], env={})
        assert r.returncode == 0
        assert r.stdout == expected
        assert r.stderr == b""


def test_help_layout():
    lines = help_text().decode().split("\n")
    assert lines[-1] == "" and len(lines) == 30  # 29 lines, each ending in a line feed
    lines = lines[:-1]

    def column(line):  # 1-based column where the description begins
        stripped = line.rstrip()
        i = len(stripped)
        while i > 0 and not (stripped[i - 1] == " " and stripped[i - 2] == " "):
            i -= 1
        return i + 1

    for n in (4, 5, 6):
        assert column(lines[n - 1]) == 41, lines[n - 1]
    for n in (10, 11, 12, 13, 14, 15):
        assert lines[n - 1][23] == " " and lines[n - 1][24] != " ", lines[n - 1]
    for n in (23, 24, 25):
        assert lines[n - 1][31] == " " and lines[n - 1][32] != " ", lines[n - 1]
    for n in (2, 8, 16, 21, 26):
        assert lines[n - 1] == ""
    assert lines[2] == "Usage:" and lines[8] == "Options:" and lines[16] == "Examples:" and lines[21] == "Environment:"
    assert "-o -" in lines[18] and lines[19] == "  Tovik color-palette --format=svg --output=palette.svg"


@pytest.mark.parametrize("args", [["--help"], ["--version"], ["run"]])
def test_failed_writes_end_with_101(args):
    with open("/dev/full", "wb") as full:
        r = run(args, stdout=full)
    assert r.returncode == 101
    assert b"stdout" in r.stderr


@pytest.mark.parametrize("args", [[b"--help", b"\xff"], [b"\xc3\x28"], [b"--version", b"ok", b"\xed\xa0\x80"]])
def test_invalid_utf8_ends_with_101(args):
    r = run(args)
    assert r.returncode == 101
    assert r.stdout == b""
    assert b"UTF-8" in r.stderr


@pytest.mark.parametrize(
    "args,message",
    [
        (["run"], "`run` needs a tool id, e.g. `run qr-code --url=…`"),
        (["run", "--url=x"], "`run` needs a tool id, e.g. `run qr-code --url=…`"),
        (["--export-root"], "`--export-root` needs a directory"),
        (["--export-root", "-out"], "`--export-root` needs a directory"),
        (["--export-root="], "`--export-root` needs a directory"),
        ([""], 'could not read a tool id from ""'),
        (["https://tovik.app/#/tool/?url=x"], 'could not read a tool id from "https://tovik.app/#/tool/?url=x"'),
    ],
)
def test_usage_errors(tmp_path, args, message):
    r = run(args, cwd=tmp_path)
    assert r.returncode == 64
    assert r.stderr == f"tovik: {message}\n\n".encode()
    assert r.stdout == help_text()
    assert list(tmp_path.iterdir()) == []


def test_export_root(tmp_path):
    target = tmp_path / "out"
    r = run(["--export-root", str(target)])
    assert r.returncode == 0, r.stderr
    written = sorted(str(p.relative_to(target)) for p in target.rglob("*") if p.is_file())
    assert f"tovik: wrote {len(written)} files (".encode() in r.stderr
    assert r.stderr.endswith(f" MB) to {target}\n".encode())
    assert "catalog/tools/index.json" in written and "catalog/ogre/notes.txt" in written
    assert not any(p.startswith(("catalog/og/", "catalog/previews/")) for p in written)
    assert (target / "tools/qr-code/qr.mjs").is_file()


def test_export_root_dash_directory_and_failure(tmp_path):
    r = run(["--export-root=-out"], cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "-out/catalog/tools/index.json").is_file()
    (tmp_path / "plain").write_text("x")
    target = tmp_path / "plain" / "dir"
    r = run(["--export-root", str(target)])
    assert r.returncode == 1
    assert r.stderr == f"tovik: could not write to {target}: Not a directory\n".encode()
