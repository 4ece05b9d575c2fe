#!/usr/bin/env python3
"""Checks the shipped stewmgr.exe as a clean Windows would load it."""
import argparse
import re
import subprocess
import sys

ALLOWED_IMPORTS = {"KERNEL32.dll", "ADVAPI32.dll", "msvcrt.dll"}
VERSION_STRINGS = ["ProductName", "Velorin ORVA Program Guide", "FileDescription",
                   "FileVersion", "ProductVersion", "OriginalFilename", "stewmgr.exe"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("exe")
    args = parser.parse_args()
    failures = []

    private = subprocess.run([args.objdump, "-p", args.exe], check=True, capture_output=True, text=True).stdout
    imports = set(re.findall(r"DLL Name: (\S+)", private))
    if not imports:
        failures.append("no import table found")
    if imports - ALLOWED_IMPORTS:
        failures.append(f"imports beyond Windows' own DLLs: {sorted(imports - ALLOWED_IMPORTS)}")
    if "ADVAPI32.dll" not in imports:
        failures.append("does not import ADVAPI32.dll: the service calls are not the platform's")

    symbols = subprocess.run([args.objdump, "-t", args.exe], check=True, capture_output=True, text=True).stdout
    if re.search(r"^\[\s*\d+\]", symbols, re.M):
        failures.append("symbol table present: not stripped")
    headers = subprocess.run([args.objdump, "-h", args.exe], check=True, capture_output=True, text=True).stdout
    if ".debug" in headers:
        failures.append("debug sections present")
    if ".rsrc" not in headers:
        failures.append("no resource section")

    image = open(args.exe, "rb").read()
    for text in VERSION_STRINGS + [args.version]:
        if text.encode("utf-16-le") not in image:
            failures.append(f"version resource lacks {text!r}")

    for failure in failures:
        print(f"FAIL {args.exe}: {failure}")
    if failures:
        return 1
    print(f"ok: imports {sorted(imports)}, stripped, version resource {args.version}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
