#!/usr/bin/env python3
"""Checks the image check itself: the built stewmgr.exe passes, signed
with SHA-256 too, and each doctored copy of it fails exactly one check,
the one meant to catch it, by that check's message.

  check_doctored.py FOLDER STEWMGR_EXE -- CHECK_EXE ARGUMENTS...

FOLDER gets the copies; CHECK_EXE ARGUMENTS is the image check's command
line without the exe.  The copies are made here from the bytes of the
file format, not with the image check's own reader.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import unittest

TIMEOUT = 120


def unique(data, needle):
    """Where needle is in data: once, or the copy cannot be made."""
    if data.count(needle) != 1:
        raise ValueError("%r is in the exe %d times, not once" % (needle, data.count(needle)))
    return data.index(needle)


def patched(data, at, form, *values):
    copy = bytearray(data)
    struct.pack_into(form, copy, at, *values)
    return bytes(copy)


def field(at, form, change):
    """A doctor that changes one field of the image: at(data) is its file
    offset, change(old value) its new value."""
    def doctor(data, _signer):
        where = at(data)
        return patched(data, where, form, change(struct.unpack_from(form, data, where)[0]))
    return doctor


# The PE headers (https://learn.microsoft.com/windows/win32/debug/pe-format)
def file_header(data):
    return struct.unpack_from("<I", data, 0x3C)[0] + 4


def renamed_import(old, new):
    """A doctor that renames an imported function or DLL in the names of
    the import table (each after a hint of two small bytes, or a NUL),
    keeping its length."""
    def doctor(data, _signer):
        found = [m.start() for m in re.finditer(rb"(?<![A-Za-z0-9_.])" + re.escape(old) + rb"\0", data)]
        if len(found) != 1:
            raise ValueError("%r is imported %d times, not once" % (old, len(found)))
        return data[:found[0]] + new.ljust(len(old), b"\0") + data[found[0] + len(old):]
    return doctor


def manifest_edit(edit):
    """A doctor that edits the manifest's text, without its comments, in
    place: what it no longer fills becomes blanks after the root element."""
    def doctor(data, _signer):
        start, end = unique(data, b"<?xml"), unique(data, b"</assembly>") + len(b"</assembly>")
        text = re.sub(rb"<!--.*?-->", b"", data[start:end], flags=re.S)
        new = edit(text)
        if new == text or len(new) > end - start:
            raise ValueError("the edit changes nothing, or leaves no room: %r" % new)
        return data[:start] + new.ljust(end - start, b" ") + data[end:]
    return doctor


def once(old, new):
    def edit(text):
        if text.count(old) != 1:
            raise ValueError("%r is in the manifest %d times, not once" % (old, text.count(old)))
        return text.replace(old, new)
    return edit


def signed(digest="sha256", before=None):
    """A doctor that signs the copy (doctored first by before)."""
    def doctor(data, signer):
        return signer.sign(before(data, signer) if before else data, digest)
    return doctor


class Signer:
    """A throwaway code-signing certificate, and osslsigncode with it."""

    def __init__(self, folder):
        for tool in ("openssl", "osslsigncode"):
            if shutil.which(tool) is None:
                raise RuntimeError("%s is not installed (tools/install-deps installs it)" % tool)
        self.folder = folder
        self.key, self.cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-noenc", "-keyout", self.key, "-out", self.cert,
             "-days", "2", "-subj", "/CN=stewmgr image check test", "-addext", "extendedKeyUsage=codeSigning"])
        self.count = 0

    def sign(self, data, digest):
        self.count += 1
        plain = os.path.join(self.folder, "unsigned-%d.exe" % self.count)
        signed_copy = os.path.join(self.folder, "signed-%d.exe" % self.count)
        with open(plain, "wb") as f:
            f.write(data)
        run(["osslsigncode", "sign", "-certs", self.cert, "-key", self.key, "-h", digest, "-in", plain,
             "-out", signed_copy])
        with open(signed_copy, "rb") as f:
            return f.read()


def run(command):
    done = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT, check=False)
    if done.returncode != 0:
        raise RuntimeError("%s exits %d: %s" % (command[0], done.returncode, done.stdout + done.stderr))
    return done


def as_built(data, _signer):
    return data


# (what, how the copy is made, the image check's options, what it must say;
# None: it passes)
CASES = [
    ("the exe as built", as_built, [], None),
    ("signed with SHA-256", signed(), [], None),
    ("its last 512 bytes cut off", lambda data, _signer: data[:-512], [], "lies beyond the end of the file"),
    ("a 32-bit x86 machine type", field(file_header, "<H", lambda _: 0x14C), [], "machine 0x14C, not x64"),
    ("a manifest that asks for elevation", manifest_edit(once(b'level="asInvoker"',
                                                              b'level="requireAdministrator"')), [],
     "requestedExecutionLevel must be asInvoker"),
    ("an _exit import", renamed_import(b"abort", b"_exit"), [], "imports ['_exit']: an exit that skips the flush"),
    ("signed with SHA-1", signed("sha1"), [], "the signature's digests are SHA-1, not SHA-256 alone"),
]


class DoctoredCopies(unittest.TestCase):
    """Each row of CASES, as a subtest."""

    folder = exe = check = None  # from the command line, by main()

    @classmethod
    def setUpClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)
        os.makedirs(cls.folder)
        with open(cls.exe, "rb") as f:
            cls.built = f.read()
        cls.signer = Signer(cls.folder)

    def test_each_copy(self):
        for number, (label, doctor, options, message) in enumerate(CASES):
            with self.subTest(label):
                self.check_copy("copy-%02d.exe" % number, doctor(self.built, self.signer), options, message)

    def check_copy(self, name, copy, options, message):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as f:
            f.write(copy)
        done = subprocess.run([*self.check, *options, path], capture_output=True, text=True, timeout=TIMEOUT,
                              check=False)
        said = "the image check exits %d, saying:\n%s" % (done.returncode, done.stdout + done.stderr)
        failed = [line for line in done.stdout.splitlines() if line.startswith("FAIL ")]
        if message is None:
            self.assertEqual((done.returncode, failed), (0, []), said)
        else:
            self.assertEqual(done.returncode, 1, said)
            self.assertEqual(len(failed), 1, "expected one failure, %r; %s" % (message, said))
            self.assertIn(message, failed[0], said)


def main(argv):
    if len(argv) < 5 or argv[3] != "--":
        print("usage: check_doctored.py FOLDER STEWMGR_EXE -- CHECK_EXE ARGUMENTS...", file=sys.stderr)
        return 2
    DoctoredCopies.folder, DoctoredCopies.exe, DoctoredCopies.check = argv[1], argv[2], argv[4:]
    result = unittest.main(argv=argv[:1], exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
