#include "standin_conversion.h"

#include <windows.h>

#include <cstdio>

namespace {

const UINT kWestern = 1252;
const UINT kJapanese = 932;
const DWORD kReplacement = 0xFFFD;

UINT codePage = kWestern;
std::vector<std::string> conversions;

bool IsSurrogate(DWORD unit) {
    return unit >= 0xD800 && unit <= 0xDFFF;
}

void AppendUtf8(DWORD c, std::string *out) {
    if (c < 0x80) {
        *out += static_cast<char>(c);
    } else if (c < 0x800) {
        *out += static_cast<char>(0xC0 | (c >> 6));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out += static_cast<char>(0xE0 | (c >> 12));
        *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (c >> 18));
        *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string Byte(DWORD value) {
    std::string byte;
    byte += static_cast<char>(value);
    return byte;
}

// A wchar_t as the UTF-16 unit it holds.
DWORD UnitAt(const wchar_t *wide, int i) {
    return static_cast<DWORD>(static_cast<unsigned int>(wide[i]));
}

// The bytes of one unit in 1252 or 932.
std::string AnsiBytes(DWORD unit, bool bestFit) {
    if (unit < 0x80) return Byte(unit);
    if (codePage == kWestern) {
        if (unit >= 0xA0 && unit <= 0xFF) return Byte(unit);
        if (bestFit && unit == 0x2212) return "-";
        if (bestFit && unit >= 0xFF01 && unit <= 0xFF5E) return Byte(unit - 0xFEE0);
    } else if (unit >= 0x3041 && unit <= 0x3093) {
        return {static_cast<char>(0x82), static_cast<char>(0x9F + (unit - 0x3041))};
    }
    return "?";
}

// The characters of the units, one text each, or false when the call
// would fail for its code page or flags.
bool Encode(const wchar_t *wide, int units, DWORD flags, bool defaultAsked, std::vector<std::string> *characters) {
    if (codePage == CP_UTF8) {
        if (flags != 0 || defaultAsked) return false;
    } else if ((codePage != kWestern && codePage != kJapanese) || (flags & ~WC_NO_BEST_FIT_CHARS) != 0) {
        return false;
    }
    for (int i = 0; i < units; ++i) {
        DWORD unit = UnitAt(wide, i);
        if (unit > 0xFFFF) return false; // not a UTF-16 unit
        std::string bytes;
        if (codePage != CP_UTF8) {
            bytes = AnsiBytes(unit, (flags & WC_NO_BEST_FIT_CHARS) == 0);
        } else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units && UnitAt(wide, i + 1) >= 0xDC00 &&
                   UnitAt(wide, i + 1) <= 0xDFFF) {
            AppendUtf8(0x10000 + ((unit - 0xD800) << 10) + (UnitAt(wide, i + 1) - 0xDC00), &bytes);
            ++i;
        } else {
            AppendUtf8(IsSurrogate(unit) ? kReplacement : unit, &bytes);
        }
        characters->push_back(bytes);
    }
    return true;
}

int Convert(DWORD flags, const wchar_t *wide, int wideUnits, char *narrow, int narrowBytes, bool defaultAsked) {
    if (wide == nullptr || narrowBytes < 0) return 0;
    int units = wideUnits;
    if (wideUnits == -1) {
        units = 0;
        while (wide[units] != L'\0') ++units;
        ++units; // and the NUL
    }
    std::vector<std::string> characters;
    if (!Encode(wide, units, flags, defaultAsked, &characters)) return 0;
    int written = 0;
    for (const std::string &bytes : characters) {
        auto size = static_cast<int>(bytes.size());
        if (narrowBytes != 0) {
            if (written + size > narrowBytes) return 0; // does not fit
            bytes.copy(narrow + written, bytes.size());
        }
        written += size;
    }
    return written;
}

} // namespace

void StandinConversionReset() {
    codePage = kWestern;
    conversions.clear();
}

void StandinSetCodePage(unsigned page) {
    codePage = page;
}

const std::vector<std::string> &StandinConversions() {
    return conversions;
}

extern "C" {

UINT GetACP() {
    return codePage;
}

int WideCharToMultiByte(UINT page, DWORD flags, const wchar_t *wide, int wideUnits, char *narrow, int narrowBytes,
                        const char *defaultChar,
                        BOOL *usedDefaultChar) { // NOLINT(readability-non-const-parameter): Windows' signature
    int result = page == codePage ? Convert(flags, wide, wideUnits, narrow, narrowBytes,
                                            defaultChar != nullptr || usedDefaultChar != nullptr)
                                  : 0; // only the ANSI code page is modelled
    char line[80];
    int n = std::snprintf(line, sizeof line, "WideCharToMultiByte(%u, 0x%lX) = %d", page, flags, result);
    conversions.emplace_back(line, n > 0 ? static_cast<size_t>(n) : 0U);
    return result;
}

} // extern "C"
