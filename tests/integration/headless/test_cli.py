"""The command-line headless run, with the real executable and the built-in stand-in tools."""
import json
import os
import pathlib
import subprocess
import sys

import pytest

from conftest import run

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "fixtures"))
from asset_probe import assert_assets_reached_the_page  # noqa: E402


def zbar(path):
    out = subprocess.run(["zbarimg", "-q", "--raw", str(path)], capture_output=True, text=True)
    return out.stdout.strip()


def test_qr_code_to_a_file_scans_back(tovik, tmp_path):
    r = run(["run", "qr-code", "--url=https://example.org/a?b=c d", "-o", "qr.png"], tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b""
    size = (tmp_path / "qr.png").stat().st_size
    assert r.stderr.decode().splitlines() == [f"tovik: wrote {size} bytes to qr.png"]
    assert zbar(tmp_path / "qr.png") == "https://example.org/a?b=c d"


def test_dash_output_puts_only_the_export_on_stdout(tovik, tmp_path):
    r = run(["qr-code", "--url=https://example.org", "--format=svg", "-o", "-"], tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(b"<svg") and r.stdout.rstrip().endswith(b"</svg>")
    assert r.stderr.decode().splitlines() == [f"tovik: wrote {len(r.stdout)} bytes to stdout"]
    assert list(tmp_path.iterdir()) == []


def test_the_page_suggested_name_is_used_without_output(tovik, tmp_path):
    r = run(["run", "probe-echo", "--size=512"], tmp_path)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "probe-echo.json").exists()


@pytest.mark.parametrize(
    "args,env,status,stderr",
    [
        (["run", "no-such-tool", "-o", "x"], {}, 1,
         ['tovik: unknown tool "no-such-tool". Run `--help`, or `bin/tovik-cli list` in the repo to list tools.']),
        (["run", "probe-fail"], {}, 1, ["tovik: probe failure requested"]),
        (["run", "probe-hang"], {"TOVIK_CLI_TIMEOUT": "+3"}, 2,
         ["tovik: timed out after 3s (no output produced). Set TOVIK_CLI_TIMEOUT to raise it."]),
        (["run", "probe-done"], {}, 0, []),
    ],
)
def test_exit_statuses_and_their_lines(tovik, tmp_path, args, env, status, stderr):
    r = run(args, tmp_path, env)
    assert r.returncode == status, r.stderr
    assert r.stderr.decode().splitlines() == stderr
    assert list(tmp_path.iterdir()) == []


def test_page_log_lines_reach_stderr(tovik, tmp_path):
    r = run(["run", "probe-log", "-o", "log.txt"], tmp_path)
    assert r.returncode == 0, r.stderr
    lines = r.stderr.decode().splitlines()
    assert "tovik[error]: probe log 42" in lines
    assert any(line.startswith("tovik[error]: unhandledrejection: ") for line in lines)


def test_an_unwritable_output_fails_the_job(tovik, tmp_path):
    r = run(["run", "qr-code", "--url=x", "-o", "missing/dir/qr.png"], tmp_path)
    assert r.returncode == 1
    assert "tovik: could not write missing/dir/qr.png: No such file or directory" in r.stderr.decode()
    assert not (tmp_path / "missing").exists()


def test_assets_reach_the_page_with_their_content_types(tovik, tmp_path):
    r = run(["run", "probe-assets", "-o", "-"], tmp_path)
    assert r.returncode == 0, r.stderr
    assert_assets_reached_the_page(json.loads(r.stdout))


def probe_big_pattern(n):
    return bytes(i % 251 for i in range(n))


@pytest.mark.parametrize("output", ["big.bin", "-"])
def test_a_large_export_takes_the_byte_road_and_arrives_whole(tovik, tmp_path, output):
    n = 3 * 1024 * 1024 + 7
    r = run(["run", "probe-big", f"--bytes={n}", "-o", output], tmp_path, {"TOVIK_TRACE": "1"})
    assert r.returncode == 0, r.stderr[-2000:]
    data = r.stdout if output == "-" else (tmp_path / output).read_bytes()
    assert data == probe_big_pattern(n)
    lines = r.stderr.decode().splitlines()
    assert f"tovik: wrote {n} bytes to {'stdout' if output == '-' else output}" in lines
    # The bytes crossed as bytes, not as JSON text.
    assert any(" call packed cli_write " in line for line in lines), lines
