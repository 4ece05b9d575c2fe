// Setting up and inspecting the stand-in ANSI conversion
// (include/windows.h).
//
// It converts as Windows documents it for three code pages, as far as the
// tests need them:
//   1252   one byte a character: ASCII and U+00A0 to U+00FF as they are;
//          with best fit, U+2212 (minus sign) as '-' and the fullwidth
//          forms U+FF01 to U+FF5E as their ASCII letters; anything else
//          as the default character '?'
//   932    ASCII in one byte, the hiragana U+3041 to U+3093 in two
//          (0x82 0x9F to 0x82 0xF1), anything else as '?'
//   65001  UTF-8, a lone surrogate as U+FFFD; the flags must be 0 and no
//          default character may be asked for, or the call fails
// Under any other code page, with a flag it does not know, or when the
// text does not fit, a call fails (returns 0).  It writes whole
// characters only, and never past the room it is given.
#ifndef STEWMGR_STANDIN_CONVERSION_H
#define STEWMGR_STANDIN_CONVERSION_H

#include <string>
#include <vector>

// The ANSI code page back to 1252, and the log emptied.
void StandinConversionReset();

// The ANSI code page that GetACP reports.
void StandinSetCodePage(unsigned codePage);

// Every conversion so far, one line each: the code page and flags it was
// asked for, and what it returned, e.g.
//   WideCharToMultiByte(1252, 0x400) = 6
const std::vector<std::string> &StandinConversions();

#endif
