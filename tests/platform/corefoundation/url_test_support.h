// Helpers for the URL, resource and bundle tests: new strings and URLs, files. Temporary folders and
// checks in forked children come from tests/common.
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

#include "child_checks.h"
#include "platform/common/cf_owner.h"
#include "plist_test_support.h"
#include "status_names.h"
#include "temporary_folder.h"

namespace urltest {

// Builds CF strings, URLs and files for the tests and turns results back into std::string for
// comparison. New CF objects are returned in owners that release them, and a refused creation
// gives an owner holding null, so callers check get().
template <class Ref>
using Owned = kestrin::CFOwner<Ref>;
using kestrin_test::TemporaryFolder;

// The length is passed along, so a NUL inside the text does not cut it short.
inline Owned<CFStringRef> MakeString(const std::string &utf8) {
    return Owned<CFStringRef>(
        CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(utf8.data()),
                                static_cast<CFIndex>(utf8.size()), kCFStringEncodingUTF8, false));
}

using plist_test::Utf8;

inline Owned<CFURLRef> UrlFromPath(const std::string &path, bool isDirectory = false,
                                   CFURLRef base = nullptr) {
    return Owned<CFURLRef>(CFURLCreateFromFileSystemRepresentationRelativeToBase(
        kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(path.data()), static_cast<CFIndex>(path.size()),
        isDirectory, base));
}

inline Owned<CFURLRef> UrlFromString(const std::string &string, CFURLRef base = nullptr) {
    Owned<CFStringRef> s = MakeString(string);
    return Owned<CFURLRef>(CFURLCreateWithString(kCFAllocatorDefault, s.get(), base));
}

// A null URL is passed on as a null string, so a refused URL fails a comparison instead of
// crashing the test.
inline std::string UrlString(CFURLRef url) { return Utf8(url != nullptr ? CFURLGetString(url) : nullptr); }

// The URL's file-system representation, or nothing when the call refuses.
inline std::optional<std::string> FileSystemPath(CFURLRef url, bool resolve = true) {
    // Paths of 16384 bytes or more do not fit with their NUL and return nothing, just like a
    // refusal.
    std::string buffer(16384, '\0');
    if (!CFURLGetFileSystemRepresentation(url, resolve, reinterpret_cast<UInt8 *>(buffer.data()),
                                          static_cast<CFIndex>(buffer.size()))) {
        return std::nullopt;
    }
    // Without the cut at the NUL the string would keep its full 16384 bytes and equal no expected
    // path.
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return buffer;
}

// The inner block closes the stream, so the bytes are written out before the function returns. The
// chmod sets the exact mode whatever the umask is.
inline bool WriteFile(const std::string &path, const std::string &bytes, mode_t mode = 0644) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
        if (!out) return false;
    }
    return ::chmod(path.c_str(), mode) == 0;
}

inline int CountEntries(const std::string &folder) {
    DIR *dir = ::opendir(folder.c_str());
    // -1 cannot be mistaken for the count of an empty folder.
    if (dir == nullptr) return -1;
    int count = 0;
    while (const struct dirent *entry = ::readdir(dir)) {
        count += std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0;
    }
    ::closedir(dir);
    return count;
}

inline bool MakeFolders(const std::string &path) {
    // The search starts at 1 to skip a leading slash. "/a/b" makes "/a", then finds no more
    // slashes and makes the whole path; folders that exist are passed over.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string prefix = path.substr(0, slash);
        if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) return true;
    }
}

}  // namespace urltest
