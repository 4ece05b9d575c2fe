// What a whole run of each action prints, put together from the texts of
// the golden file (expected_output.h).
#ifndef STEWMGR_EXPECTED_RUNS_H
#define STEWMGR_EXPECTED_RUNS_H

#include <string>

#include "expected_output.h"

namespace expected {

inline std::string StartOutput(int started) {
    return std::string(start_guide_trying) + (started ? start_guide_ok : start_guide_failed);
}

// Tavrel first, then the guide.
inline std::string StopOutput(int tavrelStopped, int guideStopped) {
    return std::string(stop_tavrel_trying) + (tavrelStopped ? stop_tavrel_ok : stop_tavrel_failed) + stop_guide_trying +
           (guideStopped ? stop_guide_ok : stop_guide_failed);
}

// The first stop is announced only; the uninstall reports the deletion.
inline std::string UninstallOutput(int removed) {
    return std::string(stop_guide_trying) + (removed ? uninstall_guide_ok : uninstall_guide_failed);
}

} // namespace expected

#endif
