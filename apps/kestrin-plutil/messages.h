// kestrin-plutil's one-line complaints on standard error; each returns the exit status 1.
#pragma once

#include <string>

// "kestrin-plutil: SUBJECT: REASON"
int Fail(const std::string &subject, const std::string &reason);
// "kestrin-plutil: REASON (see --help)"
int UsageError(const std::string &reason);
