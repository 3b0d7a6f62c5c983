// Helpers for the client's tests: what the calling process holds (descriptors, children), URLs of tool
// paths and an authorization. Checks in forked children come from tests/common (child_checks.h).
#pragma once

#include <gtest/gtest.h>

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Authorization.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "child_checks.h"
#include "client/kestrin_client.h"
#include "protocol_test_support.h"  // StatusName, EXPECT_STATUS, Fd, MakeDictionary, ...

#include "platform/common/authorization_owner.h"

namespace client_test {

// The caller's open descriptors, in ascending order.
inline std::vector<int> OpenDescriptors() {
    std::vector<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        int fd = atoi(entry->d_name);
        if (fd != dirfd(dir)) fds.push_back(fd);
    }
    (void)closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

// Whether the caller has any child, running or waiting to be reaped; nothing is reaped.
inline bool HasChildren() {
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// What a call must leave as it found it.
struct ProcessState {
    std::vector<int> descriptors;
    bool hasChildren = false;
    static ProcessState Now() { return {OpenDescriptors(), HasChildren()}; }
    bool operator==(const ProcessState &) const = default;
};

inline std::string Describe(const ProcessState &state) {
    std::string text = "descriptors {";
    for (int fd : state.descriptors) text += " " + std::to_string(fd);
    return text + " }, " + (state.hasChildren ? "with children" : "no children");
}

#define EXPECT_STATE(expected, actual) \
    EXPECT_EQ(::client_test::Describe(expected), ::client_test::Describe(actual))

inline CFURLRef FileURL(const std::string &path) {
    return CFURLCreateFromFileSystemRepresentation(nullptr, reinterpret_cast<const UInt8 *>(path.data()),
                                                   static_cast<CFIndex>(path.size()), false);
}

// A new authorization of the calling process's real user.
inline kestrin::AuthorizationOwner NewAuthorization() {
    kestrin::AuthorizationOwner authorization;
    EXPECT_EQ(0, AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, authorization.out()));
    return authorization;
}

}  // namespace client_test
