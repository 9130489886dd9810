import os
import subprocess

TOVIK = os.environ["TOVIK_BIN"]


def run(args, **kw):
    """Runs tovik with the given arguments (bytes allowed), capturing both streams as bytes."""
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.PIPE)
    kw.setdefault("timeout", 60)
    return subprocess.run([kw.pop("binary", TOVIK), *args], **kw)

