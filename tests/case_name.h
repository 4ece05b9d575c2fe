// The name GoogleTest shows for a case of a parameterised table: the
// case's label, with every character that is not a letter or digit made
// '_'.  The case type needs a `label`.
#ifndef STEWMGR_CASE_NAME_H
#define STEWMGR_CASE_NAME_H

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

template <typename Case> std::string CaseName(const testing::TestParamInfo<Case> &info) {
    std::string name;
    for (const char *p = info.param.label; *p; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return name;
}

// And how GoogleTest shows such a case in a message: by its label.  Say
// STEWMGR_CASE_PRINTED_BY_LABEL(Case) where the case type is declared (the
// printer must stand in the type's own namespace for GoogleTest to find
// it, and a template there would be ambiguous with GoogleTest's own).
#define STEWMGR_CASE_PRINTED_BY_LABEL(Case)                                                                            \
    [[maybe_unused]] void PrintTo(const Case &c, std::ostream *os) {                                                   \
        *os << c.label;                                                                                                \
    }

#endif
