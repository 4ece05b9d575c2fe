// libFuzzer target for command recognition.
//
// The input is the arguments after the program's name, each ended by a NUL
// byte; the last one may go without its NUL.  So every argument vector has
// an input: no bytes give no argument at all, a lone NUL one empty
// argument, and any byte (0x80 to 0xFF too) can stand in an argument of any
// length.  Every input must give one of
// the four actions, print the usage text exactly when it gives ActionNone,
// and agree with the plain comparison below.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "command_line.h"
#include "expected_output.h"

namespace {

// Lower-cases A to Z and nothing else, then compares whole texts.
bool ReferenceEqual(const std::string &argument, const char *word) {
    std::string folded = argument;
    for (char &c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return folded == word;
}

ServiceAction ReferenceAction(const std::vector<std::string> &arguments) {
    if (arguments.empty()) return ActionNone;
    const std::string &first = arguments[0];
    if (ReferenceEqual(first, "-start")) return ActionStart;
    if (ReferenceEqual(first, "-stop")) return ActionStop;
    if (ReferenceEqual(first, "-u")) return ActionUninstall;
    return ActionNone;
}

// Standard output goes to one temporary file, emptied before every input.
FILE *captured;

std::string TakeCapturedOutput() {
    fflush(stdout);
    std::string text;
    rewind(captured);
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, captured)) > 0) text.append(buffer, n);
    return text;
}

void EmptyCapturedOutput() {
    fflush(stdout);
    if (ftruncate(fileno(captured), 0) != 0) abort();
    rewind(captured);
}

void Fail(const char *what, ServiceAction got, ServiceAction wanted) {
    std::fprintf(stderr, "command_line_fuzzer: %s (got %d, expected %d)\n", what, got, wanted);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    captured = tmpfile();
    // Both descriptors share one offset, so rewinding one rewinds the other.
    if (captured == nullptr || dup2(fileno(captured), STDOUT_FILENO) < 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> arguments;
    const char *text = reinterpret_cast<const char *>(data);
    for (size_t start = 0; start < size;) {
        size_t end = start;
        while (end < size && text[end] != '\0') ++end;
        arguments.emplace_back(text + start, end - start);
        start = end + 1;
    }

    std::string program = "stewmgr";
    std::vector<char *> argv;
    argv.push_back(&program[0]);
    for (std::string &a : arguments) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    EmptyCapturedOutput();
    ServiceAction action = ParseCommandLine(static_cast<int>(argv.size() - 1), argv.data());
    std::string out = TakeCapturedOutput();

    ServiceAction reference = ReferenceAction(arguments);
    if (action != ActionNone && action != ActionStop && action != ActionStart && action != ActionUninstall) {
        Fail("not one of the four actions", action, reference);
    }
    if (action != reference) Fail("action differs from the reference comparison", action, reference);
    if (action == ActionNone && out != expected::usage)
        Fail("ActionNone without the exact usage text", action, reference);
    if (action != ActionNone && !out.empty()) Fail("an action printed something", action, reference);
    return 0;
}
