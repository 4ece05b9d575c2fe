"""A C++ header of constants that a Python module writes for the build
(stewtools.demo_header, and the tests' stewtest.expected_header): one
form for both, written only once the whole text is plain ASCII."""


def text(made_by, source, guard, namespace, constants):
    """The header's text: a line saying who made it from what, the include
    guard, and the constants (each a declaration ending in a newline) in
    the namespace."""
    return (
        "// Made by %s from %s: edit that file.\n"
        "#ifndef %s\n#define %s\n\nnamespace %s {\n\n"
        "%s\n} // namespace %s\n\n#endif\n" % (made_by, source, guard, guard, namespace, "".join(constants), namespace)
    )


def write(path, header):
    """Writes header to path; one that is not ASCII fails before anything
    is written."""
    data = header.encode("ascii")
    with open(path, "wb") as f:
        f.write(data)
