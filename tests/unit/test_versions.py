"""tools/versions' values in each tool that sources it (tools/lint,
tools/install-deps and, through cmake/versions.cmake, cmake/clang.cmake):
each takes the clang version and the MinGW triple from there and names
what is missing by them and tools/packages; and the lint finds a clang
version spelled anywhere else.  Each runs from a copy of the tree whose
tools/versions says 42 and another triple, with stand-ins for the
programs it looks for, on a PATH of its own."""
import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
COPIED = ["tools/lint", "tools/install-deps", "tools/packages", "cmake/clang.cmake", "cmake/versions.cmake"]
# The version the copy's tools/versions names, and an older one.  The
# tables spell them {v} and {old}, so that no version is spelled here
# (which the lint would report).
V, OLD = "42", "17"
# A triple that only the copy's tools/versions names.
TRIPLE = "z80-acme-os"
VERSION = "clang_version=%s\nmingw_triple=%s\n" % (V, TRIPLE)

# What the readers run besides their stand-ins.
SHELL_TOOLS = ["sh", "dirname", "sed", "awk", "git"]
# The programs tools/lint looks for; each stand-in succeeds.  Its cmake
# fails, so that the lint stops right after its checks of the sources'
# text, with nothing configured.
LINT_TOOLS = [
    "python3",
    "clang-format-{v}",
    "clang-tidy-{v}",
    "run-clang-tidy-{v}",
    "{triple}-g++-posix",
    "shellcheck",
    "pyflakes3",
    "black",
]
NO_CMAKE = "#!/bin/sh\necho cmake stand-in: no build here >&2\nexit 1\n"
# tools/install-deps under a user who is not root, without sudo, on a
# machine where dpkg-query finds no package installed.
NOTHING_INSTALLED = {"dpkg-query": "#!/bin/sh\nexit 1\n", "id": "#!/bin/sh\necho 1000\n"}

# (what, the reader, tools/versions, stand-ins changed (None: absent), the
# exit status, what its stderr says)
READERS = [
    (
        "lint: the version's formatter and clang-tidy missing",
        "lint",
        VERSION,
        {"clang-format-{v}": None, "clang-tidy-{v}": None},
        2,
        [
            "lint: missing: clang-format-{v} (Debian's clang-format-{v}) clang-tidy-{v} (Debian's clang-tidy-{v}); "
            "tools/install-deps installs them\n"
        ],
    ),
    (
        "lint: the version's clang-tidy runner missing",
        "lint",
        VERSION,
        {"run-clang-tidy-{v}": None},
        2,
        ["lint: missing: run-clang-tidy-{v} (Debian's clang-tidy-{v}); tools/install-deps installs them\n"],
    ),
    (
        "lint: the triple's cross compiler and shellcheck missing",
        "lint",
        VERSION,
        {"{triple}-g++-posix": None, "shellcheck": None},
        2,
        [
            "lint: missing: {triple}-g++-posix (Debian's g++-mingw-w64-x86-64-posix) shellcheck (Debian's "
            "shellcheck); tools/install-deps installs them\n"
        ],
    ),
    (
        "lint: a python3 without yaml",
        "lint",
        VERSION,
        {"python3": "#!/bin/sh\nexit 1\n"},
        2,
        ["lint: missing: python3's yaml module (Debian's python3-yaml); tools/install-deps installs them\n"],
    ),
    (
        "install-deps: the version's packages",
        "install-deps",
        VERSION,
        NOTHING_INSTALLED,
        1,
        [" clang-{v} libclang-rt-{v}-dev ", " clang-format-{v} clang-tidy-{v} ", " (or: apt-get install "],
    ),
    (
        "install-deps run: no clang package",
        "install-deps run",
        VERSION,
        NOTHING_INSTALLED,
        1,
        [
            "install-deps: missing: cmake make python3 g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine "
            "wine64\n"
        ],
    ),
    (
        "clang.cmake: the version's compiler missing",
        "clang.cmake",
        VERSION,
        {},
        1,
        ["clang++-{v} not found: tools/install-deps installs it and libFuzzer (tools/packages names their packages)"],
    ),
    ("clang.cmake: the version's compiler there", "clang.cmake", VERSION, {"clang++-{v}": "#!/bin/sh\n"}, 0, []),
]

# A version spelled outside tools/versions, which the lint reports: (what,
# the file, its text, whether the lint finds it).
SPELLED = [
    ("a package in a script", "tools/get", "apt-get install clang-tidy-{v}\n", 1),
    ("a compiler in a CMake file", "cmake/x.cmake", "find_program(X clang++-{v})\n", 1),
    ("the runtime's package in a document", "BUILDING.md", "install libclang-rt-{v}-dev\n", 1),
    ("the formatter by an older version", "HACKING.md", "run clang-format-{old} first\n", 1),
    ("the changelog's history", "CHANGELOG.md", "- clang-format-{old} replaced\n", 0),
    ("names without a version", "README.md", "clang, clang++, clang-format and clang-tidy\n", 0),
]
FINDING = "lint: a clang version spelled outside tools/versions found the above\n"


def spelled(text, **more):
    """A table's text with the versions in it."""
    return text.format(v=V, old=OLD, triple=TRIPLE, **more)


class Readers(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.top)
        self.tree = os.path.join(self.top, "tree")
        for path in COPIED:
            os.makedirs(os.path.join(self.tree, os.path.dirname(path)), exist_ok=True)
            shutil.copy2(os.path.join(ROOT, path), os.path.join(self.tree, path))
        self.bare = os.path.join(self.top, "bin")
        os.makedirs(self.bare)
        for tool in SHELL_TOOLS:
            found = shutil.which(tool)
            if found is None:
                self.fail("%s is not on PATH: the readers run with it" % tool)
            os.symlink(found, os.path.join(self.bare, tool))
        self.cmake = shutil.which("cmake")
        if self.cmake is None:
            self.fail("cmake is not on PATH: cmake/clang.cmake runs under it")

    def stand_ins(self, changed):
        """A folder of the lint's stand-ins, and the cmake that stops it,
        with changed applied."""
        folder = tempfile.mkdtemp(dir=self.top)
        texts = dict({spelled(tool): "#!/bin/sh\n" for tool in LINT_TOOLS}, cmake=NO_CMAKE)
        texts.update({spelled(name): text for name, text in changed.items()})
        for name, text in texts.items():
            if text is not None:
                with open(os.path.join(folder, name), "w") as f:
                    f.write(text)
                os.chmod(os.path.join(folder, name), 0o755)
        return folder

    def run_reader(self, reader, versions, changed):
        with open(os.path.join(self.tree, "tools", "versions"), "w") as f:
            f.write(versions)
        env = {"PATH": self.stand_ins(changed) + os.pathsep + self.bare, "HOME": self.top}
        name, *args = reader.split()
        if name == "clang.cmake":
            command = [self.cmake, "-P", os.path.join(self.tree, "cmake", "clang.cmake")]
        else:
            command = [os.path.join(self.tree, "tools", name), *args]
        return subprocess.run(
            command,
            env=env,
            cwd=self.tree,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=120,
            check=False,
        )

    def test_each_reader_by_the_version_there(self):
        for what, reader, versions, changed, status, said in READERS:
            with self.subTest(what):
                done = self.run_reader(reader, versions, changed)
                self.assertEqual(done.returncode, status, done.stderr)
                # CMake wraps its messages' lines.
                stderr = " ".join(done.stderr.split()) if reader == "clang.cmake" else done.stderr
                for text in said:
                    self.assertIn(spelled(text), stderr)

    def test_a_version_spelled_elsewhere(self):
        git = ["git", "-C", self.tree]
        subprocess.run([*git, "init", "-q"], check=True, capture_output=True)
        with open(os.path.join(self.tree, "main.cpp"), "w") as f:
            f.write("int main() { return 0; }\n")  # the formatter needs a file to look at
        for what, path, text, found in SPELLED:
            text = spelled(text)
            with self.subTest(what):
                os.makedirs(os.path.dirname(os.path.join(self.tree, path)), exist_ok=True)
                with open(os.path.join(self.tree, path), "w") as f:
                    f.write(text)
                subprocess.run([*git, "add", "-A"], check=True, capture_output=True)
                try:
                    done = self.run_reader("lint", VERSION, {})
                    # It goes on to configure, which the stand-in cmake refuses.
                    self.assertEqual(done.returncode, 2, done.stderr)
                    self.assertIn("lint: failed: cmake --preset native", done.stderr)
                    self.assertEqual(FINDING in done.stderr, bool(found), done.stdout + done.stderr)
                    if found:
                        self.assertIn("%s:1:%s" % (path, text), done.stdout)
                finally:
                    subprocess.run([*git, "rm", "-q", "-f", path], check=True, capture_output=True)


if __name__ == "__main__":
    unittest.main()
