#!/usr/bin/env python3
"""The golden file's reader (stewtest.expected) on small golden files of
its own: what it reads from each form, and each form it refuses, since a
line it let through could reach the C++ and the Python tests two ways.
Put tests/lib on PYTHONPATH (CTest does)."""
import os
import tempfile
import unittest

from stewtest import expected


def load(text):
    """(names, texts) that the reader makes of a golden file holding text."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "golden.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return expected._load(path)


class Reader(unittest.TestCase):
    def test_what_each_form_gives(self):
        # golden file, names, texts
        rows = [
            ("a name", "=: svc\nVelorin Tavrel $\n", {"svc": "Velorin Tavrel "}, {}),
            ("a text keeps its blanks", "== t\n  two  $\none $\n", {}, {"t": "  two  \none \n"}),
            ("a hash inside a text is text", "== t\nsee # here$\n", {}, {"t": "see # here\n"}),
            ("comments and blank lines", "# c\n\n== t\na$\n# c\n\n", {}, {"t": "a\n"}),
        ]
        for label, text, names, texts in rows:
            with self.subTest(label):
                self.assertEqual((names, texts), load(text))

    def test_each_form_it_cannot_read_one_way_is_refused(self):
        # golden file, where the reader says the fault is
        rows = [
            ("a line without its $", "== t\nTrying to stop \n", ":2:"),
            ("a quote, which a C literal would end at", '== t\nsay "hi"$\n', ":2:"),
            ("a backslash, which a C literal would read as an escape", "== t\na\\nb$\n", ":2:"),
            ("a line before any heading", "stray$\n", ":1:"),
            ("a name without its line", "== t\na$\n=: svc\n", "the last name has no line"),
        ]
        for label, text, where in rows:
            with self.subTest(label):
                with self.assertRaises(ValueError) as refused:
                    load(text)
                self.assertIn(where, str(refused.exception))


if __name__ == "__main__":
    unittest.main()
