import os
import subprocess
import pytest

TOVIK = os.environ.get("TOVIK_BIN", "")


@pytest.fixture
def tovik():
    if not TOVIK or not os.path.exists(TOVIK):
        pytest.fail("TOVIK_BIN does not name the built executable")
    return TOVIK


def run(args, cwd, env=None, timeout=120):
    e = dict(os.environ)
    e.update(env or {})
    return subprocess.run([TOVIK, *args], cwd=cwd, env=e, capture_output=True, timeout=timeout)
