#!/usr/bin/env python3
"""Writes named hex vectors of the table service's row encoding ("plain buffer").

The encoder here is written from the format's description (header, tags, value types, cell
layouts, CRC-8 with polynomial 0x07), independently of the C++ codec, so that the C++ tests can
compare their bytes with a second implementation. Each output line is "name hex".

  make_row_vectors.py                 print the vectors
  make_row_vectors.py --write FILE    write them to FILE
  make_row_vectors.py --check FILE    exit 1 when FILE differs from what this script writes
"""
import struct
import sys

HEADER = 0x75
TAG_ROW_PK, TAG_ROW_DATA, TAG_CELL, TAG_CELL_NAME, TAG_CELL_VALUE = 1, 2, 3, 4, 5
TAG_CELL_TYPE, TAG_CELL_TIMESTAMP, TAG_DELETE_ROW_MARKER = 6, 7, 8
TAG_ROW_CHECKSUM, TAG_CELL_CHECKSUM = 9, 10
VT_INTEGER, VT_DOUBLE, VT_BOOLEAN, VT_STRING, VT_NULL, VT_BLOB = 0, 1, 2, 3, 6, 7
VT_INF_MIN, VT_INF_MAX, VT_AUTO_INCREMENT = 9, 10, 11
OP_DELETE_ALL_VERSIONS, OP_DELETE_ONE_VERSION, OP_INCREMENT = 1, 3, 4


def _table():
    table = []
    for i in range(256):
        crc = i
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
        table.append(crc)
    return table


CRC_TABLE = _table()


def crc_bytes(crc, data):
    for b in data:
        crc = CRC_TABLE[crc ^ b]
    return crc


def u32(n):
    return struct.pack("<I", n & 0xFFFFFFFF)


def u64(n):
    return struct.pack("<Q", n & 0xFFFFFFFFFFFFFFFF)


# Values are tuples: ("int", n), ("str", bytes), ("blob", bytes), ("bool", b), ("double", f),
# ("null",), ("infmin",), ("infmax",), ("autoinc",).
def value_payload(value):
    """Type byte plus payload, and the bytes folded into the cell checksum."""
    kind = value[0]
    if kind == "int":
        body = bytes([VT_INTEGER]) + u64(value[1])
        return body, body
    if kind == "double":
        body = bytes([VT_DOUBLE]) + struct.pack("<d", value[1])
        return body, body
    if kind == "bool":
        body = bytes([VT_BOOLEAN, 1 if value[1] else 0])
        return body, body
    if kind in ("str", "blob"):
        vt = VT_STRING if kind == "str" else VT_BLOB
        body = bytes([vt]) + u32(len(value[1])) + value[1]
        return body, body
    special = {"infmin": VT_INF_MIN, "infmax": VT_INF_MAX, "autoinc": VT_AUTO_INCREMENT,
               "null": VT_NULL}
    body = bytes([special[kind]])
    return body, body


def single_value(value):
    return value_payload(value)[0]


def value_element(value):
    body, folded = value_payload(value)
    return bytes([TAG_CELL_VALUE]) + u32(len(body)) + body, folded


def key_cell(name, value):
    element, folded = value_element(value)
    cell = crc_bytes(crc_bytes(0, name), folded)
    out = bytes([TAG_CELL, TAG_CELL_NAME]) + u32(len(name)) + name + element
    return out + bytes([TAG_CELL_CHECKSUM, cell]), cell


def attribute_cell(name, value=None, timestamp=None, op=None, fold_op_first=False):
    """An attribute cell. The writer of row changes folds the timestamp before the operation
    code; `fold_op_first` gives the wire order instead (what a reader computes)."""
    out = bytes([TAG_CELL, TAG_CELL_NAME]) + u32(len(name)) + name
    cell = crc_bytes(0, name)
    if value is not None:
        element, folded = value_element(value)
        out += element
        cell = crc_bytes(cell, folded)
    if op is not None:
        out += bytes([TAG_CELL_TYPE, op])
    if timestamp is not None:
        out += bytes([TAG_CELL_TIMESTAMP]) + u64(timestamp)
    ts = u64(timestamp) if timestamp is not None else b""
    opb = bytes([op]) if op is not None else b""
    cell = crc_bytes(cell, opb + ts if fold_op_first else ts + opb)
    return out + bytes([TAG_CELL_CHECKSUM, cell]), cell


def row_body(key, cells=(), delete=False):
    """key: [(name, value)]; cells: [(bytes, checksum)] already encoded."""
    out = bytes([TAG_ROW_PK])
    row = 0
    for name, value in key:
        cell_bytes, cell = key_cell(name, value)
        out += cell_bytes
        row = CRC_TABLE[row ^ cell]
    if cells:
        out += bytes([TAG_ROW_DATA])
        for cell_bytes, cell in cells:
            out += cell_bytes
            row = CRC_TABLE[row ^ cell]
    if delete:
        out += bytes([TAG_DELETE_ROW_MARKER])
    row = CRC_TABLE[row ^ (1 if delete else 0)]
    return out + bytes([TAG_ROW_CHECKSUM, row])


def row(key, cells=(), delete=False):
    return u32(HEADER) + row_body(key, cells, delete)


def vectors():
    pk1 = [(b"pk", ("int", 1))]
    blob_key = [(b"id", ("blob", b"\x00a\x00\xff"))]
    neg_key = [(b"k", ("int", -1)), (b"s", ("str", b"x\x00y"))]
    put = lambda name, value, ts=None: attribute_cell(name, value, ts)
    out = [
        ("crc_check_123456789", bytes([crc_bytes(0, b"123456789")])),
        ("key_pk_int1", row(pk1)),
        ("delete_pk_int1", row(pk1, delete=True)),
        ("put_pk_int1_c_true", row(pk1, [put(b"c", ("bool", True))])),
        ("key_empty", row([])),
        ("delete_key_empty", row([], delete=True)),
        ("put_key_empty_no_columns", row([])),
        ("key_empty_name_empty_string", row([(b"", ("str", b""))])),
        ("key_blob_with_nul", row(blob_key)),
        ("key_negative_int_and_string", row(neg_key)),
        ("key_inf_min", row([(b"pk", ("infmin",))])),
        ("key_inf_max", row([(b"pk", ("infmax",))])),
        ("key_two_columns_inf", row([(b"a", ("infmin",)), (b"b", ("infmax",))])),
        ("key_auto_increment", row([(b"pk", ("autoinc",))])),
        ("put_blob_with_nul", row(blob_key, [put(b"v", ("blob", b"\x00\x00\x01\x00"))])),
        ("put_negative_values", row(pk1, [put(b"i", ("int", -123456789)),
                                          put(b"d", ("double", -1.5), -5)])),
        ("put_double_negative_zero", row(pk1, [put(b"d", ("double", -0.0))])),
        ("put_bool_false_string", row(pk1, [put(b"b", ("bool", False)),
                                            put(b"s", ("str", b"hello"), 1234567890123)])),
        ("update_all_kinds", row(pk1, [put(b"p", ("int", 7)),
                                       attribute_cell(b"o", None, 9, OP_DELETE_ONE_VERSION),
                                       attribute_cell(b"a", None, None, OP_DELETE_ALL_VERSIONS),
                                       attribute_cell(b"n", ("int", 5), None, OP_INCREMENT)])),
        ("cell_delete_column_c_ts1",
         attribute_cell(b"c", None, 1, OP_DELETE_ONE_VERSION)[0]),
        ("cell_delete_column_c_ts1_read_checksum",
         bytes([attribute_cell(b"c", None, 1, OP_DELETE_ONE_VERSION, True)[1]])),
        ("rows_three", u32(HEADER) + row_body(pk1, [put(b"c", ("int", 10))]) +
         row_body([(b"pk", ("int", 2))]) +
         row_body([(b"pk", ("int", 3))], [put(b"n", ("null",))])),
        ("single_int1", single_value(("int", 1))),
        ("single_bool_true", single_value(("bool", True))),
        ("single_double_negative_zero", single_value(("double", -0.0))),
        ("single_string_nul", single_value(("str", b"a\x00b"))),
        ("single_blob_empty", single_value(("blob", b""))),
        ("single_inf_min", single_value(("infmin",))),
        ("single_inf_max", single_value(("infmax",))),
    ]
    return "".join("%s %s\n" % (name, data.hex().upper()) for name, data in out)


def main(argv):
    text = vectors()
    if len(argv) == 1:
        sys.stdout.write(text)
        return 0
    if len(argv) == 3 and argv[1] == "--write":
        with open(argv[2], "w") as f:
            f.write(text)
        return 0
    if len(argv) == 3 and argv[1] == "--check":
        with open(argv[2]) as f:
            committed = f.read()
        if committed != text:
            sys.stderr.write("%s differs from the vectors this script writes\n" % argv[2])
            return 1
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
