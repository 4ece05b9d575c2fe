#!/usr/bin/env python3
"""Finishes the package once CPack has written its zip, before CPack
copies it out:

  finish.py ZIP STAGING PACKAGE_DIR

ZIP is CPack's zip in its staging area, STAGING the folder of files it
packed (stewmgr.exe as checked and signed, README.txt), PACKAGE_DIR where
the package goes.  The zip's Unix owner fields are set to 0 (root), so
that every builder's zip has the same bytes; the zip must then open, pass
its own CRC checks and hold exactly the staged files, byte for byte.  It
is written to PACKAGE_DIR with its SHA-256 beside it, and each file is
read back after it is written.

Whatever fails (a short write on a full disk included), no zip and no
.sha256 are left, in PACKAGE_DIR or in staging, and the exit status is 1.
"""
import hashlib
import io
import os
import struct
import sys
import zipfile

UNIX_OWNER = 0x7875  # Info-ZIP's "ux" field: version, then uid and gid
LOCAL_HEADER, CENTRAL_HEADER, END_OF_CENTRAL_DIRECTORY = b"PK\x03\x04", b"PK\x01\x02", b"PK\x05\x06"


def owner_fields(data, at, size):
    """Offsets of the uid and gid bytes in the extra fields at data[at:at+size]."""
    end = at + size
    while at + 4 <= end:
        tag, length = struct.unpack_from("<HH", data, at)
        body = at + 4
        if tag == UNIX_OWNER and length >= 1 and data[body] == 1:
            uid_size = data[body + 1]
            gid_size = data[body + 2 + uid_size]
            yield body + 2, uid_size
            yield body + 3 + uid_size, gid_size
        at = body + length


def pinned(data):
    """The zip with every uid and gid set to 0, in its local headers and its
    central directory alike (the layout, and so every offset, unchanged)."""
    data = bytearray(data)
    with zipfile.ZipFile(io.BytesIO(bytes(data))) as archive:
        entries = archive.infolist()
    end = data.rfind(END_OF_CENTRAL_DIRECTORY)
    if end < 0 or end + 22 > len(data):
        raise ValueError("no end of central directory")
    central = struct.unpack_from("<I", data, end + 16)[0]
    places = []
    for entry in entries:
        at = entry.header_offset
        if data[at:at + 4] != LOCAL_HEADER:
            raise ValueError("no local header for %s" % entry.filename)
        name_size, extra_size = struct.unpack_from("<HH", data, at + 26)
        places += owner_fields(data, at + 30 + name_size, extra_size)
    at = central
    for _ in entries:
        if data[at:at + 4] != CENTRAL_HEADER:
            raise ValueError("the central directory is damaged")
        name_size, extra_size, comment_size = struct.unpack_from("<HHH", data, at + 28)
        places += owner_fields(data, at + 46 + name_size, extra_size)
        at += 46 + name_size + extra_size + comment_size
    for place, size in places:
        data[place:place + size] = bytes(size)
    return bytes(data)


def staged_files(staging):
    found = {}
    for top, _, names in os.walk(staging):
        for name in names:
            path = os.path.join(top, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, staging).replace(os.sep, "/")] = f.read()
    return found


def check(data, staging):
    """Raises ValueError unless the zip holds exactly the staged files."""
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        broken = archive.testzip()
        if broken is not None:
            raise ValueError("%s fails its CRC check" % broken)
        packed = {name: archive.read(name) for name in archive.namelist()}
    staged = staged_files(staging)
    if sorted(packed) != sorted(staged):
        raise ValueError("it holds %s, and %s were staged" % (", ".join(sorted(packed)), ", ".join(sorted(staged))))
    for name, content in sorted(staged.items()):
        if packed[name] != content:
            raise ValueError("its %s is not the staged one" % name)


def write_checked(path, data):
    """Writes path through a temporary file, read back before it takes the
    name."""
    partial = path + ".partial"
    try:
        with open(partial, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        with open(partial, "rb") as f:
            if f.read() != data:
                raise OSError("%s reads back other bytes than were written" % partial)
        os.replace(partial, path)
    except OSError as wrong:
        raise OSError("cannot write %s: %s" % (path, wrong.strerror or wrong)) from wrong
    finally:
        if os.path.exists(partial):
            os.remove(partial)


def main(argv):
    if len(argv) != 4:
        print("usage: finish.py ZIP STAGING PACKAGE_DIR", file=sys.stderr)
        return 1
    staged_zip, staging, package_dir = argv[1:]
    name = os.path.basename(staged_zip)
    package = os.path.join(package_dir, name)
    checksum = package + ".sha256"
    try:
        try:
            with open(staged_zip, "rb") as f:
                data = pinned(f.read())
        except FileNotFoundError:
            raise ValueError("CPack wrote no %s" % staged_zip) from None
        check(data, staging)
        write_checked(staged_zip, data)  # CPack's copy then finds the package in place
        write_checked(package, data)
        write_checked(checksum, ("%s  %s\n" % (hashlib.sha256(data).hexdigest(), name)).encode())
    except (OSError, ValueError, zipfile.BadZipFile, struct.error) as wrong:
        for path in (package, checksum, staged_zip):
            try:
                os.remove(path)
            except FileNotFoundError:
                pass
        print("release: the package %s could not be made (%s); no package written" % (name, wrong),
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
