// Shared by the Authorization Services tests. Status names and checks in forked children (for
// anything that changes process credentials or descriptors) come from tests/common.
#pragma once

#include <Security/Authorization.h>

#include <unistd.h>

#include <string>

#include "child_checks.h"
#include "status_names.h"

namespace kestrin_test {

inline bool WriteAllTo(int fd, const void *bytes, size_t size) {
    return write(fd, bytes, size) == static_cast<ssize_t>(size);
}

}  // namespace kestrin_test
