#!/usr/bin/env python3
"""Checks the shipped stewmgr.exe as a clean 64-bit Windows would load it,
reading the PE image itself:

- a whole image: its headers and every section's data within the file;
  with --signed, an Authenticode signature right after the sections, the
  file's last bytes, whose digests are SHA-256 alone; without it, no
  signature and nothing after the last section (an overlay);
- an x64 console program, an executable and not a DLL, with ASLR
  (DYNAMIC_BASE, HIGH_ENTROPY_VA, and the relocations that it needs) and
  DEP (NX_COMPAT), no link time in its
  header, stripped; its entry point in an executable code section, and no
  section both executable and writable;
- imports from KERNEL32, ADVAPI32 and msvcrt only, none delay-loaded: the service calls from
  ADVAPI32, printf from msvcrt (the C runtime's own, not MinGW's), and the
  runtime's exit, which flushes redirected output, never _exit or _Exit;
- an application manifest, read with its namespaces as Windows reads it:
  an amd64 win32 identity (Windows' side-by-side loader reads it, Wine does
  not) whose version is the project's in four numbers, asInvoker without
  uiAccess, Windows 7 to 11, and no activeCodePage (with
  --active-code-page UTF-8: that one);
- a version resource of an application, neither debug nor prerelease,
  whose numbers (the fixed block) and strings give the project's version,
  publisher and file name, in a string block whose language and code page
  are the ones its Translation declares.

Exit status 0 when every check passes, 1 with one line per failed check.
"""
import argparse
import collections
import struct
import sys
import xml.etree.ElementTree as ET

from stewtools.der import der_items, first, oid_text

ALLOWED_IMPORTS = {"kernel32.dll", "advapi32.dll", "msvcrt.dll"}
SERVICE_CALLS = {"OpenSCManagerA", "OpenServiceA", "StartServiceA", "ControlService", "DeleteService",
                 "CloseServiceHandle"}
IMAGE_FILE_MACHINE_AMD64 = 0x8664
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002
IMAGE_FILE_DLL = 0x2000
PE32_PLUS = 0x20B
IMAGE_SUBSYSTEM_WINDOWS_CUI = 3
DLL_CHARACTERISTICS = {"HIGH_ENTROPY_VA": 0x20, "DYNAMIC_BASE": 0x40, "NX_COMPAT": 0x100}
IMAGE_SCN_CNT_CODE = 0x20
IMAGE_SCN_MEM_EXECUTE = 0x20000000
IMAGE_SCN_MEM_WRITE = 0x80000000
RT_VERSION, RT_MANIFEST = 16, 24
VS_FIXEDFILEINFO_SIGNATURE = 0xFEEF04BD
VFT_APP = 1
FILE_TYPES = {1: "an application", 2: "a DLL", 3: "a driver", 4: "a font", 5: "a VxD", 7: "a static library"}
FILE_FLAGS = {0x1: "debug", 0x2: "prerelease", 0x4: "patched", 0x8: "private build", 0x10: "info inferred",
              0x20: "special build"}
SECURITY_DIRECTORY = 4  # its address is a file offset, not an RVA
BASE_RELOCATION_DIRECTORY = 5
DELAY_IMPORT_DIRECTORY = 13
DIGESTS = {"1.3.14.3.2.26": "SHA-1", "2.16.840.1.101.3.4.2.1": "SHA-256", "2.16.840.1.101.3.4.2.2": "SHA-384",
           "2.16.840.1.101.3.4.2.3": "SHA-512", "1.2.840.113549.2.5": "MD5"}
# The manifest's namespaces: the assembly's own (v1), the one of trustInfo
# (v3), the compatibility section's, and the one activeCodePage belongs
# to.  Windows reads application/windowsSettings in v1 or v3.
MANIFEST_NAMESPACES = {
    "v1": "urn:schemas-microsoft-com:asm.v1",
    "v3": "urn:schemas-microsoft-com:asm.v3",
    "compatibility": "urn:schemas-microsoft-com:compatibility.v1",
    "settings2019": "http://schemas.microsoft.com/SMI/2019/WindowsSettings",
}
EXECUTION_LEVEL = "v3:trustInfo/v3:security/v3:requestedPrivileges/v3:requestedExecutionLevel"
SUPPORTED_OS_PATH = "compatibility:compatibility/compatibility:application/compatibility:supportedOS"
ACTIVE_CODE_PAGE = ("v1:application/v1:windowsSettings/settings2019:activeCodePage",
                    "v3:application/v3:windowsSettings/settings2019:activeCodePage")
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}
# MinGW's own printf (HACKING.md, "Design decisions") imports these; the
# C runtime's does not.
MINGW_STDIO_IMPORTS = {"fputc", "localeconv"}
# Ending the process: the runtime's exit flushes redirected stdout; _exit
# and _Exit skip that, and on Windows the output is lost (Wine flushes it
# when msvcrt unloads, so only this check sees the difference).
EXIT_IMPORT = "exit"
UNFLUSHED_EXITS = {"_exit", "_Exit"}

Section = collections.namedtuple("Section", "name vaddr size raw_pointer raw_size flags")


class Image:
    """The headers, sections, imports and resources of a PE32+ file."""

    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("not an MZ executable")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, sections, self.timestamp, self.symbol_table, self.symbols, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        self.magic, = struct.unpack_from("<H", data, optional)
        if self.magic != PE32_PLUS:
            raise ValueError("not a PE32+ (64-bit) image: optional header magic 0x%X" % self.magic)
        self.entry, = struct.unpack_from("<I", data, optional + 16)
        self.headers_size, = struct.unpack_from("<I", data, optional + 60)
        self.subsystem, self.dll_characteristics = struct.unpack_from("<HH", data, optional + 68)
        count, = struct.unpack_from("<I", data, optional + 108)
        self.directories = [struct.unpack_from("<II", data, optional + 112 + 8 * i) for i in range(count)]
        # (file offset, size) of the Authenticode signature; (0, 0) unsigned
        self.signature = self.directories[SECURITY_DIRECTORY] if count > SECURITY_DIRECTORY else (0, 0)
        self.sections = [self._section(optional + optional_size + 40 * i) for i in range(sections)]

    def _section(self, at):
        name = self.data[at:at + 8].rstrip(b"\0").decode("latin-1")
        vsize, vaddr, raw_size, raw_pointer = struct.unpack_from("<IIII", self.data, at + 8)
        flags, = struct.unpack_from("<I", self.data, at + 36)
        return Section(name, vaddr, max(vsize, raw_size), raw_pointer, raw_size, flags)

    def section_at(self, rva):
        return next((s for s in self.sections if s.vaddr <= rva < s.vaddr + s.size), None)

    def offset(self, rva):
        section = self.section_at(rva)
        if section is None:
            raise ValueError("RVA 0x%X is in no section" % rva)
        return section.raw_pointer + rva - section.vaddr

    def string(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode("latin-1")

    def end(self):
        """Where the headers and the sections' data end in the file."""
        return max([self.headers_size] + [s.raw_pointer + s.raw_size for s in self.sections if s.raw_size])

    def outside(self):
        """What of the image lies beyond the end of the file."""
        found = []
        if self.headers_size > len(self.data):
            found.append("the headers (%d bytes)" % self.headers_size)
        for s in self.sections:
            if s.raw_size and s.raw_pointer + s.raw_size > len(self.data):
                found.append("section %s (bytes %d to %d)" % (s.name, s.raw_pointer, s.raw_pointer + s.raw_size))
        at, size = self.signature
        if size and at + size > len(self.data):
            found.append("the signature (bytes %d to %d)" % (at, at + size))
        return found

    def imports(self):
        """{dll name, lower case: [function names]}"""
        rva, size = self.directories[1]
        found = {}
        at = self.offset(rva) if size else None
        while at is not None:
            lookup, _, _, name, first_thunk = struct.unpack_from("<IIIII", self.data, at)
            if name == 0:
                break
            found[self.string(name).lower()] = self._functions(self.offset(lookup or first_thunk))
            at += 20
        return found

    def _functions(self, thunk):
        functions = []
        while True:
            entry, = struct.unpack_from("<Q", self.data, thunk)
            if entry == 0:
                return functions
            functions.append("#%d" % (entry & 0xFFFF) if entry >> 63 else self.string((entry & 0x7FFFFFFF) + 2))
            thunk += 8

    def resources(self):
        """{(type, name, language): bytes} for resources named by number."""
        rva, size = self.directories[2]
        if not size:
            return {}
        base = self.offset(rva)
        found = {}

        def walk(at, path):
            named, numbered = struct.unpack_from("<HH", self.data, at + 12)
            for i in range(named + numbered):
                ident, target = struct.unpack_from("<II", self.data, at + 16 + 8 * i)
                key = path + (None if ident >> 31 else ident,)
                if target >> 31:
                    walk(base + (target & 0x7FFFFFFF), key)
                else:
                    data_rva, data_size = struct.unpack_from("<II", self.data, base + target)
                    start = self.offset(data_rva)
                    found[key] = self.data[start:start + data_size]

        walk(base, ())
        return found


def der_children(content):
    return list(der_items(content))


def signature_digests(certificate):
    """The digest algorithms, by name, of an Authenticode signature: the
    PKCS #7 ContentInfo of its WIN_CERTIFICATE."""
    # ContentInfo { signedData, [0] SignedData { version, digestAlgorithms,
    # encapContentInfo { SPC_INDIRECT_DATA, [0] SpcIndirectDataContent
    # { data, DigestInfo { algorithm, digest }}}, ...}}
    content_info = der_children(first(certificate)[1])
    signed_data = der_children(first(content_info[1][1])[1])
    algorithms = [first(algorithm)[1] for _, algorithm in der_items(signed_data[1][1])]
    encapsulated = der_children(signed_data[2][1])
    indirect = der_children(first(encapsulated[1][1])[1])
    digest_info = der_children(indirect[1][1])
    algorithms.append(first(digest_info[0][1])[1])
    return sorted({DIGESTS.get(oid_text(oid), oid_text(oid)) for oid in algorithms})


def unsigned_checks(image, signed):
    if signed:
        yield "not signed: --signed wants an Authenticode signature at the end of the file"
    elif len(image.data) > image.end():
        yield "%d bytes after the last section: an unsigned overlay" % (len(image.data) - image.end())


def signature_checks(image, signed):
    at, size = image.signature
    if not size:
        yield from unsigned_checks(image, signed)
        return
    if not signed:
        yield "signed (a signature at byte %d) without --signed: the built exe is unsigned" % at
    start = (image.end() + 7) & ~7  # the signature is aligned on 8 bytes
    if at != start:
        yield "the signature starts at byte %d, not right after the image (byte %d)" % (at, start)
    if at + size != len(image.data):
        yield "%d bytes after the signature" % (len(image.data) - at - size)
    length, = struct.unpack_from("<I", image.data, at)
    if (length + 7) & ~7 != size:
        yield "the signature's directory holds %d bytes beyond its certificate (%d)" % (size - length, length)
    try:
        digests = signature_digests(image.data[at + 8:at + length])
    except (IndexError, ValueError) as error:
        yield "cannot read the signature as Authenticode's PKCS #7: %s" % (error or type(error).__name__)
        return
    if digests != ["SHA-256"]:
        yield "the signature's digests are %s, not SHA-256 alone" % ", ".join(digests)


def header_checks(image):
    if image.machine != IMAGE_FILE_MACHINE_AMD64:
        yield "machine 0x%X, not x64" % image.machine
    if not image.characteristics & IMAGE_FILE_EXECUTABLE_IMAGE:
        yield "not an executable image (Characteristics 0x%X)" % image.characteristics
    if image.characteristics & IMAGE_FILE_DLL:
        yield "a DLL, not a program (Characteristics 0x%X)" % image.characteristics
    if image.subsystem != IMAGE_SUBSYSTEM_WINDOWS_CUI:
        yield "subsystem %d, not the console's" % image.subsystem
    for name, bit in DLL_CHARACTERISTICS.items():
        if not image.dll_characteristics & bit:
            yield "%s not set (DllCharacteristics 0x%X)" % (name, image.dll_characteristics)
    # Windows moves only an image it can relocate: without relocations,
    # DYNAMIC_BASE is ignored and the exe loads at its preferred base.
    if image.characteristics & IMAGE_FILE_RELOCS_STRIPPED:
        yield "relocations stripped (Characteristics 0x%X): DYNAMIC_BASE has no effect" % image.characteristics
    if len(image.directories) <= BASE_RELOCATION_DIRECTORY or not image.directories[BASE_RELOCATION_DIRECTORY][1]:
        yield "no base relocations: DYNAMIC_BASE has no effect"
    if image.timestamp != 0:
        yield "the link time is in the header (TimeDateStamp 0x%X): builds differ" % image.timestamp
    if image.symbol_table or image.symbols:
        yield "symbol table present: not stripped"


def section_checks(image):
    if any(s.name.startswith(".debug") for s in image.sections):
        yield "debug sections present"
    code = image.section_at(image.entry)
    if code is None or code.flags & (IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE) != (
            IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_EXECUTE):
        yield "the entry point 0x%X is not in an executable code section (%s)" % (
            image.entry, "in none" if code is None else "in %s" % code.name)
    for s in image.sections:
        if s.flags & IMAGE_SCN_MEM_EXECUTE and s.flags & IMAGE_SCN_MEM_WRITE:
            yield "section %s is both executable and writable" % s.name


def delay_import_checks(image):
    # Windows loads these on their first call: none of the checks below
    # would see what they bring in.
    if len(image.directories) > DELAY_IMPORT_DIRECTORY and image.directories[DELAY_IMPORT_DIRECTORY][1]:
        yield "delay-loaded imports (the delay-load import directory is not empty)"


def import_checks(imports):
    if set(imports) - ALLOWED_IMPORTS:
        yield "imports beyond Windows' own DLLs: %s" % sorted(set(imports) - ALLOWED_IMPORTS)
    missing = SERVICE_CALLS - set(imports.get("advapi32.dll", []))
    if missing:
        yield "service calls not imported from ADVAPI32.dll: %s" % sorted(missing)
    runtime = set(imports.get("msvcrt.dll", []))
    if "printf" not in runtime:
        yield "printf is not imported from msvcrt.dll: messages do not go through the C runtime's own"
    if MINGW_STDIO_IMPORTS & runtime:
        yield "imports %s from msvcrt.dll: MinGW's own printf is linked in, one write a character" % sorted(
            MINGW_STDIO_IMPORTS & runtime)
    if EXIT_IMPORT not in runtime:
        yield "exit is not imported from msvcrt.dll: the process does not end through the runtime"
    if UNFLUSHED_EXITS & runtime:
        yield "imports %s: an exit that skips the flush of redirected output" % sorted(UNFLUSHED_EXITS & runtime)


def manifest_root(resources):
    """The manifest's root element, or the reason there is none to read."""
    manifests = [data for (kind, name, _), data in resources.items() if kind == RT_MANIFEST and name == 1]
    if len(manifests) != 1:
        return None, "expected one application manifest (RT_MANIFEST 1), found %d" % len(manifests)
    try:
        root = ET.fromstring(manifests[0])
    except ET.ParseError as error:
        return None, "the manifest is not XML: %s" % error
    if root.tag != "{%s}assembly" % MANIFEST_NAMESPACES["v1"]:
        return None, "the manifest's root is %s, not the assembly of %s" % (root.tag, MANIFEST_NAMESPACES["v1"])
    return root, None


def identity_checks(root, quad):
    identities = root.findall("v1:assemblyIdentity", MANIFEST_NAMESPACES)
    if [(e.get("type"), e.get("processorArchitecture"), bool(e.get("name"))) for e in identities] != [
            ("win32", "amd64", True)]:
        yield "the manifest's assemblyIdentity must be a named win32 one for amd64, once: %r" % [
            e.attrib for e in identities]
    elif identities[0].get("version") != ".".join(map(str, quad)):
        yield "the manifest's version is %r, not the project's in four numbers, %s" % (
            identities[0].get("version"), ".".join(map(str, quad)))


def manifest_checks(resources, quad, code_page):
    root, unreadable = manifest_root(resources)
    if root is None:
        yield unreadable
        return
    yield from identity_checks(root, quad)
    levels = root.findall(EXECUTION_LEVEL, MANIFEST_NAMESPACES)
    if [(e.get("level"), e.get("uiAccess")) for e in levels] != [("asInvoker", "false")]:
        yield "requestedExecutionLevel must be asInvoker with uiAccess false, once: %r" % [e.attrib for e in levels]
    systems = {e.get("Id", "").lower() for e in root.findall(SUPPORTED_OS_PATH, MANIFEST_NAMESPACES)}
    missing = [system for guid, system in SUPPORTED_OS.items() if guid not in systems]
    if missing:
        yield "the manifest does not declare %s (supportedOS)" % ", ".join(missing)
    if systems - set(SUPPORTED_OS):
        yield "the manifest declares unknown supportedOS %r" % sorted(systems - set(SUPPORTED_OS))
    pages = [(e.text or "").strip() for path in ACTIVE_CODE_PAGE for e in root.findall(path, MANIFEST_NAMESPACES)]
    if code_page is None and pages:
        yield "the manifest sets activeCodePage %r: the ANSI code page must stay the system's" % pages
    elif code_page is not None and pages != [code_page]:
        yield "the manifest's activeCodePage is %r, expected %s once" % (pages, code_page)


def version_nodes(block, at=0, end=None):
    """The children of a VS_VERSIONINFO node as (key, value bytes, value
    type, [children]), walking the structure as Windows reads it."""
    end = len(block) if end is None else end
    nodes = []
    while at + 6 <= end:
        length, value_length, value_type = struct.unpack_from("<HHH", block, at)
        if length == 0:
            break
        key_end = at + 6
        while block[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = block[at + 6:key_end].decode("utf-16-le")
        value_at = (key_end + 2 + 3) & ~3
        size = value_length * 2 if value_type == 1 else value_length
        value = block[value_at:value_at + size]
        children_at = (value_at + size + 3) & ~3
        nodes.append((key, value, value_type, version_nodes(block, children_at, at + length)))
        at = (at + length + 3) & ~3
    return nodes


def version_root(resources):
    """(fixed block, children) of the version resource, or the reason
    there is none to read."""
    blocks = [data for (kind, _, _), data in resources.items() if kind == RT_VERSION]
    if len(blocks) != 1:
        return None, "expected one version resource, found %d" % len(blocks)
    root = version_nodes(blocks[0])
    if len(root) != 1 or root[0][0] != "VS_VERSION_INFO":
        return None, "the version resource is not one VS_VERSION_INFO block"
    _, fixed, _, children = root[0]
    if len(fixed) < 52 or struct.unpack_from("<I", fixed)[0] != VS_FIXEDFILEINFO_SIGNATURE:
        return None, "the version resource has no fixed block (signature 0xFEEF04BD)"
    return (fixed, children), None


def fixed_block_checks(fixed, quad):
    file_ms, file_ls, product_ms, product_ls, _, flags, _, file_type = struct.unpack_from("<8I", fixed, 8)
    for what, ms, ls in (("file", file_ms, file_ls), ("product", product_ms, product_ls)):
        got = [ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF]
        if got != quad:
            yield "%s version in the fixed block is %s, expected %s" % (
                what, ".".join(map(str, got)), ".".join(map(str, quad)))
    if file_type != VFT_APP:
        yield "the version resource's file type is %d (%s), not an application's" % (
            file_type, FILE_TYPES.get(file_type, "unknown"))
    if flags:
        yield "the version resource's file flags are 0x%X (%s): a release has none" % (
            flags, ", ".join(name for bit, name in FILE_FLAGS.items() if flags & bit) or "unknown")


def string_block_checks(children, expected):
    tables = [table for key, _, _, tables in children if key == "StringFileInfo" for table in tables]
    translations = [value for key, _, _, variables in children if key == "VarFileInfo"
                    for name, value, _, _ in variables if name == "Translation"]
    if len(tables) != 1 or len(translations) != 1 or len(translations[0]) != 4:
        yield "expected one string block and one Translation, found %d and %d" % (len(tables), len(translations))
        return
    language, code_page = struct.unpack("<HH", translations[0])
    if tables[0][0].upper() != "%04X%04X" % (language, code_page):
        yield "Translation 0x%04X,%d does not name the string block %r: Windows shows no strings" % (
            language, code_page, tables[0][0])
    strings = {key: value.decode("utf-16-le").rstrip("\0") for key, value, _, _ in tables[0][3]}
    for key, text in expected.items():
        if strings.get(key) != text:
            yield "version string %s is %r, expected %r" % (key, strings.get(key), text)


def version_checks(resources, args):
    found, unreadable = version_root(resources)
    if found is None:
        yield unreadable
        return
    fixed, children = found
    yield from fixed_block_checks(fixed, four_numbers(args.version))
    yield from string_block_checks(children, {
        "CompanyName": args.company, "ProductName": args.product, "FileDescription": args.description,
        "FileVersion": args.version, "ProductVersion": args.version, "InternalName": "stewmgr",
        "OriginalFilename": "stewmgr.exe"})


def check(data, args):
    """One line for each check that the image fails."""
    image = Image(data)
    cut = image.outside()
    if cut:
        return ["%s lies beyond the end of the file: the exe is cut short" % part for part in cut]
    resources = image.resources()
    return [*signature_checks(image, args.signed), *header_checks(image), *section_checks(image),
            *delay_import_checks(image), *import_checks(image.imports()),
            *manifest_checks(resources, four_numbers(args.version), args.active_code_page),
            *version_checks(resources, args)]


def version_text(text):
    """A version of one to four numbers up to 65535, as written."""
    parts = text.split(".")
    if not 1 <= len(parts) <= 4 or not all(p.isascii() and p.isdigit() and int(p) <= 0xFFFF for p in parts):
        raise argparse.ArgumentTypeError("%r is not one to four numbers up to 65535, joined by dots" % text)
    return text


def four_numbers(version):
    """The version as Windows writes it: four numbers, 1.0.0 as 1.0.0.0."""
    parts = [int(p) for p in version.split(".")]
    return parts + [0] * (4 - len(parts))


def arguments():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--signed", action="store_true", help="the exe must end in its Authenticode signature")
    parser.add_argument("--active-code-page", choices=["UTF-8"], help="the manifest's activeCodePage")
    parser.add_argument("--version", required=True, type=version_text, help="the project's version, e.g. 1.0.0")
    parser.add_argument("--company", required=True, help="the publisher, as the version resource names it")
    parser.add_argument("--product", required=True, help="the product's name")
    parser.add_argument("--description", required=True, help="the exe's description")
    parser.add_argument("exe")
    return parser.parse_args()


def main():
    args = arguments()
    try:
        with open(args.exe, "rb") as f:
            failures = check(f.read(), args)
    except (ValueError, struct.error, OSError, IndexError) as error:
        failures = ["cannot read the image: %s" % error]
    for failure in failures:
        print("FAIL %s: %s" % (args.exe, failure))
    if failures:
        return 1
    print("ok: %s: every check passes (version %s%s%s)" % (
        args.exe, args.version, ", signed" if args.signed else "",
        ", activeCodePage %s" % args.active_code_page if args.active_code_page else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
