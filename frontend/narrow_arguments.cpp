#include "narrow_arguments.h"

#include <windows.h>

namespace {

// The program's name and the first argument: all that is read.
const int kArgumentsRead = 2;

// A command line holds at most 32,767 UTF-16 units, the two texts and a
// separator among them.  The ANSI code page needs at most two bytes for a
// unit (three for UTF-8), so both texts and their NULs fit.
const int kMaxLineUnits = 32767;
char text[3 * kMaxLineUnits + kArgumentsRead];
char *vector[kArgumentsRead + 1];

} // namespace

NarrowArgumentVector NarrowArguments(int argc, wchar_t **wide) {
    int count = argc < kArgumentsRead ? argc : kArgumentsRead;
    UINT codePage = GetACP();
    // Windows rejects WC_NO_BEST_FIT_CHARS for the UTF-8 code page (Wine
    // accepts it).  UTF-8 has no best fit to fear: every character has its
    // own bytes.
    DWORD flags = codePage == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    char *next = text;
    for (int i = 0; i < count; ++i) {
        int room = static_cast<int>(text + sizeof text - next);
        int written = WideCharToMultiByte(codePage, flags, wide[i], -1, next, room, nullptr, nullptr);
        if (written == 0) {
            // Not convertible: an empty text, which is no command word.
            *next = '\0';
            written = 1;
        }
        vector[i] = next;
        next += written;
    }
    vector[count] = nullptr;
    return {count, vector};
}
