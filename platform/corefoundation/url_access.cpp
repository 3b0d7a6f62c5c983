// Reading and writing the resources that file URLs name.
//
// Invariants:
// - only regular files are read: the open cannot block on a FIFO or device, and whatever is not a
//   regular file is refused before the first read;
// - a write never leaves a half-written file at the URL's path: the bytes go to a new file in the
//   same folder, which replaces the old one by rename only once it is complete and synced;
// - out-parameters are written on every path: the data (null on failure), the properties (always
//   null) and the error code.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "../common/exact_io.h"
#include "../common/read_whole_file.h"
#include "../common/unique_fd.h"
#include "data_internal.h"
#include "url_internal.h"

namespace cf {
namespace {

constexpr int kTemporaryNameAttempts = 64;

SInt32 ErrorFromErrno(int error) noexcept {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return kCFURLResourceNotFoundError;
        case EACCES:
        case EPERM:
            return kCFURLResourceAccessViolationError;
        default:
            return kCFURLUnknownError;
    }
}

// The path a resource call works on: resolved against the base, trailing slash kept, so that the
// kernel judges a directory URL as one.
SInt32 ResourcePath(CFURLRef url, RawVector<char> &path) noexcept {
    if (url == nullptr) return kCFURLImproperArgumentsError;
    switch (CopyFilePath(url, true, path)) {
        case FilePathStatus::kOk:
            return path.size() > 1 ? 0 : kCFURLImproperArgumentsError;
        case FilePathStatus::kNotFileUrl:
            return IsType(url, kTypeURL) ? kCFURLUnknownSchemeError : kCFURLImproperArgumentsError;
        case FilePathStatus::kUnrepresentable:
            return kCFURLImproperArgumentsError;
        case FilePathStatus::kNoMemory:
            break;
    }
    return kCFURLUnknownError;
}

SInt32 ReadResource(const char *path, CFDataRef *resourceData) noexcept {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it changes nothing for files.
    kestrin::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return ErrorFromErrno(errno);
    struct stat status;
    if (::fstat(fd.get(), &status) != 0) return ErrorFromErrno(errno);
    if (!S_ISREG(status.st_mode)) return kCFURLUnknownError;
    if (resourceData == nullptr) return 0;
    kestrin::FileContents bytes;
    if (kestrin::ReadToEnd(fd.get(), kestrin::ExpectedReadSize(status), bytes) != 0)
        return kCFURLUnknownError;
    const size_t length = bytes.size();
    CFDataRef data = length == 0 ? CFDataCreate(kCFAllocatorDefault, nullptr, 0)
                                 : CreateDataTakingBuffer(bytes.release(), length, false);
    if (data == nullptr) return kCFURLUnknownError;
    *resourceData = data;
    return 0;
}

// Creates "<folder>/.cfurl-<random>.tmp" beside the path, with mode 0644 less the umask.
int CreateTemporaryBeside(const RawVector<char> &path, RawVector<char> &temporary) noexcept {
    size_t folderLength = path.size() - 1;
    while (folderLength > 0 && path[folderLength - 1] != '/') --folderLength;
    for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
        UInt64 random = 0;
        if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            if (errno == EINTR) continue;
            return -1;
        }
        char name[48];
        int nameLength =
            std::snprintf(name, sizeof name, ".cfurl-%016llx.tmp", static_cast<unsigned long long>(random));
        temporary.clear();
        if (!temporary.append(path.data(), folderLength) ||
            !temporary.append(name, static_cast<size_t>(nameLength) + 1)) {
            errno = ENOMEM;
            return -1;
        }
        int fd = ::open(temporary.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

SInt32 WriteResource(const RawVector<char> &path, CFDataRef data) noexcept {
    RawVector<char> temporary;
    kestrin::UniqueFd fd(CreateTemporaryBeside(path, temporary));
    if (!fd.valid()) return ErrorFromErrno(errno);
    bool written =
        kestrin::WriteExactly(fd.get(), CFDataGetBytePtr(data), static_cast<size_t>(CFDataGetLength(data)))
            .complete() &&
        ::fsync(fd.get()) == 0;
    int closed = ::close(fd.release());
    if (written && closed == 0 && ::rename(temporary.data(), path.data()) == 0) return 0;
    int error = errno;
    (void)::unlink(temporary.data());
    return ErrorFromErrno(error);
}

void StoreError(SInt32 *errorCode, SInt32 error) noexcept {
    if (errorCode != nullptr) *errorCode = error;
}

}  // namespace
}  // namespace cf

Boolean CFURLCreateDataAndPropertiesFromResource(CFAllocatorRef, CFURLRef url, CFDataRef *resourceData,
                                                 CFDictionaryRef *properties, CFArrayRef,
                                                 SInt32 *errorCode) noexcept {
    if (resourceData != nullptr) *resourceData = nullptr;
    if (properties != nullptr) *properties = nullptr;  // no properties are supported
    cf::RawVector<char> path;
    SInt32 error = cf::ResourcePath(url, path);
    if (error == 0) error = cf::ReadResource(path.data(), resourceData);
    cf::StoreError(errorCode, error);
    return error == 0;
}

Boolean CFURLWriteDataAndPropertiesToResource(CFURLRef url, CFDataRef dataToWrite,
                                              CFDictionaryRef propertiesToWrite, SInt32 *errorCode) noexcept {
    cf::RawVector<char> path;
    SInt32 error = cf::ResourcePath(url, path);
    if (error == 0 && (!cf::IsType(dataToWrite, cf::kTypeData) || path[path.size() - 2] == '/')) {
        error = kCFURLImproperArgumentsError;
    } else if (error == 0 && propertiesToWrite != nullptr && CFDictionaryGetCount(propertiesToWrite) != 0) {
        error = kCFURLUnknownPropertyKeyError;
    }
    if (error == 0) error = cf::WriteResource(path, dataToWrite);
    cf::StoreError(errorCode, error);
    return error == 0;
}
