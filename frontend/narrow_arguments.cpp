#include "narrow_arguments.h"

#include <windows.h>

namespace {

// A command line holds at most 32,767 UTF-16 units; no code page needs
// more than four bytes for one, and every argument takes at least one
// unit of the line (its separator).
const int kMaxLineUnits = 32768;
char text[4 * kMaxLineUnits + kMaxLineUnits];
char *vector[kMaxLineUnits + 1];

} // namespace

char **NarrowArguments(int argc, wchar_t **wideArgv) {
    UINT codePage = GetACP();
    // Code pages that cannot do without best fit reject the flag.
    DWORD flags = (codePage == CP_UTF8 || codePage == CP_UTF7) ? 0 : WC_NO_BEST_FIT_CHARS;
    int used = 0;
    int count = 0;
    for (; count < argc && count < kMaxLineUnits; ++count) {
        int room = static_cast<int>(sizeof text) - used;
        int written = WideCharToMultiByte(codePage, flags, wideArgv[count], -1, text + used, room, nullptr, nullptr);
        if (written <= 0) {
            if (room <= 0) break;
            written = 1; // not convertible: an empty argument, which matches no word
            text[used] = '\0';
        }
        vector[count] = text + used;
        used += written;
    }
    vector[count] = nullptr;
    return vector;
}
