"""stewtest.expected, the one reader of tests/expected_output.txt: what a
well-formed file gives, byte for byte, and every line it must refuse (a
line it let through would reach both the Python and the C++ tests), and
the tools' service names agreeing with its own."""
import os
import tempfile
import unittest

from stewtest import expected
from stewtools import names as tool_names

GOOD = """# a comment

=: one_name
Velorin  Name $
== two_lines
  first line, its blanks kept  $
$
last$
"""

# (what, the file, the names and texts it gives)
FORMS = [
    ("a hash inside a text is text", "== t\nsee # here$\n", {}, {"t": "see # here\n"}),
    ("comments and blank lines around a text", "# c\n\n== t\na$\n# c\n\n", {}, {"t": "a\n"}),
]

# (what is wrong, the file, the line it names)
REFUSED = [
    ("a text line without its $", "== text\nno dollar\n", 2),
    ("a $ that is not the line's end", "== text\ncut $ here\n", 2),
    ("a double quote", '== text\nsay "this"$\n', 2),
    ("a backslash", "== text\nC:\\path$\n", 2),
    ("a line before any heading", "stray$\n", 1),
    ("a heading in capitals", "== Text\nline$\n", 1),
    ("a heading right after a name's heading", "=: name\n== text\nline$\n", 2),
]


class Reader(unittest.TestCase):
    def load(self, text):
        with tempfile.NamedTemporaryFile("w", suffix=".txt", encoding="utf-8", delete=False) as f:
            f.write(text)
        self.addCleanup(os.remove, f.name)
        return expected._load(f.name), f.name

    def test_names_and_texts_as_written(self):
        (names, texts), _ = self.load(GOOD)
        self.assertEqual(names, {"one_name": "Velorin  Name "})
        self.assertEqual(texts, {"two_lines": "  first line, its blanks kept  \n\nlast\n"})

    def test_what_each_form_gives(self):
        for what, text, names, texts in FORMS:
            with self.subTest(what):
                self.assertEqual(self.load(text)[0], (names, texts))

    def test_each_bad_line_is_refused_by_its_number(self):
        for what, text, number in REFUSED:
            with self.subTest(what), self.assertRaisesRegex(ValueError, r"\.txt:%d: " % number):
                self.load(text)

    def test_a_name_without_its_line(self):
        with self.assertRaisesRegex(ValueError, "the last name has no line"):
            self.load("=: name\n")
        with self.assertRaisesRegex(ValueError, "the last name has no line"):
            self.load("== t\na$\n=: svc\n")


class ServiceNames(unittest.TestCase):
    def test_the_tools_register_the_services_the_tests_expect(self):
        # The tools' names (stewtools.names) are their own, since a tool
        # never reads the tests; the tests' stay the golden file's.  Here
        # the two meet.
        self.assertEqual(tool_names.SERVICES, (expected.GUIDE, expected.TAVREL))
        self.assertEqual((tool_names.GUIDE, tool_names.TAVREL), (expected.GUIDE, expected.TAVREL))


if __name__ == "__main__":
    unittest.main()
