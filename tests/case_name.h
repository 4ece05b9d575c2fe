// The name GoogleTest shows for a case of a parameterised table: the
// case's label, with every character that is not a letter or digit made
// '_'.  The case type needs a `label`.
#ifndef STEWMGR_CASE_NAME_H
#define STEWMGR_CASE_NAME_H

#include <gtest/gtest.h>

#include <cctype>
#include <string>

template <typename Case> std::string CaseName(const testing::TestParamInfo<Case> &info) {
    std::string name;
    for (const char *p = info.param.label; *p; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return name;
}

#endif
