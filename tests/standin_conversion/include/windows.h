// The stand-in ANSI conversion, as frontend/narrow_arguments.cpp sees it:
// the two functions of the Windows API it calls and the constants it
// passes, with the names and values Windows gives them.  Off Windows this
// header takes the place of the platform's <windows.h> for that one file;
// the functions are defined in standin_conversion.cpp, and setting the
// code page and reading back the calls is in standin_conversion.h.
//
// A wchar_t holds one UTF-16 unit, as on Windows (it is wider here).
#ifndef STEWMGR_STANDIN_CONVERSION_WINDOWS_H
#define STEWMGR_STANDIN_CONVERSION_WINDOWS_H

using UINT = unsigned int;
using DWORD = unsigned long;
using BOOL = int;

const UINT CP_UTF8 = 65001;
const DWORD WC_NO_BEST_FIT_CHARS = 0x00000400;

extern "C" {
UINT GetACP();
int WideCharToMultiByte(UINT codePage, DWORD flags, const wchar_t *wide, int wideUnits, char *narrow, int narrowBytes,
                        const char *defaultChar, BOOL *usedDefaultChar);
}

#endif
