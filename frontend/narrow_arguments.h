// Windows: the 8-bit argument vector, made from the wide one without
// "best fit" mapping.
#ifndef STEWMGR_NARROW_ARGUMENTS_H
#define STEWMGR_NARROW_ARGUMENTS_H

// The arguments as the command line's reader takes them: count texts,
// then a null pointer.
struct NarrowArgumentVector {
    int count;
    char **vector;
};

// The runtime's own 8-bit argv maps characters that the ANSI code page
// lacks to look-alikes ("−stop" with U+2212, or fullwidth "ｓｔｏｐ",
// arrive as "-stop"), so a word the user never typed would be acted on.
// Here such characters become the code page's default character instead.
//
// Only what the command line's reader looks at is converted: the program's
// name and the first argument, so the count is argc, or 2 when there are
// more arguments.  The texts live in static storage: each call replaces
// the last one's.
NarrowArgumentVector NarrowArguments(int argc, wchar_t **wide);

#endif
