#include "store_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "../common/exact_io.h"

namespace kestrin::iokit {

namespace {

// A synced file that has not been renamed over the store yet carries this suffix.
constexpr char kTemporarySuffix[] = ".new";
constexpr char kLockSuffix[] = ".lock";
constexpr size_t kLongestSuffix = std::max(sizeof kTemporarySuffix, sizeof kLockSuffix);

// Pauses between tries for the lock: short at first, when a holder is likely about to finish.
constexpr long kFirstPauseNs = 2'000'000;
constexpr long kLongestPauseNs = 50'000'000;

bool IsTrustedOwnerAndMode(const struct stat &info) noexcept {
    return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// O_NOFOLLOW refuses a link at the last component with ELOOP; O_DIRECTORY refuses a file with ENOTDIR;
// O_CREAT refuses a folder with EISDIR.
IOReturn OpenErrorToIOReturn(int error) noexcept {
    if (error == ELOOP || error == ENOTDIR || error == EISDIR) return kIOReturnNotPermitted;
    return IOReturnFromErrno(error);
}

// The folder part of an absolute path into `buffer`, and the file name after it.
IOReturn SplitStorePath(const char *path, char (&buffer)[PATH_MAX], const char **fileName) noexcept {
    if (path == nullptr || path[0] != '/') return kIOReturnBadArgument;
    const char *slash = std::strrchr(path, '/');
    size_t folderLength = slash == path ? 1 : static_cast<size_t>(slash - path);
    size_t nameLength = std::strlen(slash + 1);
    if (folderLength >= sizeof buffer || nameLength == 0 || nameLength + kLongestSuffix > NAME_MAX) {
        return kIOReturnBadArgument;
    }
    std::memcpy(buffer, path, folderLength);
    buffer[folderLength] = '\0';
    *fileName = slash + 1;
    return kIOReturnSuccess;
}

// The store's file name with `suffix`; SplitStorePath made sure that every suffix fits.
void SiblingName(const char *fileName, const char *suffix, char (&name)[NAME_MAX + 1]) noexcept {
    size_t nameLength = std::strlen(fileName);
    std::memcpy(name, fileName, nameLength);
    std::memcpy(name + nameLength, suffix, std::strlen(suffix) + 1);
}

// Gives a root-owned file or folder the group root and `mode` when `info` shows otherwise.
IOReturn MendGroupAndMode(int fd, const struct stat &info, mode_t mode) noexcept {
    if (info.st_gid != 0 && ::fchown(fd, 0, 0) != 0) return IOReturnFromErrno(errno);
    if ((info.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) return IOReturnFromErrno(errno);
    return kIOReturnSuccess;
}

IOReturn OpenLockFile(const StoreFolder &folder, UniqueFd &lock) noexcept {
    char name[NAME_MAX + 1];
    SiblingName(folder.fileName, kLockSuffix, name);
    UniqueFd fd(::openat(folder.fd.get(), name,
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (!fd.valid()) return OpenErrorToIOReturn(errno);
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) return IOReturnFromErrno(errno);
    if (!S_ISREG(info.st_mode) || info.st_uid != 0) return kIOReturnNotPermitted;
    IOReturn status = MendGroupAndMode(fd.get(), info, 0600);
    if (status != kIOReturnSuccess) return status;
    lock.reset(fd.release());
    return kIOReturnSuccess;
}

long long MonotonicNs() noexcept {
    struct timespec now {};
    (void)::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A call that moved nothing is an I/O error, as a failed one is by its error number.
IOReturn TransferStatus(const Transfer &transfer) noexcept {
    if (transfer.error != 0) return IOReturnFromErrno(transfer.error);
    return transfer.ended ? kIOReturnIOError : kIOReturnSuccess;
}

IOReturn SyncFd(int fd) noexcept {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return IOReturnFromErrno(errno);
    }
    return kIOReturnSuccess;
}

// Creates, fills and syncs the temporary file; a stale one left by a writer that died is replaced.
IOReturn WriteTemporaryFile(int folderFd, const char *temporaryName, CFDataRef data) noexcept {
    if (::unlinkat(folderFd, temporaryName, 0) != 0 && errno != ENOENT) return IOReturnFromErrno(errno);
    UniqueFd file(
        ::openat(folderFd, temporaryName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return OpenErrorToIOReturn(errno);
    if (::fchown(file.get(), 0, 0) != 0 || ::fchmod(file.get(), 0644) != 0) return IOReturnFromErrno(errno);
    IOReturn status = TransferStatus(
        WriteExactly(file.get(), CFDataGetBytePtr(data), static_cast<size_t>(CFDataGetLength(data))));
    if (status == kIOReturnSuccess) status = SyncFd(file.get());
    if (status != kIOReturnSuccess) return status;
    // After a successful fsync a failing close reports nothing we have not already checked.
    (void)::close(file.release());
    return kIOReturnSuccess;
}

}  // namespace

IOReturn IOReturnFromErrno(int error) noexcept {
    switch (error) {
        case 0:
            return kIOReturnSuccess;
        case ENOMEM:
            return kIOReturnNoMemory;
        case EACCES:
        case EPERM:
            return kIOReturnNotPermitted;
        default:
            return kIOReturnIOError;
    }
}

IOReturn OpenStoreFolder(const char *storePath, bool forChange, StoreFolder &folder) noexcept {
    char folderPath[PATH_MAX];
    const char *fileName = nullptr;
    IOReturn status = SplitStorePath(storePath, folderPath, &fileName);
    if (status != kIOReturnSuccess) return status;

    // With group root and umask 022 (the change's child has both) this is root:root 0755 at once, so
    // no interruption can leave it otherwise; the mending below covers any other caller.
    if (forChange && ::mkdir(folderPath, 0755) != 0 && errno != EEXIST) return IOReturnFromErrno(errno);
    UniqueFd fd(::open(folderPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return errno == ENOENT ? kIOReturnNotFound : OpenErrorToIOReturn(errno);

    struct stat info;
    if (::fstat(fd.get(), &info) != 0) return IOReturnFromErrno(errno);
    if (!S_ISDIR(info.st_mode) || !IsTrustedOwnerAndMode(info)) return kIOReturnNotPermitted;
    // Only root can have put anything in a folder that is trusted, so opening it to readers is safe.
    if (forChange && (status = MendGroupAndMode(fd.get(), info, 0755)) != kIOReturnSuccess) return status;
    folder.fd.reset(fd.release());
    folder.fileName = fileName;
    return kIOReturnSuccess;
}

IOReturn LockStore(StoreFolder &folder, unsigned deadlineMs) noexcept {
    UniqueFd lock;
    IOReturn status = OpenLockFile(folder, lock);
    if (status != kIOReturnSuccess) return status;
    const long long deadline = MonotonicNs() + static_cast<long long>(deadlineMs) * 1'000'000;
    long pauseNs = kFirstPauseNs;
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return IOReturnFromErrno(errno);
        const long long left = deadline - MonotonicNs();
        if (left <= 0) return kIOReturnBusy;
        // An interrupted pause is only a shorter one: the clock decides.
        const struct timespec pause = {0, static_cast<long>(std::min<long long>(pauseNs, left))};
        (void)::nanosleep(&pause, nullptr);
        pauseNs = std::min(pauseNs * 2, kLongestPauseNs);
    }
    folder.lock.reset(lock.release());
    return kIOReturnSuccess;
}

void StoreBytes::reset() noexcept {
    if (map_ != nullptr) (void)::munmap(map_, size_);
    map_ = nullptr;
    size_ = 0;
    exists_ = false;
}

IOReturn ReadStoreFile(const StoreFolder &folder, StoreBytes &bytes) noexcept {
    bytes.reset();
    // O_NONBLOCK: a FIFO at the store's place must not hang the call; regular files ignore it.
    UniqueFd file(::openat(folder.fd.get(), folder.fileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return errno == ENOENT ? kIOReturnSuccess : OpenErrorToIOReturn(errno);
    struct stat info;
    if (::fstat(file.get(), &info) != 0) return IOReturnFromErrno(errno);
    if (!S_ISREG(info.st_mode) || info.st_uid != 0) return kIOReturnNotPermitted;
    if (info.st_size < 0 || static_cast<size_t>(info.st_size) > kMaxStoreFileBytes) return kIOReturnIOError;

    // The store is only ever replaced by a rename, never changed in place, so its size holds.
    size_t size = static_cast<size_t>(info.st_size);
    UInt8 *map = nullptr;
    if (size > 0) {
        void *mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) return kIOReturnNoMemory;
        map = static_cast<UInt8 *>(mapped);
    }
    const IOReturn status = TransferStatus(ReadExactly(file.get(), map, size));
    if (status != kIOReturnSuccess) {
        (void)::munmap(map, size);
        return status;
    }
    bytes.map_ = map;
    bytes.size_ = size;
    bytes.exists_ = true;
    return kIOReturnSuccess;
}

IOReturn ReplaceStoreFile(const StoreFolder &folder, CFDataRef data) noexcept {
    char temporaryName[NAME_MAX + 1];
    SiblingName(folder.fileName, kTemporarySuffix, temporaryName);

    int folderFd = folder.fd.get();
    IOReturn status = WriteTemporaryFile(folderFd, temporaryName, data);
    if (status == kIOReturnSuccess && ::renameat(folderFd, temporaryName, folderFd, folder.fileName) != 0) {
        status = IOReturnFromErrno(errno);
    }
    if (status != kIOReturnSuccess) {
        (void)::unlinkat(folderFd, temporaryName, 0);
        return status;
    }
    // The rename is durable only once the folder itself reaches the disk.
    return SyncFd(folderFd);
}

}  // namespace kestrin::iokit
