// The Windows entry point's conversion of its arguments, against the
// stand-in conversion: which texts it converts, under which flags, and
// that the longest command line fits.  Under the asan preset a write past
// its storage fails here.
#include "narrow_arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "standin_conversion/standin_conversion.h"

namespace {

// The flag that turns best fit off, as Windows numbers it.
const char kNoBestFit[] = "0x400";

std::string Conversion(unsigned codePage, const char *flags, int result) {
    return "WideCharToMultiByte(" + std::to_string(codePage) + ", " + flags + ") = " + std::to_string(result);
}

struct NarrowCase {
    const char *label;
    unsigned codePage;
    std::vector<std::wstring> wide; // the program's name first
    std::vector<std::string> narrow;
    std::vector<std::string> calls;
};

STEWMGR_CASE_PRINTED_BY_LABEL(NarrowCase)

class Narrowing : public testing::TestWithParam<NarrowCase> {
protected:
    void SetUp() override { StandinConversionReset(); }
    void TearDown() override { StandinConversionReset(); }
};

// Converts the program's name and the first argument (the word) only.
TEST_P(Narrowing, NameAndWordOnly) {
    const NarrowCase &c = GetParam();
    StandinSetCodePage(c.codePage);
    std::vector<std::wstring> storage = c.wide;
    std::vector<wchar_t *> wide;
    for (std::wstring &w : storage) wide.push_back(w.data());
    wide.push_back(nullptr);

    NarrowArgumentVector got = NarrowArguments(static_cast<int>(storage.size()), wide.data());

    ASSERT_EQ(c.narrow.size(), static_cast<size_t>(got.count));
    for (size_t i = 0; i < c.narrow.size(); ++i) EXPECT_EQ(c.narrow[i], got.vector[i]) << "text " << i;
    EXPECT_EQ(nullptr, got.vector[got.count]) << "the vector ends in a null pointer";
    EXPECT_EQ(c.calls, StandinConversions());
}

const std::wstring kHiragana32761(32761, L'\u3042'); // U+3042: three bytes in UTF-8
const std::string kHiragana32761Utf8 = [] {
    std::string bytes;
    for (int i = 0; i < 32761; ++i) bytes += "\xE3\x81\x82";
    return bytes;
}();

// clang-format off
const NarrowCase kNarrowCases[] = {
    {"no program name", 1252, {}, {}, {}},
    {"the program name alone", 1252, {L"stewmgr"}, {"stewmgr"}, {Conversion(1252, kNoBestFit, 8)}},
    {"the word", 1252, {L"stewmgr", L"-stop"}, {"stewmgr", "-stop"},
     {Conversion(1252, kNoBestFit, 8), Conversion(1252, kNoBestFit, 6)}},
    {"two of five converted", 1252, {L"stewmgr", L"-stop", L"-start", L"-u", L"x"}, {"stewmgr", "-stop"},
     {Conversion(1252, kNoBestFit, 8), Conversion(1252, kNoBestFit, 6)}},
    {"two of three converted", 1252, {L"stewmgr", L"-stop", L"-start"}, {"stewmgr", "-stop"},
     {Conversion(1252, kNoBestFit, 8), Conversion(1252, kNoBestFit, 6)}},
    {"minus sign is no hyphen", 1252, {L"s", L"\u2212stop"}, {"s", "?stop"},
     {Conversion(1252, kNoBestFit, 2), Conversion(1252, kNoBestFit, 6)}},
    {"fullwidth letters are no ASCII", 1252, {L"s", L"-\uff53\uff54\uff4f\uff50"}, {"s", "-????"},
     {Conversion(1252, kNoBestFit, 2), Conversion(1252, kNoBestFit, 6)}},
    {"Latin-1 letters keep their byte", 1252, {L"s", L"-st\u00c4rt"}, {"s", "-st\xC4rt"},
     {Conversion(1252, kNoBestFit, 2), Conversion(1252, kNoBestFit, 7)}},
    {"double-byte code page", 932, {L"s", L"-\u3042"}, {"s", "-\x82\xA0"},
     {Conversion(932, kNoBestFit, 2), Conversion(932, kNoBestFit, 4)}},
    // Windows refuses WC_NO_BEST_FIT_CHARS for UTF-8.
    {"UTF-8 without the flag", 65001, {L"stewmgr", L"-stop"}, {"stewmgr", "-stop"},
     {Conversion(65001, "0x0", 8), Conversion(65001, "0x0", 6)}},
    {"UTF-8 minus sign keeps its bytes", 65001, {L"s", L"\u2212stop"}, {"s", "\xE2\x88\x92stop"},
     {Conversion(65001, "0x0", 2), Conversion(65001, "0x0", 8)}},
    {"UTF-8 lone surrogates", 65001, {L"s", std::wstring{static_cast<wchar_t>(0xDCAD), static_cast<wchar_t>(0xDCF5)}},
     {"s", "\xEF\xBF\xBD\xEF\xBF\xBD"}, {Conversion(65001, "0x0", 2), Conversion(65001, "0x0", 7)}},
    // A command line of 32,767 units: three bytes a unit must still leave
    // room for the word.
    {"longest UTF-8 name then the word", 65001, {kHiragana32761, L"-stop"},
     {kHiragana32761Utf8, "-stop"}, {Conversion(65001, "0x0", 98284), Conversion(65001, "0x0", 6)}},
    {"not convertible gives empty texts", 1200, {L"stewmgr", L"-stop"}, {"", ""},
     {Conversion(1200, kNoBestFit, 0), Conversion(1200, kNoBestFit, 0)}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(, Narrowing, testing::ValuesIn(kNarrowCases), CaseName<NarrowCase>);

} // namespace
