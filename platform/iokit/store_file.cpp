#include "store_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace kestrin::iokit {

namespace {

// A synced file that has not been renamed over the store yet carries this suffix.
constexpr char kTemporarySuffix[] = ".new";

bool IsTrustedOwnerAndMode(const struct stat &info) noexcept {
    return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// O_NOFOLLOW refuses a link at the last component with ELOOP; O_DIRECTORY refuses a file with ENOTDIR.
IOReturn OpenErrorToIOReturn(int error) noexcept {
    if (error == ELOOP || error == ENOTDIR) return kIOReturnNotPermitted;
    return IOReturnFromErrno(error);
}

// The folder part of an absolute path into `buffer`, and the file name after it.
IOReturn SplitStorePath(const char *path, char (&buffer)[PATH_MAX], const char **file_name) noexcept {
    if (path == nullptr || path[0] != '/') return kIOReturnBadArgument;
    const char *slash = std::strrchr(path, '/');
    size_t folder_length = slash == path ? 1 : static_cast<size_t>(slash - path);
    size_t name_length = std::strlen(slash + 1);
    if (folder_length >= sizeof buffer || name_length == 0 ||
        name_length + sizeof kTemporarySuffix > NAME_MAX) {
        return kIOReturnBadArgument;
    }
    std::memcpy(buffer, path, folder_length);
    buffer[folder_length] = '\0';
    *file_name = slash + 1;
    return kIOReturnSuccess;
}

// A folder we just made: root:root and 0755 whatever the umask and the effective group were.
IOReturn SecureNewFolder(int fd) noexcept {
    if (::fchown(fd, 0, 0) != 0 || ::fchmod(fd, 0755) != 0) return IOReturnFromErrno(errno);
    return kIOReturnSuccess;
}

IOReturn WriteAll(int fd, const UInt8 *bytes, size_t length) noexcept {
    while (length > 0) {
        ssize_t written = ::write(fd, bytes, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return IOReturnFromErrno(errno);
        }
        if (written == 0) return kIOReturnIOError;
        bytes += written;
        length -= static_cast<size_t>(written);
    }
    return kIOReturnSuccess;
}

IOReturn SyncFd(int fd) noexcept {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return IOReturnFromErrno(errno);
    }
    return kIOReturnSuccess;
}

// Creates, fills and syncs the temporary file; a stale one left by a writer that died is replaced.
IOReturn WriteTemporaryFile(int folder_fd, const char *temporary_name, CFDataRef data) noexcept {
    if (::unlinkat(folder_fd, temporary_name, 0) != 0 && errno != ENOENT) return IOReturnFromErrno(errno);
    UniqueFd file(
        ::openat(folder_fd, temporary_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return OpenErrorToIOReturn(errno);
    if (::fchown(file.get(), 0, 0) != 0 || ::fchmod(file.get(), 0644) != 0) return IOReturnFromErrno(errno);
    IOReturn status =
        WriteAll(file.get(), CFDataGetBytePtr(data), static_cast<size_t>(CFDataGetLength(data)));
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

IOReturn OpenStoreFolder(const char *store_path, bool create, StoreFolder &folder) noexcept {
    char folder_path[PATH_MAX];
    const char *file_name = nullptr;
    IOReturn status = SplitStorePath(store_path, folder_path, &file_name);
    if (status != kIOReturnSuccess) return status;

    bool created = false;
    if (create) {
        if (::mkdir(folder_path, 0700) == 0) {
            created = true;
        } else if (errno != EEXIST) {
            return IOReturnFromErrno(errno);
        }
    }
    UniqueFd fd(::open(folder_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return errno == ENOENT ? kIOReturnNotFound : OpenErrorToIOReturn(errno);
    if (created && (status = SecureNewFolder(fd.get())) != kIOReturnSuccess) return status;

    struct stat info;
    if (::fstat(fd.get(), &info) != 0) return IOReturnFromErrno(errno);
    if (!S_ISDIR(info.st_mode) || !IsTrustedOwnerAndMode(info)) return kIOReturnNotPermitted;
    folder.fd.reset(fd.release());
    folder.file_name = file_name;
    return kIOReturnSuccess;
}

IOReturn LockStoreFolder(const StoreFolder &folder) noexcept {
    while (::flock(folder.fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return IOReturnFromErrno(errno);
    }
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
    UniqueFd file(
        ::openat(folder.fd.get(), folder.file_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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
    size_t filled = 0;
    while (filled < size) {
        ssize_t got = ::read(file.get(), map + filled, size - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            IOReturn status = got == 0 ? kIOReturnIOError : IOReturnFromErrno(errno);
            (void)::munmap(map, size);
            return status;
        }
        filled += static_cast<size_t>(got);
    }
    bytes.map_ = map;
    bytes.size_ = size;
    bytes.exists_ = true;
    return kIOReturnSuccess;
}

IOReturn ReplaceStoreFile(const StoreFolder &folder, CFDataRef data) noexcept {
    char temporary_name[NAME_MAX + 1];
    size_t name_length = std::strlen(folder.file_name);
    std::memcpy(temporary_name, folder.file_name, name_length);
    std::memcpy(temporary_name + name_length, kTemporarySuffix, sizeof kTemporarySuffix);

    int folder_fd = folder.fd.get();
    IOReturn status = WriteTemporaryFile(folder_fd, temporary_name, data);
    if (status == kIOReturnSuccess &&
        ::renameat(folder_fd, temporary_name, folder_fd, folder.file_name) != 0) {
        status = IOReturnFromErrno(errno);
    }
    if (status != kIOReturnSuccess) {
        (void)::unlinkat(folder_fd, temporary_name, 0);
        return status;
    }
    // The rename is durable only once the folder itself reaches the disk.
    return SyncFd(folder_fd);
}

}  // namespace kestrin::iokit
