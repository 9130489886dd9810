"""Writes the seeds of one fuzz target that come from tests/fixtures (the hand-written ones are in
tests/fuzz/corpus/<target>/): python3 seeds.py <target> <directory>. Targets without fixtures get none."""
import json
import os
import struct
import sys

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")


def fixture(*parts):
    return os.path.join(FIXTURES, *parts)


def url_seeds():
    # Each row of the URL corpus: the input, and its base after a NUL when it has one.
    with open(fixture("url", "corpus.jsonl"), encoding="utf-8") as f:
        for line in f:
            if not line.strip():
                continue
            text, base = json.loads(line)[:2]
            yield text.encode() + (b"\0" + base.encode() if base is not None else b"")


def tokenizer_seeds():
    golden = json.load(open(fixture("reword", "tokenizer_golden.json"), encoding="utf-8"))
    for name in ("tokenizer.json", "tokenizer_pairs.json"):
        with open(fixture("reword", name), "rb") as f:
            document = f.read()
        yield document
        for case in golden.get(name, [])[:8]:
            yield document + b"\0" + case["text"].encode()


def noise_seeds():
    def piece(b):
        return struct.pack(">H", len(b)) + b

    def frame(b):
        return struct.pack(">I", len(b)) + b

    for t in json.load(open(fixture("noise", "xx_transcripts.json"), encoding="utf-8")):
        m = [bytes.fromhex(step["message"]) for step in t["handshake"]]
        yield b"\x00" + piece(m[0]) + piece(b"") + piece(m[2])
        yield b"\x01" + piece(m[1])
        yield b"\x03" + frame(bytes.fromhex(t["prologue"])) + frame(m[0]) + frame(m[2])
        yield b"\x04" + frame(m[1])


SEEDS = {"url": url_seeds, "tokenizer": tokenizer_seeds, "noise_handshake": noise_seeds}


def main():
    target, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    for i, seed in enumerate(SEEDS.get(target, lambda: [])()):
        with open(os.path.join(out, "fixture-%04d" % i), "wb") as f:
            f.write(seed)


if __name__ == "__main__":
    main()
