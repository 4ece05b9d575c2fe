#!/usr/bin/env python3
"""Checks the shipped stewmgr.exe as a clean 64-bit Windows would load it,
reading the PE image itself:

- a whole image: its headers and every section's data within the file,
  and a signature, if it has one, in the file's last bytes;
- an x64 console program, with ASLR (DYNAMIC_BASE, HIGH_ENTROPY_VA) and
  DEP (NX_COMPAT), no link time in its header, stripped;
- imports from KERNEL32, ADVAPI32 and msvcrt only: the service calls from
  ADVAPI32, printf from msvcrt (the C runtime's own, not MinGW's), and the
  runtime's exit, which flushes redirected output, never _exit or _Exit;
- an application manifest: an amd64 identity (Windows' side-by-side loader
  reads it, Wine does not), asInvoker without uiAccess, Windows 7 to 11, no
  activeCodePage;
- a version resource whose numbers (the fixed block) and strings give the
  project's version and publisher, in a string block whose language and
  code page are the ones its Translation declares;
- if it is signed (Authenticode, as the release signs it), a signature
  whose digests are SHA-256 alone.
"""
import argparse
import struct
import sys
import xml.etree.ElementTree as ET

from stewtools.der import der_items, first, oid_text

ALLOWED_IMPORTS = {"kernel32.dll", "advapi32.dll", "msvcrt.dll"}
SERVICE_CALLS = {"OpenSCManagerA", "OpenServiceA", "StartServiceA", "ControlService", "DeleteService",
                 "CloseServiceHandle"}
IMAGE_FILE_MACHINE_AMD64 = 0x8664
PE32_PLUS = 0x20B
IMAGE_SUBSYSTEM_WINDOWS_CUI = 3
DLL_CHARACTERISTICS = {"HIGH_ENTROPY_VA": 0x20, "DYNAMIC_BASE": 0x40, "NX_COMPAT": 0x100}
RT_VERSION, RT_MANIFEST = 16, 24
VS_FIXEDFILEINFO_SIGNATURE = 0xFEEF04BD
SECURITY_DIRECTORY = 4  # its address is a file offset, not an RVA
DIGESTS = {"1.3.14.3.2.26": "SHA-1", "2.16.840.1.101.3.4.2.1": "SHA-256", "2.16.840.1.101.3.4.2.2": "SHA-384",
           "2.16.840.1.101.3.4.2.3": "SHA-512", "1.2.840.113549.2.5": "MD5"}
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
         _) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        self.magic = struct.unpack_from("<H", data, optional)[0]
        if self.magic != PE32_PLUS:
            raise ValueError("not a PE32+ (64-bit) image: optional header magic 0x%X" % self.magic)
        self.headers_size = struct.unpack_from("<I", data, optional + 60)[0]
        self.subsystem, self.dll_characteristics = struct.unpack_from("<HH", data, optional + 68)
        count = struct.unpack_from("<I", data, optional + 108)[0]
        self.directories = [struct.unpack_from("<II", data, optional + 112 + 8 * i) for i in range(count)]
        # (file offset, size) of the Authenticode signature; (0, 0) unsigned
        self.signature = self.directories[SECURITY_DIRECTORY] if count > SECURITY_DIRECTORY else (0, 0)
        self.sections = []
        for i in range(sections):
            at = optional + optional_size + 40 * i
            name = data[at:at + 8].rstrip(b"\0").decode("latin-1")
            vsize, vaddr, raw_size, raw_pointer = struct.unpack_from("<IIII", data, at + 8)
            self.sections.append((name, vaddr, max(vsize, raw_size), raw_pointer, raw_size))

    def offset(self, rva):
        for _, vaddr, size, raw_pointer, _ in self.sections:
            if vaddr <= rva < vaddr + size:
                return raw_pointer + rva - vaddr
        raise ValueError("RVA 0x%X is in no section" % rva)

    def string(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode("latin-1")

    def outside(self):
        """What of the image lies beyond the end of the file."""
        found = []
        if self.headers_size > len(self.data):
            found.append("the headers (%d bytes)" % self.headers_size)
        for name, _, _, raw_pointer, raw_size in self.sections:
            if raw_size and raw_pointer + raw_size > len(self.data):
                found.append("section %s (bytes %d to %d)" % (name, raw_pointer, raw_pointer + raw_size))
        at, size = self.signature
        if size and at + size > len(self.data):
            found.append("the signature (bytes %d to %d)" % (at, at + size))
        return found

    def signature_digests(self):
        """The digest algorithms of the Authenticode signature, by name, or
        None for an image that is not signed."""
        at, size = self.signature
        if not size:
            return None
        # WIN_CERTIFICATE: length, revision, type, then PKCS #7 ContentInfo
        # { signedData, [0] SignedData { version, digestAlgorithms, content
        # { SPC_INDIRECT_DATA, [0] { data, DigestInfo { algorithm, digest }}}}}
        signed_data = list(der_items(first(list(der_items(first(self.data[at + 8:at + size])[1]))[1][1])[1]))
        algorithms = [first(content)[1] for _, content in der_items(signed_data[1][1])]
        indirect = first(list(der_items(signed_data[2][1]))[1][1])[1]
        algorithms.append(first(first(list(der_items(indirect))[1][1])[1])[1])
        return sorted({DIGESTS.get(oid_text(oid), oid_text(oid)) for oid in algorithms})

    def imports(self):
        """{dll name: [function names]}"""
        rva, size = self.directories[1]
        found = {}
        at = self.offset(rva) if size else None
        while at is not None:
            lookup, _, _, name, first_thunk = struct.unpack_from("<IIIII", self.data, at)
            if name == 0:
                break
            functions = []
            thunk = self.offset(lookup or first_thunk)
            while True:
                entry = struct.unpack_from("<Q", self.data, thunk)[0]
                if entry == 0:
                    break
                functions.append("#%d" % (entry & 0xFFFF) if entry >> 63 else self.string((entry & 0x7FFFFFFF) + 2))
                thunk += 8
            found[self.string(name)] = functions
            at += 20
        return found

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


def check_manifest(resources, failures):
    manifests = [data for (kind, name, _), data in resources.items() if kind == RT_MANIFEST and name == 1]
    if len(manifests) != 1:
        failures.append("expected one application manifest (RT_MANIFEST 1), found %d" % len(manifests))
        return
    try:
        root = ET.fromstring(manifests[0])
    except ET.ParseError as error:
        failures.append("the manifest is not XML: %s" % error)
        return
    identities = [e for e in root if e.tag.endswith("}assemblyIdentity")]
    if [e.get("processorArchitecture") for e in identities] != ["amd64"]:
        failures.append("the manifest's assemblyIdentity must say processorArchitecture=\"amd64\" once: %r"
                        % [e.attrib for e in identities])
    levels = [e for e in root.iter() if e.tag.endswith("}requestedExecutionLevel")]
    if [(e.get("level"), e.get("uiAccess")) for e in levels] != [("asInvoker", "false")]:
        failures.append("requestedExecutionLevel must be asInvoker with uiAccess false, once: %r"
                        % [e.attrib for e in levels])
    systems = {e.get("Id", "").lower() for e in root.iter() if e.tag.endswith("}supportedOS")}
    for guid, system in SUPPORTED_OS.items():
        if guid not in systems:
            failures.append("the manifest does not declare %s (supportedOS %s)" % (system, guid))
    if systems - set(SUPPORTED_OS):
        failures.append("the manifest declares unknown supportedOS %r" % sorted(systems - set(SUPPORTED_OS)))
    if any(e.tag.endswith("}activeCodePage") for e in root.iter()):
        failures.append("the manifest sets activeCodePage: the ANSI code page must stay the system's")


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


def check_version(resources, version, company, product, description, failures):
    blocks = [data for (kind, _, _), data in resources.items() if kind == RT_VERSION]
    if len(blocks) != 1:
        failures.append("expected one version resource, found %d" % len(blocks))
        return
    root = version_nodes(blocks[0])
    if len(root) != 1 or root[0][0] != "VS_VERSION_INFO":
        failures.append("the version resource is not one VS_VERSION_INFO block")
        return
    _, fixed, _, children = root[0]
    if len(fixed) < 52 or struct.unpack_from("<I", fixed)[0] != VS_FIXEDFILEINFO_SIGNATURE:
        failures.append("the version resource has no fixed block (signature 0xFEEF04BD)")
        return
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", fixed, 8)
    wanted = [int(part) for part in version.split(".")] + [0] * (4 - len(version.split(".")))
    for what, ms, ls in (("file", file_ms, file_ls), ("product", product_ms, product_ls)):
        got = [ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF]
        if got != wanted:
            failures.append("%s version in the fixed block is %s, expected %s" % (
                what, ".".join(map(str, got)), ".".join(map(str, wanted))))
    tables = [table for key, _, _, tables in children if key == "StringFileInfo" for table in tables]
    translations = [value for key, _, _, variables in children if key == "VarFileInfo"
                    for name, value, _, _ in variables if name == "Translation"]
    if len(tables) != 1 or len(translations) != 1 or len(translations[0]) != 4:
        failures.append("expected one string block and one Translation, found %d and %d"
                        % (len(tables), len(translations)))
        return
    language, code_page = struct.unpack("<HH", translations[0])
    if tables[0][0].upper() != "%04X%04X" % (language, code_page):
        failures.append("Translation 0x%04X,%d does not name the string block %r: Windows shows no strings"
                        % (language, code_page, tables[0][0]))
    strings = {key: value.decode("utf-16-le").rstrip("\0") for key, value, _, _ in tables[0][3]}
    for key, text in (("CompanyName", company), ("ProductName", product), ("FileDescription", description),
                      ("FileVersion", version), ("ProductVersion", version), ("OriginalFilename", "stewmgr.exe")):
        if strings.get(key) != text:
            failures.append("version string %s is %r, expected %r" % (key, strings.get(key), text))


def check(path, version, company, product, description):
    with open(path, "rb") as f:
        image = Image(f.read())
    failures = ["%s lies beyond the end of the file: the exe is cut short" % part for part in image.outside()]
    if failures:
        return failures, {}
    digests = image.signature_digests()
    if digests is not None and digests != ["SHA-256"]:
        failures.append("the signature's digests are %s, not SHA-256 alone" % ", ".join(digests))
    if image.machine != IMAGE_FILE_MACHINE_AMD64:
        failures.append("machine 0x%X, not x64" % image.machine)
    if image.subsystem != IMAGE_SUBSYSTEM_WINDOWS_CUI:
        failures.append("subsystem %d, not the console's" % image.subsystem)
    for name, bit in DLL_CHARACTERISTICS.items():
        if not image.dll_characteristics & bit:
            failures.append("%s not set (DllCharacteristics 0x%X)" % (name, image.dll_characteristics))
    if image.timestamp != 0:
        failures.append("the link time is in the header (TimeDateStamp 0x%X): builds differ" % image.timestamp)
    if image.symbol_table or image.symbols:
        failures.append("symbol table present: not stripped")
    if any(name.startswith(".debug") for name, _, _, _, _ in image.sections):
        failures.append("debug sections present")

    imports = {dll.lower(): functions for dll, functions in image.imports().items()}
    if set(imports) - ALLOWED_IMPORTS:
        failures.append("imports beyond Windows' own DLLs: %s" % sorted(set(imports) - ALLOWED_IMPORTS))
    missing = SERVICE_CALLS - set(imports.get("advapi32.dll", []))
    if missing:
        failures.append("service calls not imported from ADVAPI32.dll: %s" % sorted(missing))
    runtime = set(imports.get("msvcrt.dll", []))
    if "printf" not in runtime:
        failures.append("printf is not imported from msvcrt.dll: messages do not go through the C runtime's own")
    if MINGW_STDIO_IMPORTS & runtime:
        failures.append("imports %s from msvcrt.dll: MinGW's own printf is linked in, one write a character"
                        % sorted(MINGW_STDIO_IMPORTS & runtime))
    if EXIT_IMPORT not in runtime:
        failures.append("exit is not imported from msvcrt.dll: the process does not end through the runtime")
    if UNFLUSHED_EXITS & runtime:
        failures.append("imports %s: an exit that skips the flush of redirected output"
                        % sorted(UNFLUSHED_EXITS & runtime))

    resources = image.resources()
    check_manifest(resources, failures)
    check_version(resources, version, company, product, description, failures)
    return failures, imports


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", required=True, help="the project's version, e.g. 1.0.0")
    parser.add_argument("--company", required=True, help="the publisher, as the version resource names it")
    parser.add_argument("--product", required=True, help="the product's name")
    parser.add_argument("--description", required=True, help="the exe's description")
    parser.add_argument("--signed", action="store_true", help="the exe must end in its Authenticode signature")
    parser.add_argument("exe")
    args = parser.parse_args()
    try:
        failures, imports = check(args.exe, args.version, args.company, args.product, args.description)
    except (ValueError, struct.error, OSError, IndexError) as error:
        failures, imports = ["cannot read the image: %s" % error], {}
    for failure in failures:
        print("FAIL %s: %s" % (args.exe, failure))
    if failures:
        return 1
    print("ok: x64 console, ASLR and DEP, stripped, imports %s, asInvoker manifest, version %s"
          % (sorted(imports), args.version))
    return 0


if __name__ == "__main__":
    sys.exit(main())
