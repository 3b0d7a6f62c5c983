// Creating, inspecting, changing and deleting the objects that FSRefs name.
//
// - Creation is exclusive and never follows a symbolic link: an existing name, a link included, is
//   dupFNErr.
// - Catalog information is read from the object itself (a symbolic link is not followed). Volumes
//   without Unix ownership (FAT, exFAT, NTFS) report owner and group 99 for every item and accept
//   changes of owner and group without making them, as the platform does for a volume that ignores
//   ownership.
#include <CoreServices/Files.h>
#include <CoreServices/MacErrors.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "../common/unique_fd.h"
#include "file_manager_internal.h"

using kestrin::UniqueFd;
using kestrin::coreservices::ChildPath;
using kestrin::coreservices::kRefPathBytes;
using kestrin::coreservices::OSErrFromLastError;
using kestrin::coreservices::OSErrUnless;
using kestrin::coreservices::PathOf;
using kestrin::coreservices::SetPath;

namespace {

// The owner and group that items of a volume without Unix ownership report.
constexpr UInt32 kUnknownOwner = 99;

// statfs f_type of the file systems that keep no Unix owner: FAT (msdos, vfat), exFAT, NTFS (ntfs3).
constexpr unsigned long kNoOwnershipTypes[] = {0x4d44, 0x2011BAB0, 0x5346544e};

bool KeepsNoOwnership(int fd) {
    struct statfs volume;
    if (fstatfs(fd, &volume) != 0) return false;
    for (unsigned long type : kNoOwnershipTypes) {
        if (static_cast<unsigned long>(volume.f_type) == type) return true;
    }
    return false;
}

// The object itself, for fstat, fstatfs and fchownat: a symbolic link is opened, not followed.
OSErr OpenObject(const FSRef *ref, UniqueFd &fd) {
    const char *path = PathOf(ref);
    if (path == nullptr) return paramErr;
    fd.reset(open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    return OSErrUnless(fd.valid(), OSErrFromLastError());
}

OSErr ParentOf(const char *path, FSRef *parentRef) {
    const char *slash = strrchr(path, '/');
    if (slash == path && path[1] == '\0') {  // the root has no folder
        memset(parentRef->hidden, 0, kRefPathBytes);
        return noErr;
    }
    const size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
    return OSErrUnless(SetPath(parentRef, path, length), paramErr);
}

}  // namespace

OSErr FSCreateFileUnicode(const FSRef *parentRef, UniCharCount nameLength, const UniChar *name,
                          FSCatalogInfoBitmap whichInfo, const FSCatalogInfo *catalogInfo, FSRef *newRef,
                          FSSpecPtr newSpec) noexcept {
    (void)catalogInfo;
    if (whichInfo != kFSCatInfoNone || newSpec != nullptr) return paramErr;
    char path[kRefPathBytes];
    const OSErr err = ChildPath(parentRef, nameLength, name, path);
    if (err != noErr) return err;
    int fd;
    do {
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return OSErrFromLastError();
    kestrin::CloseQuietly(fd);
    if (newRef != nullptr) (void)SetPath(newRef, path, strlen(path));
    return noErr;
}

OSErr FSCreateDirectoryUnicode(const FSRef *parentRef, UniCharCount nameLength, const UniChar *name,
                               FSCatalogInfoBitmap whichInfo, const FSCatalogInfo *catalogInfo, FSRef *newRef,
                               FSSpecPtr fsSpec, UInt32 *newDirID) noexcept {
    (void)catalogInfo;
    if (whichInfo != kFSCatInfoNone || fsSpec != nullptr) return paramErr;
    char path[kRefPathBytes];
    const OSErr err = ChildPath(parentRef, nameLength, name, path);
    if (err != noErr) return err;
    if (mkdir(path, 0777) != 0) return OSErrFromLastError();
    if (newDirID != nullptr) {
        struct stat info;
        *newDirID = lstat(path, &info) == 0 ? static_cast<UInt32>(info.st_ino) : 0;
    }
    if (newRef != nullptr) (void)SetPath(newRef, path, strlen(path));
    return noErr;
}

OSErr FSGetCatalogInfo(const FSRef *ref, FSCatalogInfoBitmap whichInfo, FSCatalogInfo *catalogInfo,
                       HFSUniStr255 *outName, FSSpecPtr fsSpec, FSRef *parentRef) noexcept {
    constexpr FSCatalogInfoBitmap kReadable =
        kFSCatInfoNodeFlags | kFSCatInfoNodeID | kFSCatInfoPermissions | kFSCatInfoDataSizes;
    if ((whichInfo & ~kReadable) != 0 || (whichInfo != kFSCatInfoNone && catalogInfo == nullptr) ||
        outName != nullptr || fsSpec != nullptr) {
        return paramErr;
    }
    UniqueFd fd;
    OSErr err = OpenObject(ref, fd);
    if (err != noErr) return err;
    struct stat info;
    if (fstat(fd.get(), &info) != 0) return OSErrFromLastError();
    if (parentRef != nullptr) {
        err = ParentOf(PathOf(ref), parentRef);
        if (err != noErr) return err;
    }
    if ((whichInfo & kFSCatInfoNodeFlags) != 0) {
        catalogInfo->nodeFlags = S_ISDIR(info.st_mode) ? kFSNodeIsDirectoryMask : 0;
    }
    if ((whichInfo & kFSCatInfoNodeID) != 0) catalogInfo->nodeID = static_cast<UInt32>(info.st_ino);
    if ((whichInfo & kFSCatInfoPermissions) != 0) {
        FSPermissionInfo &permissions = catalogInfo->permissions;
        memset(&permissions, 0, sizeof permissions);
        const bool unknown = KeepsNoOwnership(fd.get());
        permissions.userID = unknown ? kUnknownOwner : info.st_uid;
        permissions.groupID = unknown ? kUnknownOwner : info.st_gid;
        permissions.mode = static_cast<UInt16>(info.st_mode);
    }
    if ((whichInfo & kFSCatInfoDataSizes) != 0) {
        catalogInfo->dataLogicalSize = static_cast<UInt64>(info.st_size);
        catalogInfo->dataPhysicalSize = static_cast<UInt64>(info.st_blocks) * 512;
    }
    return noErr;
}

OSErr FSSetCatalogInfo(const FSRef *ref, FSCatalogInfoBitmap whichInfo,
                       const FSCatalogInfo *catalogInfo) noexcept {
    if ((whichInfo & ~static_cast<FSCatalogInfoBitmap>(kFSCatInfoPermissions)) != 0) return paramErr;
    if (whichInfo == kFSCatInfoNone) return OSErrUnless(PathOf(ref) != nullptr, paramErr);
    if (catalogInfo == nullptr) return paramErr;
    UniqueFd fd;
    const OSErr err = OpenObject(ref, fd);
    if (err != noErr) return err;
    const FSPermissionInfo &wanted = catalogInfo->permissions;
    if (!KeepsNoOwnership(fd.get()) &&
        fchownat(fd.get(), "", wanted.userID, wanted.groupID, AT_EMPTY_PATH) != 0) {
        return OSErrFromLastError();
    }
    // After the change of owner, which may have cleared the set-user-ID and set-group-ID bits.
    struct stat info;
    if (fstat(fd.get(), &info) != 0) return OSErrFromLastError();
    if ((info.st_mode & 07777) == (wanted.mode & 07777u)) return noErr;
    if (S_ISLNK(info.st_mode)) return paramErr;  // a link has no mode of its own
    if (chmod(PathOf(ref), wanted.mode & 07777u) != 0) return OSErrFromLastError();
    return noErr;
}

OSErr FSDeleteObject(const FSRef *ref) noexcept {
    const char *path = PathOf(ref);
    if (path == nullptr) return paramErr;
    struct stat info;
    if (lstat(path, &info) != 0) return OSErrFromLastError();
    const int result = S_ISDIR(info.st_mode) ? rmdir(path) : unlink(path);
    return OSErrUnless(result == 0, OSErrFromLastError());
}
