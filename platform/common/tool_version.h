// Whether two files are the same version of the tool, by their stat records: the same size and the
// same second of modification. Placement trusts a root-owned set-user-ID copy whose record matches the
// shipped tool's, and the tool takes root only when its own file's record matches the installed
// tool's. Nanoseconds are left out: a copy made with utimes keeps only microseconds.
#pragma once

#include <sys/stat.h>

namespace kestrin {

inline bool IsSameToolVersion(const struct stat &one, const struct stat &other) noexcept {
    return one.st_size == other.st_size && one.st_mtim.tv_sec == other.st_mtim.tv_sec;
}

}  // namespace kestrin
