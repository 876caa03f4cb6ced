#!/usr/bin/env python3
"""Makes the encrypted golden data file on a path independent of the library.

The stock engine (Python's sqlite3 module) runs the statements of golden_script.sql, one
transaction each, into a plain file of 1024-byte pages; every page is then XORed with the
RC4 keystream of the key text, computed here from hashlib's SHA-1 and a few lines of RC4.
The library must read the result, and running the same statements through its VFS must
store exactly these bytes.

    python3 tests/golden/make_golden.py   (writes tests/golden/golden.dat)
"""
import hashlib
import os
import sqlite3
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
KEY_TEXT = b"PelkaDrum"
PAGE_SIZE = 1024


def rc4_keystream(key, length):
    state = list(range(256))
    j = 0
    for i in range(256):
        j = (j + state[i] + key[i % len(key)]) % 256
        state[i], state[j] = state[j], state[i]
    out = bytearray()
    i = j = 0
    for _ in range(length):
        i = (i + 1) % 256
        j = (j + state[i]) % 256
        state[i], state[j] = state[j], state[i]
        out.append(state[(state[i] + state[j]) % 256])
    return bytes(out)


def main():
    with open(os.path.join(HERE, "golden_script.sql")) as f:
        statements = [s.strip() for s in f.read().split(";\n") if s.strip()]
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "plain.db")
        db = sqlite3.connect(path, isolation_level=None)
        db.execute("PRAGMA page_size=%d" % PAGE_SIZE)
        for statement in statements:
            db.execute(statement)
        db.close()
        with open(path, "rb") as f:
            plain = f.read()
    assert len(plain) % PAGE_SIZE == 0 and plain.startswith(b"SQLite format 3\0")
    stream = rc4_keystream(hashlib.sha1(KEY_TEXT).digest()[:16], PAGE_SIZE)
    stored = bytearray(len(plain))
    for i, byte in enumerate(plain):
        stored[i] = byte ^ stream[i % PAGE_SIZE]
    with open(os.path.join(HERE, "golden.dat"), "wb") as f:
        f.write(bytes(stored))
    print("golden.dat: %d pages, sqlite %s" % (len(plain) // PAGE_SIZE, sqlite3.sqlite_version))


if __name__ == "__main__":
    main()
