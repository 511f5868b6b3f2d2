#!/usr/bin/python3
"""Creates tables with the table-creation program and reads them with dbfread.

Usage: dbf_reader_check.py PATH_TO_dbf_make_table
Exit code 77 (skipped) when dbfread cannot be imported.
"""
import datetime
import os
import subprocess
import sys
import tempfile

try:
    import dbfread
    import dbfread.memo
except ImportError:
    print("SKIP: /usr/bin/python3 cannot import dbfread (Debian package python3-dbfread)")
    sys.exit(77)

# Each table: rows given to the program -> what the reader must see
# (given name, type, length, decimals, read name, read type, read length, read decimals).
TABLES = {
    # Every field type the reader knows; the V field of width 20 asks for the 512-byte memo.
    "ALLTYPES": (512, [
        (" nome ", "C", 30, 0, "NOME", "C", 30, 0),
        ("wide", "c", 300, 0, "WIDE", "C", 300, 0),
        ("flag", "L", 0, 0, "FLAG", "L", 1, 0),
        ("born", "D", 0, 0, "BORN", "D", 8, 0),
        ("price", "N", 12, 2, "PRICE", "N", 12, 2),
        ("ratio", "F", 20, 5, "RATIO", "F", 20, 5),
        ("qty", "I", 4, 0, "QTY", "I", 4, 0),
        ("four", "4", 0, 0, "FOUR", "I", 4, 0),
        ("amount", "B", 0, 3, "AMOUNT", "B", 8, 3),
        ("real8", "8", 0, 2, "REAL8", "B", 8, 2),
        ("stamp", "T", 0, 0, "STAMP", "T", 4, 0),
        ("moment", "@", 0, 0, "MOMENT", "@", 8, 0),
        ("moment2", "T", 8, 0, "MOMENT2", "@", 8, 0),
        ("seq", "+", 0, 0, "SEQ", "+", 4, 0),
        ("label", "V", 20, 0, "LABEL", "V", 20, 0),
        ("notes", "M", 0, 0, "NOTES", "M", 10, 0),
        ("picture", "P", 4, 0, "PICTURE", "P", 4, 0),
        ("ole", "G", 10, 0, "OLE", "G", 10, 0),
        ("a_very_long_name", "C", 1, 0, "A_VERY_LON", "C", 1, 0),
    ]),
    "MEMOS": (1024, [
        ("m", "m", 10, 0, "M", "M", 10, 0),
        ("p", "P", 10, 0, "P", "P", 10, 0),
        ("g", "G", 4, 0, "G", "G", 4, 0),
    ]),
    "LABEL": (None, [
        ("C1", "C", 57, 0, "C1", "C", 57, 0),
        ("C2", "C", 57, 0, "C2", "C", 57, 0),
        ("C3", "C", 57, 0, "C3", "C", 57, 0),
    ]),
}


def check_table(maker, folder, table, memo_size, rows):
    args = [maker, os.path.join(folder, table)]
    args += ["%s:%s:%d:%d" % row[:4] for row in rows]
    subprocess.run(args, check=True)

    dbf_path = os.path.join(folder, table + ".dbf")
    db = dbfread.DBF(dbf_path)
    problems = []

    def expect(what, got, want):
        if got != want:
            problems.append("%s %s: got %r, want %r" % (table, what, got, want))

    expect("field count", len(db.fields), len(rows))
    for field, row in zip(db.fields, rows):
        name, ftype, length, decimals = row[4:]
        expect("name", field.name, name)
        expect(name + " type", field.type, ftype)
        expect(name + " length", field.length, length)
        expect(name + " decimals", field.decimal_count, decimals)
    expect("record count in header", db.header.numrecords, 0)
    expect("records read", len(list(db)), 0)
    expect("header length", db.header.headerlen, 32 + 32 * len(rows) + 2)
    expect("record length", db.header.recordlen, 1 + sum(r[6] for r in rows))
    expect("version", db.header.dbversion, 0x03 if memo_size is None else 0xF5)
    today = datetime.date.today()
    if db.date not in (today, today - datetime.timedelta(days=1)):
        problems.append("%s date: got %r, want %r" % (table, db.date, today))
    expect("file size", os.path.getsize(dbf_path), db.header.headerlen + 1)

    memo_path = os.path.join(folder, table + ".fpt")
    if memo_size is None:
        expect("memo file present", os.path.exists(memo_path), False)
    else:
        expect("memo file", db.memofilename, memo_path)
        expect("memo size", os.path.getsize(memo_path), memo_size)
        with dbfread.memo.VFPMemoFile(memo_path) as memo:
            expect("memo first free block", memo.header.nextblock, memo_size // 64)
            expect("memo block size", memo.header.blocksize, 64)
    return problems


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    maker = sys.argv[1]
    problems = []
    with tempfile.TemporaryDirectory() as folder:
        for table, (memo_size, rows) in TABLES.items():
            problems += check_table(maker, folder, table, memo_size, rows)
    for p in problems:
        print("FAIL:", p)
    if not problems:
        print("dbfread read %d tables as expected" % len(TABLES))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
