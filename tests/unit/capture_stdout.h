// Runs a piece of code with standard output sent to a temporary file and
// returns the bytes it wrote there.
#ifndef STEWMGR_CAPTURE_STDOUT_H
#define STEWMGR_CAPTURE_STDOUT_H

#include <functional>
#include <string>

std::string CaptureStdout(const std::function<void()> &code);

#endif
