// Prints the ANSI code page that Windows gave it.  Built with the manifest
// of stewmgr_utf8.exe, it shows the CodePageUtf8 case that Windows applies
// that manifest's code page.
#include <windows.h>

#include <cstdio>

int main() {
    std::printf("%u\n", GetACP());
    return 0;
}
