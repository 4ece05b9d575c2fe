// Windows: the 8-bit argument vector, made from the wide one without
// "best fit" mapping.
#ifndef STEWMGR_NARROW_ARGUMENTS_H
#define STEWMGR_NARROW_ARGUMENTS_H

// The runtime's own 8-bit argv maps characters that the ANSI code page
// lacks to look-alikes ("−stop" with U+2212, or fullwidth "ｓｔｏｐ",
// arrive as "-stop"), so a word the user never typed would be acted on.
// Here such characters become the code page's default character instead.
// The texts live in static storage; the vector ends with a null pointer.
char **NarrowArguments(int argc, wchar_t **wideArgv);

#endif
