#include "capture_stdout.h"

#include <cstdio>
#include <stdexcept>
#include <unistd.h>

namespace {

// Puts the saved descriptor back as standard output and closes it; 0 if
// either step failed.
int RestoreStdout(int saved) {
    int restored = dup2(saved, STDOUT_FILENO) >= 0;
    int closed = close(saved) == 0;
    return restored && closed;
}

std::string ReadAll(FILE *file) {
    std::string text;
    if (std::fseek(file, 0, SEEK_SET) != 0) throw std::runtime_error("rewinding the captured output failed");
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    if (std::ferror(file) != 0) throw std::runtime_error("reading the captured output failed");
    return text;
}

} // namespace

// Every failure throws, with standard output given back and the temporary
// file closed first, so that a failed capture never leaves the test's own
// output redirected.
std::string CaptureStdout(const std::function<void()> &code) {
    if (std::fflush(stdout) != 0) throw std::runtime_error("fflush(stdout) failed");
    FILE *file = std::tmpfile();
    if (file == nullptr) throw std::runtime_error("tmpfile failed");
    int saved = dup(STDOUT_FILENO);
    if (saved < 0) {
        (void)std::fclose(file);
        throw std::runtime_error("dup(stdout) failed");
    }
    if (dup2(fileno(file), STDOUT_FILENO) < 0) {
        (void)close(saved);
        (void)std::fclose(file);
        throw std::runtime_error("dup2 onto stdout failed");
    }
    try {
        code();
    } catch (...) {
        (void)std::fflush(stdout);
        (void)RestoreStdout(saved);
        (void)std::fclose(file);
        throw;
    }
    int flushed = std::fflush(stdout) == 0;
    int restored = RestoreStdout(saved);
    if (!flushed || !restored) {
        (void)std::fclose(file);
        throw std::runtime_error(flushed ? "giving stdout back failed" : "fflush(stdout) failed");
    }
    std::string text;
    try {
        text = ReadAll(file);
    } catch (...) {
        (void)std::fclose(file);
        throw;
    }
    if (std::fclose(file) != 0) throw std::runtime_error("closing the captured output failed");
    return text;
}
