#!/usr/bin/env python3
"""Makes the seed corpora of the fuzz targets in corpus/<target>/ (Python alone).

Run from anywhere: python3 tests/fuzz/make_corpus.py. The files are small and committed;
rerun this after changing it. Database seeds are plain SQLite files of 1024-byte pages
with the data file's table; the targets encrypt them. A journal seed is a database image
followed by the hot journal that a transaction left beside it, caught mid-way.
"""
import os
import shutil
import sqlite3
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
CREATE = ("Create table [WebSites] ([id] INTEGER PRIMARY KEY AUTOINCREMENT, "
          "[url] char(256));")


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def database(folder, name, statements):
    path = os.path.join(folder, name)
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("pragma page_size=1024")
    con.execute("pragma journal_mode=delete")
    for sql, *args in statements:
        con.execute(sql, *args)
    con.close()
    with open(path, "rb") as f:
        return f.read()


def hot_journal(folder, name, statements, change):
    """The database and its journal as they stand in the middle of `change`."""
    path = os.path.join(folder, name)
    database(folder, name, statements)
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("pragma cache_size=1")  # spill, so the file itself is changed too
    con.execute("begin")
    for sql, *args in change:
        con.execute(sql, *args)
    with open(path, "rb") as f:
        db = f.read()
    with open(path + "-journal", "rb") as f:
        journal = f.read()
    con.execute("rollback")
    con.close()
    return db + journal


def main():
    shutil.rmtree(CORPUS, ignore_errors=True)

    # The hive parser: the test hive, and every value form and escape in a few lines.
    with open(os.path.join(HERE, "..", "..", "platform", "testdata", "wine_user.reg"), "rb") as f:
        write("wine_hive_fuzzer", "test_hive.reg", f.read())
    write("wine_hive_fuzzer", "forms.reg", (
        b"WINE REGISTRY Version 2\n#arch=win32\n\n"
        b"[Software\\\\Microsoft\\\\Internet Explorer\\\\Main] 1700000000\n"
        b"@=\"default\"\n"
        b"\"Start Page\"=\"http://a.example/\\\"q\\\"\\\\\\x41\\101\\n\"\n"
        b"\"Path\"=str(2):\"%SystemRoot%\\\\x\"\n"
        b"\"Count\"=dword:0000002a\n"
        b"\"Blob\"=hex:01,02,\\\n  03,04\n"
        b"\"Multi\"=hex(7):61,00,00,00,00,00\n"
        b"\"\\xe9t\\xe9\"=\"\xc3\xa9\xe4\xb8\xad\"\n"
        b"[Software\\\\Other] 1\n\"Start Page\"=\"nope\"\n"))

    # The text conversions: the first byte picks the code page (1252, 936, 950, 932, 949).
    write("ansi_text_fuzzer", "ascii_1252", b"\x00HTTP://Example.COM/Path")
    write("ansi_text_fuzzer", "high_1252", b"\x00\xc0\xe9\x80\x9f\xff")
    write("ansi_text_fuzzer", "gbk_936", b"\x01\xd6\xd0\xce\xc4\xa3\xc1http")
    write("ansi_text_fuzzer", "big5_950", b"\x02\xa4\xa4\xa4\xe5\xa2\xcf")
    write("ansi_text_fuzzer", "sjis_932", b"\x03\x83\x5c\x95\x5c\x82\x60\x82\x81\xb1")
    write("ansi_text_fuzzer", "uhc_949", b"\x04\xc7\xd1\xb1\xdb\xa3\xc1\x81")

    # The whole export: code page, buffer size (>= 240: none), start page.
    write("export_fuzzer", "listed", b"\x00\xc8bad.example.com")
    write("export_fuzzer", "upper_small_buffer", b"\x00\x05HTTP://BAD.EXAMPLE.COM/PATH")
    write("export_fuzzer", "quote_wildcards", b"\x00\xf0' or 1=1 -- %_x")
    write("export_fuzzer", "utf8_1252", b"\x00\xc8\xc3\x89VIL.example")
    write("export_fuzzer", "gbk_936", b"\x01\xc8http://\xe4\xb8\xad\xe6\x96\x87.example/")
    write("export_fuzzer", "long_199", b"\x00\xc8" + b"h" * 199)

    with tempfile.TemporaryDirectory() as folder:
        rows = [("insert into WebSites (url) values (?)", (u,))
                for u in ("http://bad.example.com/", "ftp://x_y%z/", "http://\u00e9vil.example/")]
        write("data_file_fuzzer", "empty_table",
              database(folder, "a.db", [(CREATE,)]))
        write("data_file_fuzzer", "rows",
              database(folder, "b.db", [(CREATE,)] + rows))
        write("data_file_fuzzer", "overflow_index_freelist", database(folder, "c.db", [
            (CREATE,), ("create index u on WebSites(url)",), ("create table t(x)",),
            ("insert into WebSites (url) values (?)", ("http://" + "long." * 300,)),
            ("insert into t values (zeroblob(3000))",), ("drop table t",)] + rows))
        write("data_file_fuzzer", "no_table",
              database(folder, "d.db", [("create table other(a, b)",)]))

        write("hot_journal_fuzzer", "update_spilled", hot_journal(
            folder, "e.db", [(CREATE,)] + rows,
            [("update WebSites set url = url || 'changed'",),
             ("insert into WebSites (url) values (?)", ("http://" + "spill." * 200,))]))
        write("hot_journal_fuzzer", "table_created", hot_journal(
            folder, "f.db", [("create table other(a)",)], [(CREATE,)] + rows))
        write("hot_journal_fuzzer", "no_journal",
              database(folder, "g.db", [(CREATE,)] + rows))


if __name__ == "__main__":
    main()
