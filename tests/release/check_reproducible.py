#!/usr/bin/env python3
"""Two clean builds of the same sources in two different folders give the
same stewmgr.exe, byte for byte, and the same as the build under test.

  check_reproducible.py SOURCE_DIR WORK_DIR STEWMGR_EXE TOOLCHAIN_FILE BUILD_TYPE

The sources (without build/ and .git/) are copied to two folders whose
paths differ in name and length, and each is configured and built there
from nothing.
"""
import os
import shutil
import subprocess
import sys

TIMEOUT = 900


def build(source, work, folder, toolchain, build_type):
    tree = os.path.join(work, folder)
    copy = os.path.join(tree, "source")
    shutil.copytree(source, copy, ignore=shutil.ignore_patterns("build", ".git", "__pycache__"))
    binary = os.path.join(tree, "build")
    for args in (["cmake", "-S", copy, "-B", binary, "-DCMAKE_TOOLCHAIN_FILE=" + toolchain,
                  "-DCMAKE_BUILD_TYPE=" + build_type, "-DBUILD_TESTING=OFF"],
                 ["cmake", "--build", binary, "--target", "stewmgr"]):
        done = subprocess.run(args, capture_output=True, timeout=TIMEOUT)
        if done.returncode != 0:
            raise RuntimeError("%s failed:\n%s" % (" ".join(args), (done.stdout + done.stderr).decode()))
    return os.path.join(binary, "stewmgr.exe")


def main():
    source, work, exe, toolchain, build_type = sys.argv[1:6]
    shutil.rmtree(work, ignore_errors=True)
    exes = {"the build under test": exe,
            "a clean build in a": build(source, work, "a", toolchain, build_type),
            "a clean build in a folder with another name": build(source, work, "another-folder", toolchain,
                                                                   build_type)}
    images = {}
    for label, path in exes.items():
        with open(path, "rb") as f:
            images[label] = f.read()
    first_label, first = next(iter(images.items()))
    failed = False
    for label, image in images.items():
        if image != first:
            differing = [i for i in range(min(len(image), len(first))) if image[i] != first[i]]
            print("FAIL %s differs from %s: %d against %d bytes, %d bytes differ from offset 0x%X" % (
                label, first_label, len(image), len(first), len(differing), differing[0] if differing else 0))
            failed = True
    if failed:
        return 1
    print("ok: %d builds give the same stewmgr.exe (%d bytes)" % (len(images), len(first)))
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
