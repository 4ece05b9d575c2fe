"""What writes the bytes of the exe and the zip, each found where the
release's build finds it, and the Debian package that holds it: the
exe's bytes follow these, so a rebuild with other versions of them gives
other bytes from the same sources.

The compiler and the resource compiler are the ones the build's CMake
found (CMakeFiles/<version>/CMake{CXX,RC}Compiler.cmake), a bare name
looked up in the build's PATH as make does; the compiler proper, the
assembler, the linker and the runtimes it links are those the compiler
itself names (-print-prog-name, -print-file-name); the resource
compiler's preprocessor is the gcc of windres's own prefix, in PATH, as
windres runs it."""
import glob
import os
import re
import shutil
import subprocess
import sys

from stewtools import debian

NOT_DEBIAN = "not from a Debian package"
SECONDS = 60


class ToolchainError(Exception):
    """A tool of the build that cannot be found or asked, in one line."""


def cmake_compiler(build, language):
    """CMAKE_<language>_COMPILER as the build's CMake found it."""
    for path in sorted(glob.glob(os.path.join(build, "CMakeFiles", "*", "CMake%sCompiler.cmake" % language))):
        with open(path) as f:
            found = re.search(r'^set\(CMAKE_%s_COMPILER "([^"]+)"\)$' % language, f.read(), re.M)
        if found:
            return found.group(1)
    raise ToolchainError("%s names no %s compiler (CMakeFiles/*/CMake%sCompiler.cmake)" % (build, language, language))


def in_path(program, env):
    """program's path as a build in env runs it: a bare name looked up in
    env's PATH."""
    if os.sep in program:
        return program
    found = shutil.which(program, path=os.fsdecode(env.get(b"PATH", b"")))
    if found is None:
        raise ToolchainError("%s is not in the build's PATH" % program)
    return found


def ask(program, option, env):
    """The first line of program's answer to option."""
    try:
        done = subprocess.run(
            [program, option], capture_output=True, stdin=subprocess.DEVNULL, env=env, timeout=SECONDS, check=False
        )
    except OSError as wrong:
        raise ToolchainError("%s %s: %s" % (program, option, wrong.strerror or wrong)) from None
    first = done.stdout.decode("utf-8", "replace").strip().splitlines()[:1]
    if done.returncode != 0 or not first:
        raise ToolchainError("%s %s failed (exit %d): the release records it" % (program, option, done.returncode))
    return re.sub(r",? using:$", "", first[0])  # osslsigncode's "osslsigncode 2.9, using:"


def found_by(compiler, option, what, env):
    path = ask(compiler, "%s=%s" % (option, what), env)
    if not os.path.isabs(path):  # the compiler's way of saying it has none
        raise ToolchainError("%s does not find its %s (%s gives %r)" % (compiler, what, option, path))
    return path


def tools(build, env, signer=None):
    """[(role, path, whether its --version names it)] of what wrote the
    exe built in build with env (and signer, the program that signs it),
    and the zip."""
    cxx = in_path(cmake_compiler(build, "CXX"), env)
    rc = in_path(cmake_compiler(build, "RC"), env)
    prefix = os.path.basename(rc)[: os.path.basename(rc).rfind("-") + 1]
    found = [
        ("compiler", cxx, True),
        ("C++ compiler proper", found_by(cxx, "-print-prog-name", "cc1plus", env), False),
        ("assembler", found_by(cxx, "-print-prog-name", "as", env), True),
        ("linker", found_by(cxx, "-print-prog-name", "ld", env), True),
        ("resource compiler", rc, True),
        ("resource preprocessor", in_path(prefix + "gcc", env), True),
        ("C runtime", found_by(cxx, "-print-file-name", "libmsvcrt.a", env), False),
        ("C++ runtime", found_by(cxx, "-print-file-name", "libstdc++.a", env), False),
        ("GCC runtime", found_by(cxx, "-print-file-name", "libgcc.a", env), False),
    ]
    if signer is not None:
        found.append(("signer", in_path(signer, env), True))
    found.append(("zip writer", sys.executable, True))
    return found


def record(build, env, signer=None, others=()):
    """[(role, text)]: each tool that wrote the exe and the zip, its own
    --version's first line where it has one, and its Debian package (or
    NOT_DEBIAN); and {path: package or None} of others, looked up with
    them."""
    found = tools(build, env, signer)
    held = debian.packages([path for _, path, _ in found] + list(others), env)
    lines = []
    for role, path, versioned in found:
        package = "Debian's %s" % held[path] if held[path] else "%s, %s" % (path, NOT_DEBIAN)
        lines.append((role, "%s (%s)" % (ask(path, "--version", env), package) if versioned else package))
    return lines, {path: held[path] for path in others}
