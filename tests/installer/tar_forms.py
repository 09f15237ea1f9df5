#!/usr/bin/env python3
"""Writes the tar forms that GNU tar does not write, with Python's tarfile, and extracts archives
as tarfile does (with its "data" filter), for the unpacker's test.

  tar_forms.py make FORM ARCHIVE.tar.gz   writes one form (see FORMS)
  tar_forms.py extract ARCHIVE DIR        extracts ARCHIVE into DIR as tarfile does

The headers tarfile has no writer for (GNU sparse maps, v7 and Solaris headers) are built here as
raw members and patched header blocks; tarfile reads each of them back.
"""

import gzip
import io
import sys
import tarfile

TOP = "zarivo-0.4.0/"
PROGRAM = b"#!/bin/sh\necho zarivo 0.4.0\n"
NOTES = "深度浮雕图层新增视差灵敏度调节；修复多显示器下新闻小组件位置错乱的问题\n".encode()

# A sparse file of 86,016 bytes: data at 0 and at 40,960, a hole between and one at the end.
SPARSE_SIZE = 86016
SPARSE_MAP = [(0, 4096), (40960, 4096)]


def sparse_piece(offset, length):
    return bytes((offset // 512 + k) % 251 + 1 for k in range(length))


SPARSE_DATA = b"".join(sparse_piece(o, n) for o, n in SPARSE_MAP)


def pax_records(records):
    out = b""
    for key, value in records:
        body = b" " + key.encode() + b"=" + value.encode() + b"\n"
        length = len(body) + 1
        while len(str(length)) + len(body) != length:
            length += 1
        out += str(length).encode() + body
    return out


def add(archive, name, data=b"", kind=tarfile.REGTYPE, mode=0o644, size=None):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.mtime = 1765000000
    info.size = len(data) if size is None else size
    archive.addfile(info, io.BytesIO(data) if data else None)


def raw_header(name, kind, size, mode=0o644, magic=True, patch=None):
    """One header block, ustar's magic or v7's none, with bytes patched in before its check sum."""
    info = tarfile.TarInfo(name)
    info.type = kind
    info.size = size
    info.mode = mode
    info.mtime = 1765000000
    block = bytearray(info.tobuf(format=tarfile.USTAR_FORMAT))
    if not magic:
        block[257:265] = bytes(8)
        block[265:297] = bytes(32)
    for offset, value in (patch or {}).items():
        block[offset:offset + len(value)] = value
    block[148:156] = b" " * 8
    block[148:156] = b"%06o\0 " % sum(block)
    return bytes(block)


def padded(data):
    return data + bytes(-len(data) % 512)


def octal(value, width):
    return b"%0*o\0" % (width - 1, value)


def common(archive):
    add(archive, TOP, kind=tarfile.DIRTYPE, mode=0o755)
    add(archive, TOP + "zarivo", PROGRAM, mode=0o755)


def form_pax_sparse_00(archive):
    common(archive)
    records = [("GNU.sparse.size", str(SPARSE_SIZE)), ("GNU.sparse.numblocks", str(len(SPARSE_MAP)))]
    for offset, length in SPARSE_MAP:
        records += [("GNU.sparse.offset", str(offset)), ("GNU.sparse.numbytes", str(length))]
    records.append(("path", TOP + "壁纸缓存/depth.img"))
    add(archive, "PaxHeaders/depth.img", pax_records(records), kind=tarfile.XHDTYPE)
    add(archive, TOP + "GNUSparseFile.0/depth.img", SPARSE_DATA)


def form_pax_sparse_01(archive):
    common(archive)
    records = [("GNU.sparse.size", str(SPARSE_SIZE)), ("GNU.sparse.numblocks", str(len(SPARSE_MAP))),
               ("GNU.sparse.map", ",".join("%d,%d" % piece for piece in SPARSE_MAP)),
               ("GNU.sparse.name", TOP + "壁纸缓存/depth.img")]
    add(archive, "PaxHeaders/depth.img", pax_records(records), kind=tarfile.XHDTYPE)
    add(archive, TOP + "GNUSparseFile.0/depth.img", SPARSE_DATA)


def form_pax_sparse_10(archive):
    common(archive)
    records = [("GNU.sparse.major", "1"), ("GNU.sparse.minor", "0"),
               ("GNU.sparse.name", TOP + "壁纸缓存/depth.img"),
               ("GNU.sparse.realsize", str(SPARSE_SIZE))]
    sparse_map = "%d\n" % len(SPARSE_MAP) + "".join("%d\n%d\n" % piece for piece in SPARSE_MAP)
    add(archive, "PaxHeaders/depth.img", pax_records(records), kind=tarfile.XHDTYPE)
    add(archive, TOP + "GNUSparseFile.0/depth.img", padded(sparse_map.encode()) + SPARSE_DATA)


def form_old_gnu_sparse(archive):
    common(archive)
    patch = {482: b"\0", 483: octal(SPARSE_SIZE, 12)}
    for k, (offset, length) in enumerate(SPARSE_MAP):
        patch[386 + 24 * k] = octal(offset, 12)
        patch[398 + 24 * k] = octal(length, 12)
    patch[257] = b"ustar  \0"  # the old GNU magic
    archive.fileobj.write(raw_header(TOP + "depth.img", b"S", len(SPARSE_DATA), patch=patch))
    archive.fileobj.write(padded(SPARSE_DATA))
    archive.offset += 512 + len(padded(SPARSE_DATA))


def v7_members(archive, folder_type):
    for name, kind, data, mode in [(TOP, folder_type, b"", 0o755),
                                   (TOP + "说明/", folder_type, b"", 0o755),
                                   (TOP + "zarivo", b"\0", PROGRAM, 0o755),
                                   (TOP + "说明/更新说明.txt", b"0", NOTES, 0o644)]:
        archive.fileobj.write(raw_header(name, kind, len(data), mode=mode, magic=False))
        archive.fileobj.write(padded(data))
        archive.offset += 512 + len(padded(data))


def form_v7_folders(archive):
    # A v7 header has no type for folders: a name ending in "/" is one.
    v7_members(archive, b"\0")


def form_v7_folders_typed_regular(archive):
    # The same with the POSIX regular type '0', as some writers store them (tar reads a folder,
    # tarfile an empty file).
    v7_members(archive, b"0")


def form_pax_global_comment(archive):
    # As `git archive` writes: a global header carrying the commit, then the members.
    common(archive)
    add(archive, TOP + "说明/更新说明.txt", NOTES)


def form_pax_global_path(archive):
    common(archive)


def form_solaris_extended(archive):
    common(archive)
    long_name = TOP + "资源/" + "新闻壁纸客户端的长文件名" * 5 + ".txt"
    add(archive, "SolarisHeader", pax_records([("path", long_name)]), kind=b"X")
    add(archive, TOP + "short-name", NOTES)


def form_pax_long_names(archive):
    common(archive)
    add(archive, TOP + "资源/" + "图" * 60 + "/托盘图标.png", b"\x89PNG\r\n\x1a\n")


FORMS = {
    "pax-sparse-0.0": (form_pax_sparse_00, tarfile.USTAR_FORMAT, None),
    "pax-sparse-0.1": (form_pax_sparse_01, tarfile.USTAR_FORMAT, None),
    "pax-sparse-1.0": (form_pax_sparse_10, tarfile.USTAR_FORMAT, None),
    "old-gnu-sparse": (form_old_gnu_sparse, tarfile.GNU_FORMAT, None),
    "v7-folders": (form_v7_folders, tarfile.USTAR_FORMAT, None),
    "v7-folders-typed-regular": (form_v7_folders_typed_regular, tarfile.USTAR_FORMAT, None),
    "pax-global-comment": (form_pax_global_comment, tarfile.PAX_FORMAT,
                           {"comment": "0123456789abcdef0123456789abcdef01234567"}),
    "pax-global-path": (form_pax_global_path, tarfile.PAX_FORMAT, {"path": TOP + "everything"}),
    "solaris-extended": (form_solaris_extended, tarfile.USTAR_FORMAT, None),
    "pax-long-names": (form_pax_long_names, tarfile.PAX_FORMAT, None),
}


def make(form, path):
    write, tar_format, global_headers = FORMS[form]
    plain = io.BytesIO()
    with tarfile.open(fileobj=plain, mode="w", format=tar_format,
                      pax_headers=global_headers or {}) as archive:
        write(archive)
    with open(path, "wb") as out:
        out.write(gzip.compress(plain.getvalue()))


def extract(path, folder):
    with tarfile.open(path) as archive:
        # Python before 3.11.4 has no filters; the archives here reach nowhere outside.
        if hasattr(tarfile, "data_filter"):
            archive.extractall(folder, filter="data")
        else:
            archive.extractall(folder)


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], sys.argv[3])
    else:
        extract(sys.argv[2], sys.argv[3])
