"""The package: stewmgr.exe and README.txt in a zip that has the same bytes
from every build of one commit, published beside its SHA-256 whole or not
at all.

The zip is made in memory: every entry stored (no compression, so no zlib
build changes a byte), dated at the commit's time written as UTC, made on
"MS-DOS" with no attributes, so that nothing of the builder (user, umask,
time zone, folder) reaches it.

publish() writes the zip and its .sha256 into FOLDER.partial/, flushes
both and the folder, reads them back, and only then puts the folder in
FOLDER's place in one rename: swapped with the old one (RENAME_EXCHANGE)
where the file system can.  Where it cannot, FOLDER is a symbolic link to
FOLDER.1 or FOLDER.2, made so at the first publication there: the new
package goes into the other one, and a new link to it replaces FOLDER in
one rename (a link, unlike a folder, can be renamed onto another).  A
reader finds FOLDER whole at every moment, old or new; a run killed at
any moment leaves it so, and the next run clears what it left.  (Only a
FOLDER that is a folder where the file system cannot swap, made where it
could, is moved aside before the link takes its place, once: from then on
it is a link.)
"""
import ctypes
import errno
import fcntl
import hashlib
import io
import os
import shutil
import stat
import struct
import time
import zipfile

ZIP_EARLIEST = 315532800  # 1980-01-01 00:00:00 UTC, the earliest a zip holds
ZIP_LATEST = 4354819198  # 2107-12-31 23:59:58 UTC, the latest
FILE_ATTRIBUTE_ARCHIVE = 0x20  # what Windows sets on a file it writes
RENAME_EXCHANGE = 2
AT_FDCWD = -100
FS_IOC_GETFLAGS = 0x80086601
UNCHANGEABLE = 0x10 | 0x20  # FS_IMMUTABLE_FL, FS_APPEND_FL: no rename, no removal


class PackageError(Exception):
    """What went wrong with the package, in one line."""


def zip_bytes(files, epoch):
    """The zip of files, [(name, bytes)] in that order, every entry dated
    at epoch (seconds since 1970, UTC)."""
    if not ZIP_EARLIEST <= epoch <= ZIP_LATEST:
        raise PackageError("a zip cannot carry the time %d (1980 to 2107 only)" % epoch)
    date_time = time.gmtime(epoch)[:6]
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as archive:
        for name, data in files:
            info = zipfile.ZipInfo(name, date_time=date_time)
            info.create_system = 0  # MS-DOS: no Unix mode, owner or times
            info.external_attr = FILE_ATTRIBUTE_ARCHIVE
            info.compress_type = zipfile.ZIP_STORED
            archive.writestr(info, data)
    return out.getvalue()


# README.txt's sections that only one kind of package holds: the lines
# between a marker line and "<<end>>" (CR LF, as configure_file writes it).
README_SECTIONS = {b"<<signed>>": True, b"<<unsigned>>": False}
README_END = b"<<end>>"


def readme(text, signed):
    """README.txt for a signed or an unsigned package: each section kept
    in the package it is for and dropped from the other, the marker lines
    dropped from both."""
    kept, section = [], None
    for line in text.split(b"\r\n"):
        if line in README_SECTIONS and section is None or line == README_END and section is not None:
            section = README_SECTIONS.get(line)
        elif line in README_SECTIONS or line == README_END:
            raise PackageError("README.txt: %s inside a section, or an end without one" % line.decode())
        elif section is None or section == signed:
            kept.append(line)
    if section is not None:
        raise PackageError("README.txt: a section without its %s" % README_END.decode())
    return b"\r\n".join(kept)


def checksum_line(name, data):
    """The .sha256 file's text, as sha256sum writes it and README.txt checks it."""
    return "%s  %s\n" % (hashlib.sha256(data).hexdigest(), name)


def write_file(path, data):
    """Writes a new file and flushes it to disk."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view) :]
        os.fsync(fd)
    except OSError as wrong:
        raise OSError(wrong.errno, wrong.strerror, path) from wrong
    finally:
        os.close(fd)


def sync_folder(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def read_back(folder, name, files):
    """Raises PackageError unless folder holds the zip 'name', which opens,
    passes its CRC checks and holds exactly files, and its right .sha256."""
    path = os.path.join(folder, name)
    try:
        with open(path, "rb") as f:
            data = f.read()
        with open(path + ".sha256", "rb") as f:
            checksum = f.read()
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            broken = archive.testzip()
            if broken is not None:
                raise PackageError("%s: %s fails its CRC check" % (path, broken))
            packed = [(info.filename, archive.read(info)) for info in archive.infolist()]
    except (OSError, zipfile.BadZipFile) as wrong:
        raise PackageError("%s does not read back: %s" % (path, wrong)) from wrong
    if [n for n, _ in packed] != [n for n, _ in files]:
        raise PackageError(
            "%s holds %s, not %s" % (path, ", ".join(n for n, _ in packed), ", ".join(n for n, _ in files))
        )
    for (packed_name, content), (_, wanted) in zip(packed, files):
        if content != wanted:
            raise PackageError("%s: its %s is not the one checked" % (path, packed_name))
    if checksum != checksum_line(name, data).encode():
        raise PackageError("%s.sha256 does not hold the zip's SHA-256 and name" % path)
    return data


def exchange(new, old):
    """Swaps the folders new and old in one step; False where the file
    system cannot."""
    libc = ctypes.CDLL(None, use_errno=True)
    try:
        renameat2 = libc.renameat2
    except AttributeError:
        return False
    if renameat2(AT_FDCWD, os.fsencode(new), AT_FDCWD, os.fsencode(old), RENAME_EXCHANGE) == 0:
        return True
    number = ctypes.get_errno()
    # EXDEV: overlayfs swaps no folder of its lower layer
    if number in (errno.EINVAL, errno.ENOSYS, errno.ENOTSUP, errno.EXDEV):
        return False
    raise OSError(number, os.strerror(number), old)


def unchangeable(path):
    """Whether path is immutable or append-only (chattr +i, +a); False
    where the file system has no such flags."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return False
    try:
        flags = fcntl.ioctl(fd, FS_IOC_GETFLAGS, struct.pack("i", 0))
    except OSError:
        return False
    finally:
        os.close(fd)
    return bool(struct.unpack("i", flags)[0] & UNCHANGEABLE)


def check_writable(top):
    """Raises PackageError unless top, the folder that holds the package,
    can be written (no owner write bit counts as read-only for root too)."""
    where = os.path.abspath(top)
    if not os.access(where, os.W_OK) or not os.stat(where).st_mode & stat.S_IWUSR:
        raise PackageError("%s is read-only: the package cannot be put in it" % top)


def check_folder(folder):
    """Raises PackageError, naming the path, unless publication can put a
    package in folder's place and remove the old one: neither folder nor
    what an earlier run left beside it is a symlink or not a folder,
    immutable or append-only, read-only, or holds such a file."""
    check_writable(os.path.dirname(folder))
    current = linked(folder)
    for path in (folder, folder + ".partial", folder + ".old", folder + ".1", folder + ".2"):
        if not os.path.lexists(path):
            continue
        if path == folder and current is not None:  # this module's own link: what it leads to is checked
            path = os.path.join(os.path.dirname(folder), current)
        if os.path.islink(path):
            raise PackageError(
                "%s is a symbolic link (to %s): the package goes in a folder of its own; remove the "
                "link" % (path, os.readlink(path))
            )
        if not os.path.isdir(path):
            raise PackageError("%s is not a folder: remove it" % path)
        if not os.access(path, os.W_OK) or not os.stat(path).st_mode & stat.S_IWUSR:
            raise PackageError("%s is read-only: the old package in it could not be removed (chmod u+w)" % path)
        for inside in [path] + [os.path.join(path, name) for name in os.listdir(path)]:
            if unchangeable(inside):
                raise PackageError(
                    "%s is immutable or append-only (lsattr shows it): it could not be replaced "
                    "(chattr -i -a)" % inside
                )
            if os.path.isdir(inside) and not os.path.islink(inside) and inside != path:
                raise PackageError("%s is a folder: a package holds files alone; remove it" % inside)


def linked(folder):
    """The name of FOLDER.1 or FOLDER.2 where folder is this module's link
    to it, else None."""
    if not os.path.islink(folder):
        return None
    target = os.readlink(folder)
    base = os.path.basename(folder)
    return target if target in (base + ".1", base + ".2") else None


def clear_leftovers(folder):
    """What a killed run left: its partial folder and link, the other of
    FOLDER.1 and FOLDER.2, and a package it had moved aside (put back if
    it had not put the new one in its place)."""
    aside = folder + ".old"
    if os.path.isdir(aside) and not os.path.exists(folder):
        os.rename(aside, folder)
    if os.path.lexists(folder + ".link"):
        os.remove(folder + ".link")
    current = linked(folder)
    for path in (folder + ".partial", aside, folder + ".1", folder + ".2", folder + ".probe-1", folder + ".probe-2"):
        if os.path.lexists(path) and os.path.basename(path) != current:
            shutil.rmtree(path)


def can_exchange(folder):
    """Whether the file system that holds folder swaps two folders in one
    step (tried on two empty ones beside it)."""
    first, second = folder + ".probe-1", folder + ".probe-2"
    for path in (first, second):
        os.mkdir(path)
    try:
        return exchange(first, second)
    finally:
        for path in (first, second):
            os.rmdir(path)


def link_in_place(partial, folder):
    """Puts partial in folder's place where the file system cannot swap:
    as FOLDER.1 or FOLDER.2 (the one folder does not lead to), and a link
    to it renamed onto folder."""
    base = os.path.basename(folder)
    target = base + (".2" if linked(folder) == base + ".1" else ".1")
    os.rename(partial, os.path.join(os.path.dirname(folder), target))
    os.symlink(target, folder + ".link")
    os.rename(folder + ".link", folder)
    return [os.path.join(os.path.dirname(folder), name) for name in (base + ".1", base + ".2") if name != target]


def put_in_place(partial, folder):
    top = os.path.dirname(os.path.abspath(folder))
    if linked(folder) is not None or not os.path.lexists(folder) and not can_exchange(folder):
        old = link_in_place(partial, folder)
        sync_folder(top)
        for path in old:
            shutil.rmtree(path, ignore_errors=True)
        return
    if not os.path.exists(folder):
        os.rename(partial, folder)
    elif not exchange(partial, folder):
        to_links(partial, folder)
        partial = folder + ".old"
    sync_folder(os.path.dirname(os.path.abspath(folder)))
    shutil.rmtree(partial, ignore_errors=True)


def to_links(partial, folder):
    """Where folder is a folder (made where the file system could swap)
    and it now cannot: partial becomes FOLDER.1 and folder a link to it,
    as link_in_place makes them, so that this is the only publication
    with a moment without folder: between moving the old one aside (to
    FOLDER.old, which clear_leftovers puts back) and renaming the link
    onto its place.  Where the old one cannot be moved (a folder of an
    overlayfs lower layer) it is removed at that moment instead."""
    base = os.path.basename(folder)
    os.rename(partial, folder + ".1")
    os.symlink(base + ".1", folder + ".link")
    try:
        os.rename(folder, folder + ".old")
    except OSError as wrong:
        if wrong.errno != errno.EXDEV:
            raise
        shutil.rmtree(folder)
    try:
        os.rename(folder + ".link", folder)
    except BaseException:
        if os.path.isdir(folder + ".old"):
            os.rename(folder + ".old", folder)  # the old package back in its place
        os.remove(folder + ".link")
        shutil.rmtree(folder + ".1", ignore_errors=True)
        raise


def publish(folder, name, files, epoch):
    """Packs files as folder/name beside name.sha256, whole or not at all;
    the zip's bytes."""
    data = zip_bytes(files, epoch)
    partial = folder + ".partial"
    try:
        clear_leftovers(folder)
        os.mkdir(partial)
        write_file(os.path.join(partial, name), data)
        write_file(os.path.join(partial, name + ".sha256"), checksum_line(name, data).encode())
        sync_folder(partial)
        read_back(partial, name, files)
        put_in_place(partial, folder)
    except OSError as wrong:
        shutil.rmtree(partial, ignore_errors=True)
        where = wrong.filename or partial
        raise PackageError("cannot write %s: %s; nothing published" % (where, wrong.strerror or wrong)) from wrong
    except PackageError:
        shutil.rmtree(partial, ignore_errors=True)
        raise
    return data
