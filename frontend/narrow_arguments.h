// Windows: the 8-bit argument vector, made from the wide one without
// "best fit" mapping.
#ifndef STEWMGR_NARROW_ARGUMENTS_H
#define STEWMGR_NARROW_ARGUMENTS_H

// The runtime's own 8-bit argv maps characters that the ANSI code page
// lacks to look-alikes ("−stop" with U+2212, or fullwidth "ｓｔｏｐ",
// arrive as "-stop"), so a word the user never typed would be acted on.
// Here such characters become the code page's default character instead.
//
// Only what the command line's reader looks at is converted: the program's
// name and the first argument.  Returns that count (argc, or 2 when there
// are more arguments) and sets *narrow to a vector of as many texts,
// followed by a null pointer.  The texts live in static storage.
int NarrowArguments(int argc, wchar_t **wide, char ***narrow);

#endif
