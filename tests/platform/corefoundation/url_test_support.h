// Helpers for the URL, resource and bundle tests: owned references, temporary folders, files, and
// running a check as an unprivileged user in a forked child.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <dirent.h>
#include <ftw.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "plist_test_support.h"

namespace urltest {

struct Releaser {
    void operator()(const void *object) const noexcept {
        if (object != nullptr) CFRelease(object);
    }
};
template <class Ref>
using Owned = std::unique_ptr<std::remove_pointer_t<Ref>, Releaser>;

inline Owned<CFStringRef> makeString(const std::string &utf8) {
    return Owned<CFStringRef>(
        CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(utf8.data()),
                                static_cast<CFIndex>(utf8.size()), kCFStringEncodingUTF8, false));
}

using plist_test::Utf8;

inline Owned<CFURLRef> urlFromPath(const std::string &path, bool isDirectory = false,
                                   CFURLRef base = nullptr) {
    return Owned<CFURLRef>(CFURLCreateFromFileSystemRepresentationRelativeToBase(
        kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(path.data()), static_cast<CFIndex>(path.size()),
        isDirectory, base));
}

inline Owned<CFURLRef> urlFromString(const std::string &string, CFURLRef base = nullptr) {
    Owned<CFStringRef> s = makeString(string);
    return Owned<CFURLRef>(CFURLCreateWithString(kCFAllocatorDefault, s.get(), base));
}

inline std::string urlString(CFURLRef url) { return Utf8(url != nullptr ? CFURLGetString(url) : nullptr); }

// The URL's file-system representation, or nothing when the call refuses.
inline std::optional<std::string> fileSystemPath(CFURLRef url, bool resolve = true) {
    std::string buffer(16384, '\0');
    if (!CFURLGetFileSystemRepresentation(url, resolve, reinterpret_cast<UInt8 *>(buffer.data()),
                                          static_cast<CFIndex>(buffer.size()))) {
        return std::nullopt;
    }
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return buffer;
}

// A folder under $TMPDIR (or /tmp), removed with everything in it at the end of the test.
class TempFolder {
  public:
    TempFolder() {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kestrin-cf-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;
    ~TempFolder() {
        if (path_.empty()) return;
        (void)::nftw(
            path_.c_str(),
            [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p), 0; }, 16,
            FTW_DEPTH | FTW_PHYS);
    }
    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline bool writeFile(const std::string &path, const std::string &bytes, mode_t mode = 0644) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out) return false;
    }
    return ::chmod(path.c_str(), mode) == 0;
}

inline int countEntries(const std::string &folder) {
    DIR *dir = ::opendir(folder.c_str());
    if (dir == nullptr) return -1;
    int count = 0;
    while (const struct dirent *entry = ::readdir(dir)) {
        count += std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0;
    }
    ::closedir(dir);
    return count;
}

inline bool makeFolders(const std::string &path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string prefix = path.substr(0, slash);
        if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) return true;
    }
}

// Runs check in a forked child as uid and gid 65534; returns its result (0 to 255), or -1 when the
// child could not drop privilege or ended abnormally.
template <class Check>
int runAsNobody(Check check) {
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(255);
        ::_exit(check() & 0xFF);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) == 255) {
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace urltest
