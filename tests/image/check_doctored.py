#!/usr/bin/env python3
"""Checks the image check itself: the built stewmgr.exe passes, and so do
its copy signed with SHA-256 (with --signed) and its copy whose manifest
asks for UTF-8 (with --active-code-page UTF-8); each doctored copy fails
exactly one check, the one meant to catch it, named, by that check's
message, and nothing is written to stderr.

  check_doctored.py FOLDER STEWMGR_EXE -- CHECK_EXE ARGUMENTS...

FOLDER gets the copies; CHECK_EXE ARGUMENTS is the image check's command
line without the exe.  The copies are made here from the bytes of the
file format, not with the image check's own reader, and touch only what
every MinGW links (a section is found by its flags, not by its name), so
that they hold for Debian 12's and 13's builds alike.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import unittest

TIMEOUT = 120
SIGNED, UTF8 = ["--signed"], ["--active-code-page", "UTF-8"]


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


def optional_header(data):
    return file_header(data) + 20


def sections(data):
    """{name: (file offset of its header, RVA)}"""
    (count,) = struct.unpack_from("<H", data, file_header(data) + 2)
    (optional_size,) = struct.unpack_from("<H", data, file_header(data) + 16)
    first_header = optional_header(data) + optional_size
    headers = [first_header + 40 * i for i in range(count)]
    return {
        data[h : h + 8].rstrip(b"\0").decode("latin-1"): (h, struct.unpack_from("<I", data, h + 12)[0]) for h in headers
    }


def section_header(name):
    return lambda data: sections(data)[name][0]


def data_section(data):
    """The name of the first writable data section that no data directory
    points into: one that every MinGW links (.data), whatever else it
    links or leaves out."""
    (count,) = struct.unpack_from("<I", data, optional_header(data) + 108)
    directories = [struct.unpack_from("<II", data, optional_header(data) + 112 + 8 * i) for i in range(count)]
    for name, (header, rva) in sections(data).items():
        size, flags = struct.unpack_from("<I", data, header + 8)[0], struct.unpack_from("<I", data, header + 36)[0]
        if flags & 0xA0000040 == 0x80000040 and not any(
            rva <= address < rva + size for address, length in directories[:4] + directories[5:] if length
        ):
            return name
    raise ValueError("no writable data section that no data directory points into")


def renamed_section(pick, new):
    """A doctor that renames the section pick(data) names."""

    def doctor(data, _signer):
        at = sections(data)[pick(data)][0]
        return data[:at] + new.ljust(8, b"\0") + data[at + 8 :]

    return doctor


def resource_root(data):
    """The file offset of the resource directory's root."""
    rva = struct.unpack_from("<I", data, data_directory(2)(data))[0]
    header, section_rva = sections(data)[".rsrc"]
    return struct.unpack_from("<I", data, header + 20)[0] + rva - section_rva


def directory_entries(data, at):
    """(file offset, ID, target) of each entry of the resource directory at
    file offset at: its entries (ID, then where the next level is) follow
    its 16 bytes, those named by a string first."""
    named, numbered = struct.unpack_from("<HH", data, at + 12)
    return [(at + 16 + 8 * i, *struct.unpack_from("<II", data, at + 16 + 8 * i)) for i in range(named + numbered)]


def resource_type(old, new):
    """A doctor that renumbers a resource type in the resource directory's
    root."""

    def doctor(data, _signer):
        at = next((e for e, ident, _ in directory_entries(data, resource_root(data)) if ident == old), None)
        if at is None:
            raise ValueError("no resource of type %d" % old)
        return patched(data, at, "<I", new)

    return doctor


def resource_leaves(data):
    """[(type, name, language, its data entry's 16 bytes)] of each resource."""
    root, leaves = resource_root(data), []

    def walk(at, path):
        for _, ident, target in directory_entries(data, at):
            if ident >> 31:
                raise ValueError("a resource named by a string at level %d: not made here" % len(path))
            if target >> 31:
                walk(root + (target & 0x7FFFFFFF), path + (ident,))
            else:
                leaves.append(path + (ident, data[root + target : root + target + 16]))

    walk(root, ())
    return leaves


def resource_directory(leaves):
    """The bytes of a resource directory for leaves: the root, the types'
    directories, the names', the languages', then the data entries, each
    directory's entries in the order of their IDs."""
    tree = {}
    for kind, name, language, entry in sorted(leaves):
        tree.setdefault(kind, {}).setdefault(name, {})[language] = entry
    levels = [
        [((), tree)],
        [((kind,), names) for kind, names in tree.items()],
        [((kind, name), languages) for kind, names in tree.items() for name, languages in names.items()],
    ]
    at, offsets = 0, {}
    for level in levels:
        for path, children in level:
            offsets[path] = at
            at += 16 + 8 * len(children)
    for path, languages in levels[2]:
        for language in languages:
            offsets[path + (language,)] = at
            at += 16
    out = b""
    for depth, level in enumerate(levels):
        for path, children in level:
            out += struct.pack("<IIHHHH", 0, 0, 0, 0, 0, len(children)) + b"".join(
                struct.pack("<II", ident, offsets[path + (ident,)] | (0x80000000 if depth < 2 else 0))
                for ident in children
            )
    return out + b"".join(entry for _, languages in levels[2] for entry in languages.values())


def resources_edited(edit):
    """A doctor that gives the image a resource directory for
    edit(leaves): written in the slack of .rsrc after its data, the
    section's virtual size and the resource directory's entry made to
    take it in.  The data stays where it was."""

    def doctor(data, _signer):
        table = resource_directory(edit(resource_leaves(data)))
        header, rva = sections(data)[".rsrc"]
        virtual_size, _, raw_size, raw_pointer = struct.unpack_from("<IIII", data, header + 8)
        at = (virtual_size + 3) & ~3
        if at + len(table) > raw_size:
            raise ValueError("no room in .rsrc for a resource directory of %d bytes" % len(table))
        copy = bytearray(data)
        copy[raw_pointer + at : raw_pointer + at + len(table)] = table
        struct.pack_into("<I", copy, header + 8, at + len(table))
        struct.pack_into("<II", copy, data_directory(2)(data), rva + at, len(table))
        return bytes(copy)

    return doctor


def another_resource(kind, name):
    """The first resource of type kind, again as name."""

    def edit(leaves):
        first = next((leaf for leaf in leaves if leaf[0] == kind), None)
        if first is None:
            raise ValueError("no resource of type %d" % kind)
        return leaves + [(kind, name) + first[2:]]

    return resources_edited(edit)


def resource_renamed(kind, old, new):
    def edit(leaves):
        if not any(leaf[:2] == (kind, old) for leaf in leaves):
            raise ValueError("no resource %d of type %d" % (old, kind))
        return [(k, new if (k, n) == (kind, old) else n, *rest) for k, n, *rest in leaves]

    return resources_edited(edit)


def replaced(old, new):
    def doctor(data, _signer):
        at = unique(data, old)
        return data[:at] + new + data[at + len(old) :]

    return doctor


def renamed_import(old, new):
    """A doctor that renames an imported function or DLL in the names of
    the import table (each after a hint of two small bytes, or a NUL),
    keeping its length."""

    def doctor(data, _signer):
        found = [m.start() for m in re.finditer(rb"(?<![A-Za-z0-9_.])" + re.escape(old) + rb"\0", data)]
        if len(found) != 1:
            raise ValueError("%r is imported %d times, not once" % (old, len(found)))
        return data[: found[0]] + new.ljust(len(old), b"\0") + data[found[0] + len(old) :]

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


def identity_version(change):
    def edit(text):
        match = re.search(rb'(<assemblyIdentity [^>]*version=")([0-9.]+)"', text)
        if match is None:
            raise ValueError("no version in the manifest's assemblyIdentity")
        return text[: match.start(2)] + change(match.group(2)) + text[match.end(2) :]

    return edit


def without_identity_name(text):
    new, count = re.subn(rb'(<assemblyIdentity [^>]*?) name="[^"]*"', rb"\1", text)
    if count != 1:
        raise ValueError("%d named assemblyIdentity elements in the manifest, not one" % count)
    return new


def next_last_number(version):
    parts = version.split(b".")
    return b".".join(parts[:-1] + [b"%d" % (int(parts[-1]) + 1)])


def code_page_settings(namespace, settings, page):
    return (
        b'<application%s><windowsSettings><activeCodePage xmlns="%s">%s</activeCodePage></windowsSettings>'
        b"</application></assembly>" % (namespace, settings, page)
    )


SETTINGS_2019 = b"http://schemas.microsoft.com/SMI/2019/WindowsSettings"
ASM_V3 = b' xmlns="urn:schemas-microsoft-com:asm.v3"'


def with_code_page(page, namespace=ASM_V3, settings=SETTINGS_2019):
    """The manifest with an activeCodePage as a copy built for UTF-8 has it."""
    return manifest_edit(once(b"</assembly>", code_page_settings(namespace, settings, page)))


def with_code_page_twice(page):
    """The manifest with two activeCodePage elements in its windowsSettings,
    the blanks between its elements dropped to make room."""
    one = b"<s:activeCodePage>%s</s:activeCodePage>" % page
    add = once(
        b"</assembly>",
        b'<application%s><windowsSettings xmlns:s="%s">%s</windowsSettings></application>'
        b"</assembly>" % (ASM_V3, SETTINGS_2019, one + one),
    )
    return manifest_edit(lambda text: add(re.sub(rb">\s+<", b"><", text)))


EXECUTION_LEVEL = b'<requestedExecutionLevel level="asInvoker" uiAccess="false"/>'


def fixed_block(offset, change):
    """A doctor that changes a field of the version resource's fixed block
    (VS_FIXEDFILEINFO), found by its signature."""
    return field(lambda data: unique(data, struct.pack("<I", 0xFEEF04BD)) + offset, "<I", change)


def utf16(text):
    return text.encode("utf-16-le")


def version_node(data, key):
    """Where a version resource node starts: its length, its value's
    length, its type (1, text; 0, binary), then its key."""
    for value_type in (1, 0):
        needle = struct.pack("<H", value_type) + utf16(key) + b"\0\0"
        if data.count(needle) == 1:
            return data.index(needle) - 4
    raise ValueError("no single version resource node %s" % key)


def version_value(key):
    """Where the value of a version resource node is: after its key and
    the padding to four bytes."""

    def at(data):
        value = version_node(data, key) + 6 + len(utf16(key)) + 2
        return value + (-value % 4)

    return at


def version_string(key):
    """A doctor that changes the first character of a version string."""
    return field(version_value(key), "<H", lambda unit: ord("#") if unit != ord("#") else ord("$"))


def appended(count, doctor=None):
    def doctor_appended(data, signer):
        return (doctor(data, signer) if doctor else data) + b"\xa5" * count

    return doctor_appended


def signed(digest="sha256", before=None):
    """A doctor that signs the copy (doctored first by before)."""

    def doctor(data, signer):
        return signer.sign(before(data, signer) if before else data, digest)

    return doctor


def signature_directory(data):
    return optional_header(data) + 112 + 8 * 4


def signature_grown(data, signer):
    """Signed, then 8 bytes more at the end that the signature's directory
    takes in, though its certificate does not."""
    copy = signer.sign(data, "sha256") + b"\0" * 8
    return patched(
        copy, signature_directory(copy) + 4, "<I", struct.unpack_from("<I", copy, signature_directory(copy) + 4)[0] + 8
    )


SHA256_OID = bytes.fromhex("0609608648016503040201")  # OBJECT IDENTIFIER 2.16.840.1.101.3.4.2.1


def signed_digest_changed(place):
    """A doctor that signs the copy with SHA-256, then makes one of the
    PKCS #7's three SHA-256 OIDs SHA-384's (its last number 2, in place):
    in their DER order, 0 the SignedData's digestAlgorithms, 1 the image's
    DigestInfo, 2 the SignerInfo's digestAlgorithm."""

    def doctor(data, signer):
        copy = signer.sign(data, "sha256")
        at, size = struct.unpack_from("<II", copy, signature_directory(copy))
        found = [m.start() for m in re.finditer(re.escape(SHA256_OID), copy[at : at + size])]
        if len(found) != 3:
            raise ValueError("SHA-256's OID is in the signature %d times, not 3" % len(found))
        return patched(copy, at + found[place] + len(SHA256_OID) - 1, "<B", 2)

    return doctor


def signature_zeroed(data, signer):
    """Signed, then the PKCS #7 inside the WIN_CERTIFICATE zeroed."""
    copy = signer.sign(data, "sha256")
    at, size = struct.unpack_from("<II", copy, signature_directory(copy))
    return copy[: at + 8] + b"\0" * (size - 8) + copy[at + size :]


class Signer:
    """A throwaway code-signing certificate, and osslsigncode with it."""

    def __init__(self, folder):
        for tool in ("openssl", "osslsigncode"):
            if shutil.which(tool) is None:
                raise RuntimeError("%s is not installed (tools/install-deps installs it)" % tool)
        self.folder = folder
        self.key, self.cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
        run(
            [
                "openssl",
                "req",
                "-x509",
                "-newkey",
                "rsa:2048",
                "-noenc",
                "-keyout",
                self.key,
                "-out",
                self.cert,
                "-days",
                "2",
                "-subj",
                "/CN=stewmgr image check test",
                "-addext",
                "extendedKeyUsage=codeSigning",
            ]
        )
        self.count = 0

    def sign(self, data, digest):
        self.count += 1
        plain = os.path.join(self.folder, "unsigned-%d.exe" % self.count)
        signed_copy = os.path.join(self.folder, "signed-%d.exe" % self.count)
        with open(plain, "wb") as f:
            f.write(data)
        run(
            [
                "osslsigncode",
                "sign",
                "-certs",
                self.cert,
                "-key",
                self.key,
                "-h",
                digest,
                "-in",
                plain,
                "-out",
                signed_copy,
            ]
        )
        with open(signed_copy, "rb") as f:
            return f.read()


def run(command):
    done = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT, check=False)
    if done.returncode != 0:
        raise RuntimeError("%s exits %d: %s" % (command[0], done.returncode, done.stdout + done.stderr))
    return done


def as_built(data, _signer):
    return data


def characteristics(data):
    return file_header(data) + 18


def dll_characteristics(data):
    return optional_header(data) + 70


def data_directory(index):
    return lambda data: optional_header(data) + 112 + 8 * index


def delay_loaded_imports(data, _signer):
    """The import directory's table given as the delay-load one too: DLLs
    that Windows loads on their first call."""
    imports = struct.unpack_from("<II", data, data_directory(1)(data))
    return patched(data, data_directory(13)(data), "<II", *imports)


def entry_point(section):
    """A doctor that moves the entry point to the start of a section, or
    with None, into the headers, outside every section."""

    def doctor(data, _signer):
        rva = 0x10 if section is None else sections(data)[section][1]
        return patched(data, optional_header(data) + 16, "<I", rva)

    return doctor


# (what, how the copy is made, the image check's options, what it must say;
# None: it passes)
CASES = [
    ("the exe as built", as_built, [], None),
    ("signed with SHA-256, with --signed", signed(), SIGNED, None),
    # the rewritten resource directory of the copies below, as it was
    ("its resource directory written anew in .rsrc's slack", resources_edited(lambda leaves: leaves), [], None),
    ("its manifest asking for UTF-8 (asm.v3), with --active-code-page UTF-8", with_code_page(b"UTF-8"), UTF8, None),
    (
        "its manifest asking for UTF-8 (asm.v1), with --active-code-page UTF-8",
        with_code_page(b"UTF-8", b""),
        UTF8,
        None,
    ),
    # the whole image, and its signature
    ("not an MZ file", replaced(b"MZ\x90", b"ZM\x90"), [], "readable: cannot read the image: "),
    (
        "a PE32 (32-bit) optional header",
        field(optional_header, "<H", lambda _: 0x10B),
        [],
        "readable: cannot read the image: not a PE32+ (64-bit) image: optional header magic 0x10B",
    ),
    (
        "its last 512 bytes cut off",
        lambda data, _signer: data[:-512],
        [],
        "whole_file: lies beyond the end of the file",
    ),
    (
        "signed, its last 8 bytes cut off",
        lambda data, signer: signer.sign(data, "sha256")[:-8],
        SIGNED,
        "whole_file: the signature (bytes",
    ),
    (
        "bytes after the last section, unsigned",
        appended(700),
        [],
        "no_overlay: 700 bytes after the last section: an unsigned",
    ),
    (
        "one byte after the last section, unsigned",
        appended(1),
        [],
        "no_overlay: 1 bytes after the last section: an unsigned",
    ),
    ("unsigned, with --signed", as_built, SIGNED, "signed: not signed: --signed wants"),
    ("signed, without --signed", signed(), [], "signed: without --signed: the built exe is unsigned"),
    (
        "signed after bytes appended to the image",
        signed(before=appended(700)),
        SIGNED,
        "signature_place: not right after the image",
    ),
    ("signed, then bytes appended", appended(8, signed()), SIGNED, "signature_last: 8 bytes after the signature"),
    (
        "signed, then bytes appended inside the signature's directory",
        signature_grown,
        SIGNED,
        "signature_directory: the signature's directory holds 8 bytes beyond its certificate",
    ),
    (
        "signed, its PKCS #7 zeroed",
        signature_zeroed,
        SIGNED,
        "signature_digests: cannot read the signature as Authenticode's",
    ),
    (
        "signed with SHA-1",
        signed("sha1"),
        SIGNED,
        "signature_digests: the signature's digests are SHA-1, not SHA-256 alone",
    ),
    (
        "signed, the SignedData's digestAlgorithms made SHA-384",
        signed_digest_changed(0),
        SIGNED,
        "signature_digests: the signature's digests are SHA-256, SHA-384, not SHA-256 alone (digestAlgorithms SHA-384;",
    ),
    (
        "signed, the image's digest made SHA-384",
        signed_digest_changed(1),
        SIGNED,
        "signature_digests: the signature's digests are SHA-256, SHA-384, not SHA-256 alone (digestAlgorithms SHA-256; "
        "the image's digest SHA-384;",
    ),
    (
        "signed, the signer's digest algorithm made SHA-384",
        signed_digest_changed(2),
        SIGNED,
        "signature_digests: the signature's digests are SHA-256, SHA-384, not SHA-256 alone (digestAlgorithms SHA-256; "
        "the image's digest SHA-256; the signer's SHA-384)",
    ),
    # the headers and sections
    ("a 32-bit x86 machine type", field(file_header, "<H", lambda _: 0x14C), [], "machine: machine 0x14C, not x64"),
    (
        "IMAGE_FILE_EXECUTABLE_IMAGE cleared",
        field(characteristics, "<H", lambda old: old & ~0x0002),
        [],
        "executable: not an executable image",
    ),
    ("the DLL flag set", field(characteristics, "<H", lambda old: old | 0x2000), [], "not_dll: a DLL, not a program"),
    (
        "the GUI subsystem",
        field(lambda data: optional_header(data) + 68, "<H", lambda _: 2),
        [],
        "console: subsystem 2, not the console's",
    ),
    (
        "no HIGH_ENTROPY_VA",
        field(dll_characteristics, "<H", lambda old: old & ~0x20),
        [],
        "aslr_dep: HIGH_ENTROPY_VA not set",
    ),
    (
        "no DYNAMIC_BASE",
        field(dll_characteristics, "<H", lambda old: old & ~0x40),
        [],
        "aslr_dep: DYNAMIC_BASE not set",
    ),
    ("no NX_COMPAT", field(dll_characteristics, "<H", lambda old: old & ~0x100), [], "aslr_dep: NX_COMPAT not set"),
    (
        "IMAGE_FILE_RELOCS_STRIPPED set",
        field(characteristics, "<H", lambda old: old | 0x0001),
        [],
        "relocations_kept: relocations stripped (Characteristics 0x",
    ),
    (
        "no base relocation directory",
        field(lambda data: optional_header(data) + 112 + 8 * 5 + 4, "<I", lambda _: 0),
        [],
        "base_relocations: no base relocations: DYNAMIC_BASE",
    ),
    (
        "a link time",
        field(lambda data: file_header(data) + 4, "<I", lambda _: 0x5F5E1000),
        [],
        "no_link_time: the link time is in the header (TimeDateStamp 0x5F5E1000)",
    ),
    (
        "a symbol table's address",
        field(lambda data: file_header(data) + 8, "<I", lambda _: 0x4000),
        [],
        "stripped: symbol table present",
    ),
    (
        "a number of symbols",
        field(lambda data: file_header(data) + 12, "<I", lambda _: 1),
        [],
        "stripped: symbol table present",
    ),
    ("a debug section", renamed_section(data_section, b".debug_a"), [], "no_debug_sections: debug sections present"),
    (
        "the entry point in .rdata",
        entry_point(".rdata"),
        [],
        "entry_in_code: is not in an executable code section (in .rdata)",
    ),
    (
        "the entry point in no section",
        entry_point(None),
        [],
        "entry_in_code: the entry point 0x10 is not in an executable code section (in none)",
    ),
    (
        "the entry point in a .text that is code but not executable",
        field(lambda data: section_header(".text")(data) + 36, "<I", lambda old: old & ~0x20000000),
        [],
        "entry_in_code: is not in an executable code section (in .text)",
    ),
    (
        "a writable .text",
        field(lambda data: section_header(".text")(data) + 36, "<I", lambda old: old | 0x80000000),
        [],
        "no_writable_code: section .text is both executable and writable",
    ),
    (
        "an executable .data, not marked as code",
        field(lambda data: section_header(data_section(data))(data) + 36, "<I", lambda old: old | 0x20000000),
        [],
        "no_writable_code: is both executable and writable",
    ),
    (
        "the entry point in a .text that is neither executable nor code",
        field(lambda data: section_header(".text")(data) + 36, "<I", lambda old: old & ~0x20000020),
        [],
        "entry_in_code: not executable (IMAGE_SCN_MEM_EXECUTE) and not marked as code (IMAGE_SCN_CNT_CODE)",
    ),
    (
        "the entry point in a .text that is executable but not code",
        field(lambda data: section_header(".text")(data) + 36, "<I", lambda old: old & ~0x20),
        [],
        "entry_in_code: is not in an executable code section (in .text): not marked as code (IMAGE_SCN_CNT_CODE)",
    ),
    # the imports
    (
        "KERNEL32 renamed KERNEL33",
        renamed_import(b"KERNEL32.dll", b"KERNEL33.dll"),
        [],
        "windows_dlls: imports beyond Windows' own DLLs: ['kernel33.dll']",
    ),
    *[
        (
            "no %s" % name,
            renamed_import(name.encode(), name.encode()[:-1] + b"X"),
            [],
            "service_calls: service calls not imported from ADVAPI32.dll: ['%s']" % name,
        )
        for name in (
            "OpenSCManagerA",
            "OpenServiceA",
            "StartServiceA",
            "ControlService",
            "DeleteService",
            "CloseServiceHandle",
        )
    ],
    ("no printf", renamed_import(b"printf", b"printX"), [], "runtime_printf: printf is not imported from msvcrt.dll"),
    (
        "an fputc import",
        renamed_import(b"abort", b"fputc"),
        [],
        "no_mingw_stdio: imports ['fputc'] from msvcrt.dll: MinGW's",
    ),
    (
        "a localeconv import",
        renamed_import(b"__wgetmainargs", b"localeconv"),
        [],
        "no_mingw_stdio: imports ['localeconv'] from msvcrt.dll: MinGW's",
    ),
    ("no exit", renamed_import(b"exit", b"exiX"), [], "runtime_exit: exit is not imported from msvcrt.dll"),
    (
        "an _exit import",
        renamed_import(b"abort", b"_exit"),
        [],
        "no_unflushed_exit: imports ['_exit']: an exit that skips the flush",
    ),
    (
        "an _Exit import",
        renamed_import(b"abort", b"_Exit"),
        [],
        "no_unflushed_exit: imports ['_Exit']: an exit that skips the flush",
    ),
    ("no_delay_load: delay-loaded imports", delay_loaded_imports, [], "no_delay_load: delay-loaded imports"),
    # the manifest
    (
        "no manifest (its type renumbered)",
        resource_type(24, 240),
        [],
        "one_manifest: expected one application manifest (RT_MANIFEST 1), found 0",
    ),
    (
        "the manifest under resource ID 2",
        resource_renamed(24, 1, 2),
        [],
        "manifest_id: the manifest is RT_MANIFEST 2, not 1: Windows does not read it for an exe",
    ),
    (
        "two manifests, IDs 1 and 2",
        another_resource(24, 2),
        [],
        "one_manifest: expected one application manifest (RT_MANIFEST 1), found 2: IDs [1, 2]",
    ),
    (
        "a manifest that is not XML",
        manifest_edit(once(b"<assembly ", b"<assembly <")),
        [],
        "manifest_xml: the manifest is not XML",
    ),
    (
        "a manifest in a multi-byte encoding",
        manifest_edit(once(b'encoding="UTF-8" standalone="yes"', b'encoding="Shift_JIS"')),
        [],
        "manifest_xml: the manifest is not XML: multi-byte encodings are not supported",
    ),
    (
        "a manifest in an encoding that has no name",
        manifest_edit(once(b'encoding="UTF-8"', b'encoding="x"')),
        [],
        "manifest_xml: the manifest is not XML: unknown encoding: x",
    ),
    (
        "the assembly in another namespace",
        manifest_edit(once(b"urn:schemas-microsoft-com:asm.v1", b"urn:schemas-microsoft-com:asm.v9")),
        [],
        "manifest_xml: the manifest's root is {urn:schemas-microsoft-com:asm.v9}assembly",
    ),
    (
        "an arm64 identity",
        manifest_edit(once(b'processorArchitecture="amd64"', b'processorArchitecture="arm64"')),
        [],
        "identity: the manifest's assemblyIdentity must be a named win32 one for amd64",
    ),
    (
        "an assemblyIdentity without name",
        manifest_edit(without_identity_name),
        [],
        "identity_name: the manifest's assemblyIdentity has no name: Windows refuses to start the exe",
    ),
    (
        "the identity in another namespace",
        manifest_edit(once(b"<assemblyIdentity ", b'<assemblyIdentity xmlns="urn:example:other" ')),
        [],
        "identity: the manifest's assemblyIdentity must be a named win32 one for amd64, once: []",
    ),
    (
        "a manifest version of three numbers",
        manifest_edit(identity_version(lambda v: v.rsplit(b".", 1)[0])),
        [],
        "identity_version: the manifest's version is",
    ),
    (
        "another manifest version",
        manifest_edit(identity_version(next_last_number)),
        [],
        "identity_version: the manifest's version is",
    ),
    (
        "a manifest that asks for elevation",
        manifest_edit(once(b'level="asInvoker"', b'level="requireAdministrator"')),
        [],
        "execution_level: requestedExecutionLevel must be asInvoker",
    ),
    # Windows documents the levels as spelled here, and the check takes
    # them no other way.
    (
        "a manifest that asks for AsInvoker",
        manifest_edit(once(b'level="asInvoker"', b'level="AsInvoker"')),
        [],
        "execution_level: requestedExecutionLevel must be asInvoker",
    ),
    (
        "a manifest with uiAccess",
        manifest_edit(once(b'uiAccess="false"', b'uiAccess="true"')),
        [],
        "execution_level: requestedExecutionLevel must be asInvoker",
    ),
    (
        "trustInfo in another namespace",
        manifest_edit(
            once(b'<trustInfo xmlns="urn:schemas-microsoft-com:asm.v3"', b'<trustInfo xmlns="urn:example:other"')
        ),
        [],
        "execution_level: requestedExecutionLevel must be asInvoker with uiAccess false, once: []",
    ),
    (
        "requestedExecutionLevel given twice",
        manifest_edit(once(EXECUTION_LEVEL, EXECUTION_LEVEL * 2)),
        [],
        "execution_level: requestedExecutionLevel is given 2 times, not once",
    ),
    (
        "no Windows 10",
        manifest_edit(once(b'<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>', b"")),
        [],
        "supported_os: the manifest does not declare Windows 10 and 11 (supportedOS)",
    ),
    (
        "compatibility in another namespace",
        manifest_edit(
            once(
                b'<compatibility xmlns="urn:schemas-microsoft-com:compatibility.v1"',
                b'<compatibility xmlns="urn:example:other"',
            )
        ),
        [],
        "supported_os: the manifest does not declare Windows 7, Windows 8, Windows 8.1, Windows 10 and 11",
    ),
    (
        "an unknown supportedOS",
        manifest_edit(
            once(b"</application>", b'<supportedOS Id="{00000000-0000-0000-0000-000000000001}"/>' b"</application>")
        ),
        [],
        "known_os: the manifest declares unknown supportedOS ['{00000000-0000-0000-0000-000000000001}']",
    ),
    (
        "activeCodePage UTF-8, without --active-code-page",
        with_code_page(b"UTF-8"),
        [],
        "active_code_page: the manifest sets activeCodePage ['UTF-8']",
    ),
    (
        "no activeCodePage, with --active-code-page UTF-8",
        as_built,
        UTF8,
        "active_code_page: the manifest's activeCodePage is [], expected UTF-8 once",
    ),
    (
        "activeCodePage Legacy, with --active-code-page UTF-8",
        with_code_page(b"Legacy"),
        UTF8,
        "active_code_page: the manifest's activeCodePage is ['Legacy'], expected UTF-8 once",
    ),
    (
        "activeCodePage in another namespace, with --active-code-page UTF-8",
        with_code_page(b"UTF-8", settings=b"http://schemas.microsoft.com/SMI/2016/WindowsSettings"),
        UTF8,
        "active_code_page: the manifest's activeCodePage is [], expected UTF-8 once",
    ),
    (
        "activeCodePage UTF-8 given twice, with --active-code-page UTF-8",
        with_code_page_twice(b"UTF-8"),
        UTF8,
        "active_code_page: activeCodePage is given 2 times, not once: ['UTF-8', 'UTF-8']",
    ),
    # the version resource
    (
        "no version resource (its type renumbered)",
        resource_type(16, 160),
        [],
        "one_version_resource: expected one version resource",
    ),
    (
        "two version resources, IDs 1 and 2",
        another_resource(16, 2),
        [],
        "one_version_resource: expected one version resource, found 2",
    ),
    (
        "no VS_VERSION_INFO",
        replaced(utf16("VS_VERSION_INFO"), utf16("VS_VERSION_INFP")),
        [],
        "version_info: the version resource is not one VS_VERSION_INFO block",
    ),
    (
        "no fixed block signature",
        fixed_block(0, lambda _: 0),
        [],
        "version_info: the version resource has no fixed block",
    ),
    (
        "another file version",
        fixed_block(12, lambda old: old ^ 1),
        [],
        "fixed_versions: file version in the fixed block is",
    ),
    (
        "another product version",
        fixed_block(20, lambda old: old ^ 1),
        [],
        "fixed_versions: product version in the fixed block is",
    ),
    (
        "the file type of a DLL",
        fixed_block(36, lambda _: 2),
        [],
        "file_type: the version resource's file type is 2 (a DLL), not an application's",
    ),
    ("the debug flag", fixed_block(28, lambda old: old | 1), [], "file_flags: file flags are 0x1 (debug)"),
    ("the prerelease flag", fixed_block(28, lambda old: old | 2), [], "file_flags: file flags are 0x2 (prerelease)"),
    (
        "no Translation",
        replaced(utf16("Translation"), utf16("Translatioo")),
        [],
        "string_block: expected one string block and one Translation, found 1 and 0",
    ),
    (
        "a Translation value of 2 bytes",
        field(lambda data: version_node(data, "Translation") + 2, "<H", lambda _: 2),
        [],
        "string_block: the Translation value is 2 bytes, not 4",
    ),
    (
        "a Translation of another code page",
        field(lambda data: version_value("Translation")(data) + 2, "<H", lambda old: old ^ 1),
        [],
        "string_block: does not name the string block",
    ),
    *[
        ("another %s" % key, version_string(key), [], "version_strings: version string %s is '#" % key)
        for key in (
            "CompanyName",
            "ProductName",
            "FileDescription",
            "FileVersion",
            "ProductVersion",
            "InternalName",
            "OriginalFilename",
        )
    ],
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

    def test_a_version_above_65535(self):
        """A number that no version resource or manifest holds: the check's
        command line is refused, before any exe is read."""
        done = subprocess.run(
            [*self.check, "--version", "1.0.65536", self.exe],
            capture_output=True,
            text=True,
            timeout=TIMEOUT,
            check=False,
        )
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        self.assertIn("'1.0.65536' is not one to four numbers up to 65535", done.stderr)
        self.assertEqual(done.stdout, "")

    def check_copy(self, name, copy, options, message):
        path = os.path.join(self.folder, name)
        with open(path, "wb") as f:
            f.write(copy)
        done = subprocess.run(
            [*self.check, *options, path], capture_output=True, text=True, timeout=TIMEOUT, check=False
        )
        said = "the image check exits %d, saying:\n%s" % (done.returncode, done.stdout + done.stderr)
        failed = [line for line in done.stdout.splitlines() if line.startswith("FAIL ")]
        # Whatever the copy, the check's verdict is its lines, never a
        # traceback or a warning of its reader.
        self.assertEqual(done.stderr, "", said)
        if message is None:
            self.assertEqual((done.returncode, failed), (0, []), said)
        else:
            check, text = message.split(": ", 1)
            self.assertEqual(done.returncode, 1, said)
            self.assertEqual(len(failed), 1, "expected one failure, %r; %s" % (message, said))
            self.assertTrue(failed[0].startswith("FAIL %s: %s: " % (path, check)), "not check %s; %s" % (check, said))
            self.assertIn(text, failed[0], said)


def main(argv):
    if len(argv) < 5 or argv[3] != "--":
        print("usage: check_doctored.py FOLDER STEWMGR_EXE -- CHECK_EXE ARGUMENTS...", file=sys.stderr)
        return 2
    DoctoredCopies.folder, DoctoredCopies.exe, DoctoredCopies.check = argv[1], argv[2], argv[4:]
    result = unittest.main(argv=argv[:1], exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
