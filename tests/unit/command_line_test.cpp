#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture_stdout.h"
#include "case_name.h"
#include "expected_output.h"

namespace {

struct WordCase {
    const char *label;
    std::vector<std::string> arguments; // after the program's name
    ServiceAction expected;
};

STEWMGR_CASE_PRINTED_BY_LABEL(WordCase)

class CommandWords : public testing::TestWithParam<WordCase> {};

// Chooses the action, and prints the usage text exactly when there is none.
TEST_P(CommandWords, ActionOrUsage) {
    const WordCase &c = GetParam();
    std::vector<std::string> storage = c.arguments;
    std::vector<char *> argv;
    std::string program = "stewmgr";
    argv.push_back(program.data());
    for (std::string &a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    ServiceAction action = ActionNone;
    std::string out = CaptureStdout([&] { action = ParseCommandLine(static_cast<int>(argv.size() - 1), argv.data()); });

    EXPECT_EQ(c.expected, action);
    EXPECT_EQ(c.expected == ActionNone ? std::string(expected::usage) : std::string(), out);
}

TEST(Usage, PrintUsageWritesTheSixLinesByteForByte) {
    EXPECT_EQ(std::string(expected::usage), CaptureStdout([] { PrintUsage(); }));
}

const WordCase kWordCases[] = {
    {"no argument", {}, ActionNone},
    {"question mark", {"?"}, ActionNone},
    {"help", {"-help"}, ActionNone},
    {"help capitals", {"-HELP"}, ActionNone},
    {"help mixed", {"-hElP"}, ActionNone},
    {"start", {"-start"}, ActionStart},
    {"start capitals", {"-START"}, ActionStart},
    {"start mixed", {"-StArT"}, ActionStart},
    {"stop", {"-stop"}, ActionStop},
    {"stop capitals", {"-STOP"}, ActionStop},
    {"stop mixed", {"-sTOp"}, ActionStop},
    {"uninstall", {"-u"}, ActionUninstall},
    {"uninstall capital", {"-U"}, ActionUninstall},
    {"empty argument", {""}, ActionNone},
    {"hyphen alone", {"-"}, ActionNone},
    {"prefix of start and stop", {"-st"}, ActionNone},
    {"prefix of start", {"-star"}, ActionNone},
    {"prefix of help", {"-hel"}, ActionNone},
    {"start with more", {"-starts"}, ActionNone},
    {"stop with more", {"-stop1"}, ActionNone},
    {"uninstall with more", {"-uu"}, ActionNone},
    {"question mark with more", {"??"}, ActionNone},
    {"word without hyphen", {"start"}, ActionNone},
    {"slash start", {"/start"}, ActionNone},
    {"slash stop", {"/stop"}, ActionNone},
    {"slash uninstall", {"/u"}, ActionNone},
    {"slash help", {"/help"}, ActionNone},
    {"install is not ours", {"-i"}, ActionNone},
    {"install capital", {"-I"}, ActionNone},
    {"blank before", {" -start"}, ActionNone},
    {"blank after", {"-stop "}, ActionNone},
    {"blank after uninstall", {"-u "}, ActionNone},
    {"stop then more arguments", {"-stop", "-start", "junk"}, ActionStop},
    {"uninstall then more", {"-U", "x"}, ActionUninstall},
    {"help then a word", {"-help", "-start"}, ActionNone},
    {"unknown then a word", {"bogus", "-stop"}, ActionNone},
    // Only A to Z are folded: no locale, no code page, no bit tricks.
    {"latin-1 capital O acute", {"-\xD3TART"}, ActionNone},
    {"high bit set on s", {"-\xF3tart"}, ActionNone},
    {"utf-8 long s", {"-\xC5\xBFtart"}, ActionNone},
    // Latin-1 a grave: folded by 0x20 as if it were a capital, it would
    // wrap round to the NUL that ends the word.
    {"a word then a byte above 0x7F", {"-stop\xE0"}, ActionNone},
    {"carriage return for hyphen", {"\rstart"}, ActionNone},
    {"unit separator for question mark", {"\x1F"}, ActionNone},
    {"percent conversions", {"%s%n%d"}, ActionNone},
};

INSTANTIATE_TEST_SUITE_P(, CommandWords, testing::ValuesIn(kWordCases), CaseName<WordCase>);

} // namespace
