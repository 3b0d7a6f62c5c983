/*
 * Prints kestrin-plutil's failure lines to standard error and returns 1, so a command can report
 * and end in one return statement.
 */
#include "messages.h"

#include <cstdio>

namespace {

constexpr const char *kProgram = "kestrin-plutil";

}  // namespace

int Fail(const std::string &subject, const std::string &reason) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, subject.c_str(), reason.c_str());
    return 1;
}

int UsageError(const std::string &reason) {
    std::fprintf(stderr, "%s: %s (see --help)\n", kProgram, reason.c_str());
    return 1;
}
