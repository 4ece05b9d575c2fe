#!/usr/bin/env python3
"""Checks the shipped stewmgr.exe as a clean 64-bit Windows would load it,
reading the image with pefile (Debian's python3-pefile):

- a whole image: its headers and every section's data within the file;
  with --signed, an Authenticode signature right after the sections, the
  file's last bytes, whose digests (the signed data's, the image's and the
  signer's) are SHA-256 alone; without it, no signature and nothing after
  the last section (an overlay);
- an x64 console program, an executable and not a DLL, with ASLR
  (DYNAMIC_BASE, HIGH_ENTROPY_VA, and the relocations that it needs) and
  DEP (NX_COMPAT), no link time in its header, stripped; its entry point
  in a section marked as code and executable, and no section both
  executable and writable;
- imports from KERNEL32, ADVAPI32 and msvcrt only, none delay-loaded: the
  service calls from ADVAPI32, printf from msvcrt (the C runtime's own,
  not MinGW's), and the runtime's exit, which flushes redirected output,
  never _exit or _Exit;
- one application manifest, RT_MANIFEST 1 (the only one Windows reads for
  an exe), read with its namespaces as Windows reads it: one amd64 win32
  identity (Windows' side-by-side loader reads it, Wine does not) with a
  name and the project's version in four numbers, asInvoker without
  uiAccess once, Windows 7 to 11, and no activeCodePage (with
  --active-code-page UTF-8: that one, once);
- one version resource, of an application, neither debug nor prerelease,
  whose numbers (the fixed block) and strings give the project's version,
  publisher and file name, in a string block whose language and code page
  are the ones its Translation declares.

Each rule is a named check.  Exit status 0 when every check passes, 1
with one line per failure, "FAIL EXE: CHECK: what is wrong".
"""
import argparse
import sys
import xml.etree.ElementTree as ET

from stewtools import packages

try:
    import pefile
except ImportError:
    sys.exit(
        "check_exe.py: %s has no pefile: install Debian's %s (tools/install-deps) and run this "
        "with /usr/bin/python3" % (sys.executable, packages.package("import:pefile"))
    )

from stewtools.release.der import der_items, first, oid_text

ALLOWED_IMPORTS = {"kernel32.dll", "advapi32.dll", "msvcrt.dll"}
SERVICE_CALLS = {
    "OpenSCManagerA",
    "OpenServiceA",
    "StartServiceA",
    "ControlService",
    "DeleteService",
    "CloseServiceHandle",
}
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
CREATEPROCESS_MANIFEST_RESOURCE_ID = 1  # the manifest Windows reads for an exe
VS_FIXEDFILEINFO_SIGNATURE = 0xFEEF04BD
VFT_APP = 1
FILE_TYPES = {1: "an application", 2: "a DLL", 3: "a driver", 4: "a font", 5: "a VxD", 7: "a static library"}
FILE_FLAGS = {
    0x1: "debug",
    0x2: "prerelease",
    0x4: "patched",
    0x8: "private build",
    0x10: "info inferred",
    0x20: "special build",
}
SECURITY_DIRECTORY = "IMAGE_DIRECTORY_ENTRY_SECURITY"  # its address is a file offset, not an RVA
DIGESTS = {
    "1.3.14.3.2.26": "SHA-1",
    "2.16.840.1.101.3.4.2.1": "SHA-256",
    "2.16.840.1.101.3.4.2.2": "SHA-384",
    "2.16.840.1.101.3.4.2.3": "SHA-512",
    "1.2.840.113549.2.5": "MD5",
}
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
ACTIVE_CODE_PAGE = (
    "v1:application/v1:windowsSettings/settings2019:activeCodePage",
    "v3:application/v3:windowsSettings/settings2019:activeCodePage",
)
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


class Unreadable(Exception):
    """The file is not an image the checks can read."""


def read_image(data):
    """pefile's reading of data, or Unreadable with the reason."""
    try:
        pe = pefile.PE(data=data)
    except pefile.PEFormatError as error:
        raise Unreadable(error.value) from error
    except Exception as error:  # pefile's own fault on a malformed file: still one line
        raise Unreadable("pefile fails: %s: %s" % (type(error).__name__, error)) from error
    if pe.OPTIONAL_HEADER.Magic != PE32_PLUS:
        raise Unreadable("not a PE32+ (64-bit) image: optional header magic 0x%X" % pe.OPTIONAL_HEADER.Magic)
    return pe


def directory(pe, name):
    """(address, size) of a data directory; (0, 0) where the header has none."""
    entries = {d.name: (d.VirtualAddress, d.Size) for d in pe.OPTIONAL_HEADER.DATA_DIRECTORY}
    return entries.get(name, (0, 0))


def image_end(pe):
    """Where the headers and the sections' data end in the file."""
    return max(
        [pe.OPTIONAL_HEADER.SizeOfHeaders]
        + [s.PointerToRawData + s.SizeOfRawData for s in pe.sections if s.SizeOfRawData]
    )


def outside(pe, size):
    """What of the image lies beyond the end of a file of size bytes."""
    found = []
    if pe.OPTIONAL_HEADER.SizeOfHeaders > size:
        found.append("the headers (%d bytes)" % pe.OPTIONAL_HEADER.SizeOfHeaders)
    for s in pe.sections:
        if s.SizeOfRawData and s.PointerToRawData + s.SizeOfRawData > size:
            found.append(
                "section %s (bytes %d to %d)"
                % (section_name(s), s.PointerToRawData, s.PointerToRawData + s.SizeOfRawData)
            )
    at, length = directory(pe, SECURITY_DIRECTORY)
    if length and at + length > size:
        found.append("the signature (bytes %d to %d)" % (at, at + length))
    return found


def section_name(section):
    return section.Name.rstrip(b"\0").decode("latin-1")


def resources(pe):
    """[(type, name, bytes)] of each resource, in every language; a name
    given as a string is that string."""

    def key(entry):
        return entry.id if entry.name is None else str(entry.name)

    found = []
    for kind in getattr(getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None), "entries", []):
        for name in getattr(getattr(kind, "directory", None), "entries", []):
            for language in getattr(getattr(name, "directory", None), "entries", []):
                data = getattr(language, "data", None)
                if data is not None:
                    found.append((key(kind), key(name), pe.get_data(data.struct.OffsetToData, data.struct.Size)))
    return found


def imports(pe):
    """{dll name, lower case: [function names, #ordinal for the others]}"""
    return {
        entry.dll.decode("latin-1").lower(): [
            i.name.decode("latin-1") if i.name is not None else "#%d" % i.ordinal for i in entry.imports
        ]
        for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])
    }


def der_children(content):
    return list(der_items(content))


def read_digests(certificate):
    """{where: [digest algorithms, by name]} of an Authenticode signature:
    the PKCS #7 ContentInfo of its WIN_CERTIFICATE."""
    # ContentInfo { signedData, [0] SignedData { version, digestAlgorithms,
    # encapContentInfo { SPC_INDIRECT_DATA, [0] SpcIndirectDataContent
    # { data, DigestInfo { algorithm, digest }}}, [0] certificates, ...,
    # signerInfos { SignerInfo { version, issuerAndSerialNumber,
    # digestAlgorithm, ... }}}}
    content_info = der_children(first(certificate)[1])
    signed_data = der_children(first(content_info[1][1])[1])
    encapsulated = der_children(signed_data[2][1])
    indirect = der_children(first(encapsulated[1][1])[1])
    digest_info = der_children(indirect[1][1])
    signers = der_children(signed_data[-1][1])
    if not signers:
        raise ValueError("no SignerInfo")

    def names(algorithms):
        return [DIGESTS.get(oid_text(oid), oid_text(oid)) for oid in algorithms]

    return {
        "digestAlgorithms": names(first(algorithm)[1] for _, algorithm in der_items(signed_data[1][1])),
        "the image's digest": names([first(digest_info[0][1])[1]]),
        "the signer's": names(first(der_children(signer)[2][1])[1] for _, signer in signers),
    }


def manifest_root(manifests):
    """The manifest's root element, or the reason there is none to read."""
    if len(manifests) != 1:
        return None, None
    try:
        root = ET.fromstring(manifests[0][1])
    except (ET.ParseError, ValueError, LookupError) as error:  # the last two: an encoding expat cannot read
        return None, "the manifest is not XML: %s" % error
    if root.tag != "{%s}assembly" % MANIFEST_NAMESPACES["v1"]:
        return None, "the manifest's root is %s, not the assembly of %s" % (root.tag, MANIFEST_NAMESPACES["v1"])
    return root, None


def version_block(pe):
    """(fixed block, [StringFileInfo and VarFileInfo]) of the first version
    resource as pefile reads it, or the reason there is none to read."""
    infos = [v for v in getattr(pe, "VS_VERSIONINFO", []) if v.Key == b"VS_VERSION_INFO"]
    if len(infos) != 1:
        return None, "the version resource is not one VS_VERSION_INFO block"
    fixed = getattr(pe, "VS_FIXEDFILEINFO", [])
    if not fixed or fixed[0].Signature != VS_FIXEDFILEINFO_SIGNATURE:
        return None, "the version resource has no fixed block (signature 0xFEEF04BD)"
    return (fixed[0], (getattr(pe, "FileInfo", None) or [[]])[0]), None


def facts_of(pe, data, args):
    """What the checks read, once."""
    found = resources(pe)
    manifests = [(name, content) for kind, name, content in found if kind == RT_MANIFEST]
    root, unreadable = manifest_root(manifests)
    version, version_unreadable = version_block(pe)
    return {
        "pe": pe,
        "data": data,
        "args": args,
        "quad": four_numbers(args.version),
        "imports": imports(pe),
        "manifests": manifests,
        "manifest": root,
        "manifest_unreadable": unreadable,
        "versions": [content for kind, _, content in found if kind == RT_VERSION],
        "version": version,
        "version_unreadable": version_unreadable,
    }


# The signature


def signed(facts):
    at, size = directory(facts["pe"], SECURITY_DIRECTORY)
    if facts["args"].signed and not size:
        yield "not signed: --signed wants an Authenticode signature at the end of the file"
    if size and not facts["args"].signed:
        yield "signed (a signature at byte %d) without --signed: the built exe is unsigned" % at


def no_overlay(facts):
    if not directory(facts["pe"], SECURITY_DIRECTORY)[1] and len(facts["data"]) > image_end(facts["pe"]):
        yield "%d bytes after the last section: an unsigned overlay" % (len(facts["data"]) - image_end(facts["pe"]))


def signature_place(facts):
    at, size = directory(facts["pe"], SECURITY_DIRECTORY)
    start = (image_end(facts["pe"]) + 7) & ~7  # the signature is aligned on 8 bytes
    if size and at != start:
        yield "the signature starts at byte %d, not right after the image (byte %d)" % (at, start)


def signature_last(facts):
    at, size = directory(facts["pe"], SECURITY_DIRECTORY)
    if size and at + size != len(facts["data"]):
        yield "%d bytes after the signature" % (len(facts["data"]) - at - size)


def certificate_length(facts):
    """dwLength of the WIN_CERTIFICATE: its header and the PKCS #7."""
    at, _ = directory(facts["pe"], SECURITY_DIRECTORY)
    return int.from_bytes(facts["data"][at : at + 4], "little")


def signature_directory(facts):
    _, size = directory(facts["pe"], SECURITY_DIRECTORY)
    length = certificate_length(facts)
    if size and (length + 7) & ~7 != size:
        yield "the signature's directory holds %d bytes beyond its certificate (%d)" % (size - length, length)


def signature_digests(facts):
    at, size = directory(facts["pe"], SECURITY_DIRECTORY)
    if not size:
        return
    try:
        places = read_digests(facts["data"][at + 8 : at + certificate_length(facts)])
    except (IndexError, ValueError) as error:
        yield "cannot read the signature as Authenticode's PKCS #7: %s" % (error or type(error).__name__)
        return
    digests = sorted({name for names in places.values() for name in names})
    if digests != ["SHA-256"] or not all(places.values()):
        yield "the signature's digests are %s, not SHA-256 alone (%s)" % (
            ", ".join(digests),
            "; ".join("%s %s" % (where, ", ".join(names) or "none") for where, names in places.items()),
        )


# The headers and sections


def machine(facts):
    if facts["pe"].FILE_HEADER.Machine != IMAGE_FILE_MACHINE_AMD64:
        yield "machine 0x%X, not x64" % facts["pe"].FILE_HEADER.Machine


def executable(facts):
    flags = facts["pe"].FILE_HEADER.Characteristics
    if not flags & IMAGE_FILE_EXECUTABLE_IMAGE:
        yield "not an executable image (Characteristics 0x%X)" % flags


def not_dll(facts):
    flags = facts["pe"].FILE_HEADER.Characteristics
    if flags & IMAGE_FILE_DLL:
        yield "a DLL, not a program (Characteristics 0x%X)" % flags


def console(facts):
    if facts["pe"].OPTIONAL_HEADER.Subsystem != IMAGE_SUBSYSTEM_WINDOWS_CUI:
        yield "subsystem %d, not the console's" % facts["pe"].OPTIONAL_HEADER.Subsystem


def aslr_dep(facts):
    flags = facts["pe"].OPTIONAL_HEADER.DllCharacteristics
    for name, bit in DLL_CHARACTERISTICS.items():
        if not flags & bit:
            yield "%s not set (DllCharacteristics 0x%X)" % (name, flags)


def relocations_kept(facts):
    # Windows moves only an image it can relocate: without relocations,
    # DYNAMIC_BASE is ignored and the exe loads at its preferred base.
    flags = facts["pe"].FILE_HEADER.Characteristics
    if flags & IMAGE_FILE_RELOCS_STRIPPED:
        yield "relocations stripped (Characteristics 0x%X): DYNAMIC_BASE has no effect" % flags


def base_relocations(facts):
    if not directory(facts["pe"], "IMAGE_DIRECTORY_ENTRY_BASERELOC")[1]:
        yield "no base relocations: DYNAMIC_BASE has no effect"


def no_link_time(facts):
    if facts["pe"].FILE_HEADER.TimeDateStamp != 0:
        yield "the link time is in the header (TimeDateStamp 0x%X): builds differ" % (
            facts["pe"].FILE_HEADER.TimeDateStamp
        )


def stripped(facts):
    if facts["pe"].FILE_HEADER.PointerToSymbolTable or facts["pe"].FILE_HEADER.NumberOfSymbols:
        yield "symbol table present: not stripped"


def no_debug_sections(facts):
    if any(section_name(s).startswith(".debug") for s in facts["pe"].sections):
        yield "debug sections present"


def entry_in_code(facts):
    entry = facts["pe"].OPTIONAL_HEADER.AddressOfEntryPoint
    code = facts["pe"].get_section_by_rva(entry)
    if code is None:
        yield "the entry point 0x%X is not in an executable code section (in none)" % entry
        return
    wrong = [
        what
        for bit, what in (
            (IMAGE_SCN_MEM_EXECUTE, "not executable (IMAGE_SCN_MEM_EXECUTE)"),
            (IMAGE_SCN_CNT_CODE, "not marked as code (IMAGE_SCN_CNT_CODE)"),
        )
        if not code.Characteristics & bit
    ]
    if wrong:
        yield "the entry point 0x%X is not in an executable code section (in %s): %s" % (
            entry,
            section_name(code),
            " and ".join(wrong),
        )


def no_writable_code(facts):
    for s in facts["pe"].sections:
        if s.Characteristics & IMAGE_SCN_MEM_EXECUTE and s.Characteristics & IMAGE_SCN_MEM_WRITE:
            yield "section %s is both executable and writable" % section_name(s)


# The imports


def windows_dlls(facts):
    beyond = set(facts["imports"]) - ALLOWED_IMPORTS
    if beyond:
        yield "imports beyond Windows' own DLLs: %s" % sorted(beyond)


def service_calls(facts):
    missing = SERVICE_CALLS - set(facts["imports"].get("advapi32.dll", []))
    if missing:
        yield "service calls not imported from ADVAPI32.dll: %s" % sorted(missing)


def runtime(facts):
    return set(facts["imports"].get("msvcrt.dll", []))


def runtime_printf(facts):
    if "printf" not in runtime(facts):
        yield "printf is not imported from msvcrt.dll: messages do not go through the C runtime's own"


def no_mingw_stdio(facts):
    if MINGW_STDIO_IMPORTS & runtime(facts):
        yield "imports %s from msvcrt.dll: MinGW's own printf is linked in, one write a character" % sorted(
            MINGW_STDIO_IMPORTS & runtime(facts)
        )


def runtime_exit(facts):
    if EXIT_IMPORT not in runtime(facts):
        yield "exit is not imported from msvcrt.dll: the process does not end through the runtime"


def no_unflushed_exit(facts):
    if UNFLUSHED_EXITS & runtime(facts):
        yield "imports %s: an exit that skips the flush of redirected output" % sorted(UNFLUSHED_EXITS & runtime(facts))


def no_delay_load(facts):
    # Windows loads these on their first call: none of the checks above
    # would see what they bring in.
    if directory(facts["pe"], "IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT")[1]:
        yield "delay-loaded imports (the delay-load import directory is not empty)"


# The manifest


def one_manifest(facts):
    if len(facts["manifests"]) != 1:
        yield "expected one application manifest (RT_MANIFEST 1), found %d: IDs %s" % (
            len(facts["manifests"]),
            [name for name, _ in facts["manifests"]],
        )


def manifest_id(facts):
    # Windows reads an exe's manifest from ID 1 alone: under another ID
    # it is ignored, and with it asInvoker, supportedOS and activeCodePage.
    if len(facts["manifests"]) == 1 and facts["manifests"][0][0] != CREATEPROCESS_MANIFEST_RESOURCE_ID:
        yield "the manifest is RT_MANIFEST %s, not %d: Windows does not read it for an exe" % (
            facts["manifests"][0][0],
            CREATEPROCESS_MANIFEST_RESOURCE_ID,
        )


def manifest_xml(facts):
    if facts["manifest_unreadable"]:
        yield facts["manifest_unreadable"]


def identities(facts):
    return [] if facts["manifest"] is None else facts["manifest"].findall("v1:assemblyIdentity", MANIFEST_NAMESPACES)


def identity(facts):
    found = identities(facts)
    if facts["manifest"] is not None and [(e.get("type"), e.get("processorArchitecture")) for e in found] != [
        ("win32", "amd64")
    ]:
        yield "the manifest's assemblyIdentity must be a named win32 one for amd64, once: %r" % [
            e.attrib for e in found
        ]


def identity_name(facts):
    # Windows refuses to start an exe whose identity has no name; Wine
    # starts it.
    found = identities(facts)
    if len(found) == 1 and not found[0].get("name"):
        yield "the manifest's assemblyIdentity has no name: Windows refuses to start the exe (%r)" % found[0].attrib


def identity_version(facts):
    found = identities(facts)
    if len(found) == 1 and found[0].get("version") != ".".join(map(str, facts["quad"])):
        yield "the manifest's version is %r, not the project's in four numbers, %s" % (
            found[0].get("version"),
            ".".join(map(str, facts["quad"])),
        )


def execution_level(facts):
    if facts["manifest"] is None:
        return
    levels = facts["manifest"].findall(EXECUTION_LEVEL, MANIFEST_NAMESPACES)
    if len(levels) > 1:
        yield "requestedExecutionLevel is given %d times, not once: %r" % (len(levels), [e.attrib for e in levels])
    elif [(e.get("level"), e.get("uiAccess")) for e in levels] != [("asInvoker", "false")]:
        yield "requestedExecutionLevel must be asInvoker with uiAccess false, once: %r" % [e.attrib for e in levels]


def supported_systems(facts):
    if facts["manifest"] is None:
        return set()
    return {e.get("Id", "").lower() for e in facts["manifest"].findall(SUPPORTED_OS_PATH, MANIFEST_NAMESPACES)}


def supported_os(facts):
    missing = [system for guid, system in SUPPORTED_OS.items() if guid not in supported_systems(facts)]
    if facts["manifest"] is not None and missing:
        yield "the manifest does not declare %s (supportedOS)" % ", ".join(missing)


def known_os(facts):
    unknown = supported_systems(facts) - set(SUPPORTED_OS)
    if unknown:
        yield "the manifest declares unknown supportedOS %r" % sorted(unknown)


def active_code_page(facts):
    if facts["manifest"] is None:
        return
    pages = [
        (e.text or "").strip()
        for path in ACTIVE_CODE_PAGE
        for e in facts["manifest"].findall(path, MANIFEST_NAMESPACES)
    ]
    wanted = facts["args"].active_code_page
    if len(pages) > 1:
        yield "activeCodePage is given %d times, not once: %r" % (len(pages), pages)
    elif wanted is None and pages:
        yield "the manifest sets activeCodePage %r: the ANSI code page must stay the system's" % pages
    elif wanted is not None and pages != [wanted]:
        yield "the manifest's activeCodePage is %r, expected %s once" % (pages, wanted)


# The version resource


def one_version_resource(facts):
    if len(facts["versions"]) != 1:
        yield "expected one version resource, found %d" % len(facts["versions"])


def version_info(facts):
    if facts["versions"] and facts["version_unreadable"]:
        yield facts["version_unreadable"]


def fixed_block(facts):
    return None if facts["version"] is None else facts["version"][0]


def fixed_versions(facts):
    fixed = fixed_block(facts)
    if fixed is None:
        return
    for what, ms, ls in (
        ("file", fixed.FileVersionMS, fixed.FileVersionLS),
        ("product", fixed.ProductVersionMS, fixed.ProductVersionLS),
    ):
        got = [ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF]
        if got != facts["quad"]:
            yield "%s version in the fixed block is %s, expected %s" % (
                what,
                ".".join(map(str, got)),
                ".".join(map(str, facts["quad"])),
            )


def file_type(facts):
    fixed = fixed_block(facts)
    if fixed is not None and fixed.FileType != VFT_APP:
        yield "the version resource's file type is %d (%s), not an application's" % (
            fixed.FileType,
            FILE_TYPES.get(fixed.FileType, "unknown"),
        )


def file_flags(facts):
    fixed = fixed_block(facts)
    if fixed is not None and fixed.FileFlags:
        yield "the version resource's file flags are 0x%X (%s): a release has none" % (
            fixed.FileFlags,
            ", ".join(name for bit, name in FILE_FLAGS.items() if fixed.FileFlags & bit) or "unknown",
        )


def string_tables(facts):
    """([string tables], [Translation values, as pefile gives them])"""
    if facts["version"] is None:
        return None, None
    infos = facts["version"][1]
    tables = [table for info in infos if info.Key == b"StringFileInfo" for table in getattr(info, "StringTable", [])]
    translations = [
        (var.entry[b"Translation"], var.ValueLength)
        for info in infos
        if info.Key == b"VarFileInfo"
        for var in getattr(info, "Var", [])
        if b"Translation" in getattr(var, "entry", {})
    ]
    return tables, translations


def string_block(facts):
    tables, translations = string_tables(facts)
    if tables is None:
        return
    if len(tables) != 1 or len(translations) != 1:
        yield "expected one string block and one Translation, found %d and %d" % (len(tables), len(translations))
        return
    if translations[0][1] != 4:
        # VerQueryValue gives the value's declared bytes: a language and
        # code page are four, and fewer hold none.
        yield "the Translation value is %d bytes, not 4 (a language and a code page): Windows shows no strings" % (
            translations[0][1]
        )
        return
    language, code_page = (int(word, 16) for word in translations[0][0].split())
    name = tables[0].LangID.decode("utf-8", "backslashreplace")
    if name.upper() != "%04X%04X" % (language, code_page):
        yield "Translation 0x%04X,%d does not name the string block %r: Windows shows no strings" % (
            language,
            code_page,
            name,
        )


def version_strings(facts):
    tables, translations = string_tables(facts)
    if tables is None or len(tables) != 1 or len(translations) != 1:
        return
    args = facts["args"]
    strings = {
        key.decode("utf-8", "backslashreplace"): value.decode("utf-8", "backslashreplace")
        for key, value in tables[0].entries.items()
    }
    for key, text in {
        "CompanyName": args.company,
        "ProductName": args.product,
        "FileDescription": args.description,
        "FileVersion": args.version,
        "ProductVersion": args.version,
        "InternalName": "stewmgr",
        "OriginalFilename": "stewmgr.exe",
    }.items():
        if strings.get(key) != text:
            yield "version string %s is %r, expected %r" % (key, strings.get(key), text)


CHECKS = [
    signed,
    no_overlay,
    signature_place,
    signature_last,
    signature_directory,
    signature_digests,
    machine,
    executable,
    not_dll,
    console,
    aslr_dep,
    relocations_kept,
    base_relocations,
    no_link_time,
    stripped,
    no_debug_sections,
    entry_in_code,
    no_writable_code,
    windows_dlls,
    service_calls,
    runtime_printf,
    no_mingw_stdio,
    runtime_exit,
    no_unflushed_exit,
    no_delay_load,
    one_manifest,
    manifest_id,
    manifest_xml,
    identity,
    identity_name,
    identity_version,
    execution_level,
    supported_os,
    known_os,
    active_code_page,
    one_version_resource,
    version_info,
    fixed_versions,
    file_type,
    file_flags,
    string_block,
    version_strings,
]


def check(data, args):
    """(check name, what is wrong) for each failure of the image."""
    pe = read_image(data)
    cut = outside(pe, len(data))
    if cut:
        return [("whole_file", "%s lies beyond the end of the file: the exe is cut short" % part) for part in cut]
    try:
        facts = facts_of(pe, data, args)
    except pefile.PEFormatError as error:
        raise Unreadable(error.value) from error
    return [(c.__name__, failure) for c in CHECKS for failure in c(facts)]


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
    except OSError as error:
        failures = [("readable", "cannot read the file: %s" % error.strerror)]
    except Unreadable as error:
        failures = [("readable", "cannot read the image: %s" % error)]
    for name, failure in failures:
        print("FAIL %s: %s: %s" % (args.exe, name, failure))
    if failures:
        return 1
    print(
        "ok: %s: every check passes (version %s%s%s)"
        % (
            args.exe,
            args.version,
            ", signed" if args.signed else "",
            ", activeCodePage %s" % args.active_code_page if args.active_code_page else "",
        )
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
