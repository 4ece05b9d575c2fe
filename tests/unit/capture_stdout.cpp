#include "capture_stdout.h"

#include <cstdio>
#include <stdexcept>
#include <unistd.h>

std::string CaptureStdout(const std::function<void()> &code) {
    std::fflush(stdout);
    FILE *file = std::tmpfile();
    if (file == nullptr) throw std::runtime_error("tmpfile failed");
    int saved = dup(STDOUT_FILENO);
    if (saved < 0 || dup2(fileno(file), STDOUT_FILENO) < 0) {
        std::fclose(file);
        throw std::runtime_error("dup2 failed");
    }
    code();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);

    std::string text;
    std::rewind(file);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
    return text;
}
