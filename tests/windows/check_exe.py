#!/usr/bin/env python3
"""Checks the shipped stewmgr.exe as a clean 64-bit Windows would load it,
reading the PE image itself:

- an x64 console program, with ASLR (DYNAMIC_BASE, HIGH_ENTROPY_VA) and
  DEP (NX_COMPAT), no link time in its header, stripped;
- imports from KERNEL32, ADVAPI32 and msvcrt only: the service calls from
  ADVAPI32, printf from msvcrt (the C runtime's own, not MinGW's);
- an application manifest: asInvoker without uiAccess, Windows 7 to 11,
  no activeCodePage;
- a version resource whose numbers (the fixed block) and strings give the
  project's version.
"""
import argparse
import struct
import sys
import xml.etree.ElementTree as ET

ALLOWED_IMPORTS = {"kernel32.dll", "advapi32.dll", "msvcrt.dll"}
SERVICE_CALLS = {"OpenSCManagerA", "OpenServiceA", "StartServiceA", "ControlService", "DeleteService",
                 "CloseServiceHandle"}
IMAGE_FILE_MACHINE_AMD64 = 0x8664
PE32_PLUS = 0x20B
IMAGE_SUBSYSTEM_WINDOWS_CUI = 3
DLL_CHARACTERISTICS = {"HIGH_ENTROPY_VA": 0x20, "DYNAMIC_BASE": 0x40, "NX_COMPAT": 0x100}
RT_VERSION, RT_MANIFEST = 16, 24
VS_FIXEDFILEINFO_SIGNATURE = 0xFEEF04BD
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}
# MinGW's own printf, which libstdc++'s headers switch on, writes a message
# a character at a time with fputc and takes the decimal point from
# localeconv: neither is imported when the C runtime's printf does the work.
MINGW_STDIO_IMPORTS = {"fputc", "localeconv"}
VERSION_STRINGS = ["ProductName", "Velorin ORVA Program Guide", "FileDescription",
                   "FileVersion", "ProductVersion", "OriginalFilename", "stewmgr.exe"]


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
        self.subsystem, self.dll_characteristics = struct.unpack_from("<HH", data, optional + 68)
        count = struct.unpack_from("<I", data, optional + 108)[0]
        self.directories = [struct.unpack_from("<II", data, optional + 112 + 8 * i) for i in range(count)]
        self.sections = []
        for i in range(sections):
            at = optional + optional_size + 40 * i
            name = data[at:at + 8].rstrip(b"\0").decode("latin-1")
            vsize, vaddr, raw_size, raw_pointer = struct.unpack_from("<IIII", data, at + 8)
            self.sections.append((name, vaddr, max(vsize, raw_size), raw_pointer))

    def offset(self, rva):
        for _, vaddr, size, raw_pointer in self.sections:
            if vaddr <= rva < vaddr + size:
                return raw_pointer + rva - vaddr
        raise ValueError("RVA 0x%X is in no section" % rva)

    def string(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode("latin-1")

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


def check_version(resources, version, failures):
    blocks = [data for (kind, _, _), data in resources.items() if kind == RT_VERSION]
    if len(blocks) != 1:
        failures.append("expected one version resource, found %d" % len(blocks))
        return
    block = blocks[0]
    at = block.find(struct.pack("<I", VS_FIXEDFILEINFO_SIGNATURE))
    if at < 0:
        failures.append("the version resource has no fixed block (signature 0xFEEF04BD)")
        return
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", block, at + 8)
    wanted = [int(part) for part in version.split(".")] + [0] * (4 - len(version.split(".")))
    for what, ms, ls in (("file", file_ms, file_ls), ("product", product_ms, product_ls)):
        got = [ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF]
        if got != wanted:
            failures.append("%s version in the fixed block is %s, expected %s" % (
                what, ".".join(map(str, got)), ".".join(map(str, wanted))))
    for text in VERSION_STRINGS + [version]:
        if text.encode("utf-16-le") not in block:
            failures.append("version resource lacks the string %r" % text)


def check(path, version):
    image = Image(open(path, "rb").read())
    failures = []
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
    if any(name.startswith(".debug") for name, _, _, _ in image.sections):
        failures.append("debug sections present")

    imports = {dll.lower(): functions for dll, functions in image.imports().items()}
    if set(imports) - ALLOWED_IMPORTS:
        failures.append("imports beyond Windows' own DLLs: %s" % sorted(set(imports) - ALLOWED_IMPORTS))
    missing = SERVICE_CALLS - set(imports.get("advapi32.dll", []))
    if missing:
        failures.append("service calls not imported from ADVAPI32.dll: %s" % sorted(missing))
    if "printf" not in imports.get("msvcrt.dll", []):
        failures.append("printf is not imported from msvcrt.dll: messages do not go through the C runtime's own")
    mingw = sorted(MINGW_STDIO_IMPORTS & set(imports.get("msvcrt.dll", [])))
    if mingw:
        failures.append("imports %s from msvcrt.dll: MinGW's own printf is linked in, one write a character"
                        % mingw)

    resources = image.resources()
    check_manifest(resources, failures)
    check_version(resources, version, failures)
    return failures, imports


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", required=True, help="the project's version, e.g. 1.0.0")
    parser.add_argument("exe")
    args = parser.parse_args()
    try:
        failures, imports = check(args.exe, args.version)
    except (ValueError, struct.error, OSError) as error:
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
