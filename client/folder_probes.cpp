// The folder and volume probes that decide whether a folder may hold a set-user-ID copy of the tool.
//
// - The ownership probe learns by experiment: it creates a file of its own (a fresh name, created
//   exclusively, so that no existing item is ever touched), looks at the group the file reads, tries to
//   move it to another group, and looks again. The file is removed on every path once it exists.
// - Its only output besides the result is the one line of a failed chown on standard error.
#include <CoreServices/CoreServices.h>
#include <errno.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "client/kestrin_client.h"
#include "platform/common/cf_owner.h"

namespace {

using kestrin::CFOwner;

// Attempts at a free probe file name, each with a fresh UpTime reading.
constexpr int kProbeNameAttempts = 999;
// FSRefMakePath's buffer, the terminating NUL included.
constexpr UInt32 kPathBytes = 1024;
// The probe file's name is at most 54 UTF-16 units: 33 of the prefix, 16 hex digits for each half.
constexpr CFIndex kProbeNameUnits = 64;

// Creates the probe file in folder: fresh names until one is free.
OSStatus CreateProbeFile(const FSRef *folder, FSRef *probe) {
    OSStatus err = dupFNErr;
    for (int attempt = 0; attempt < kProbeNameAttempts && err == dupFNErr; ++attempt) {
        const AbsoluteTime now = UpTime();
        CFOwner<CFStringRef> name(CFStringCreateWithFormat(
            kCFAllocatorDefault, nullptr, CFSTR("KestrinIsFolderIgnoringOwnership Temp %lx%lx"),
            static_cast<unsigned long>(now.hi), static_cast<unsigned long>(now.lo)));
        if (!name) return coreFoundationUnknownErr;
        const CFIndex length = CFStringGetLength(name.get());
        if (length > kProbeNameUnits) return coreFoundationUnknownErr;
        UniChar units[kProbeNameUnits];
        CFStringGetCharacters(name.get(), CFRangeMake(0, length), units);
        err = FSCreateFileUnicode(folder, static_cast<UniCharCount>(length), units, kFSCatInfoNone, nullptr,
                                  probe, nullptr);
    }
    return err;
}

// Steps 2 to 8 on the probe file: the answer, or the failing step's status.
OSStatus ProbeOwnership(const FSRef *probe, Boolean *ignoresOwnership) {
    FSCatalogInfo info;
    OSStatus err = FSGetCatalogInfo(probe, kFSCatInfoPermissions, &info, nullptr, nullptr, nullptr);
    if (err != noErr) return err;
    if (info.permissions.groupID != kKestrinIgnoredOwnerGroupID) {
        *ignoresOwnership = false;
        return noErr;
    }
    const UInt32 owner = info.permissions.userID;
    info.permissions.groupID = kKestrinStaffGroupID;
    err = FSSetCatalogInfo(probe, kFSCatInfoPermissions, &info);
    if (err != noErr) return err;
    UInt8 path[kPathBytes];
    err = FSRefMakePath(probe, path, sizeof path);
    if (err != noErr) return err;
    const char *text = reinterpret_cast<const char *>(path);
    if (chown(text, owner, kKestrinStaffGroupID) != 0) {
        const int error = errno;
        (void)fprintf(stderr, "chown() failed with error %ld on file %s\n", static_cast<long>(error), text);
        return error;
    }
    err = FSGetCatalogInfo(probe, kFSCatInfoPermissions, &info, nullptr, nullptr, nullptr);
    if (err != noErr) return err;
    *ignoresOwnership = info.permissions.groupID != kKestrinStaffGroupID;
    return noErr;
}

}  // namespace

OSStatus KestrinIsFolderIgnoringOwnership(const FSRef *folder, Boolean *ignoresOwnership) noexcept {
    FSRef probe;
    OSStatus err = CreateProbeFile(folder, &probe);
    if (err != noErr) return err;
    Boolean answer = false;
    err = ProbeOwnership(&probe, &answer);
    (void)FSDeleteObject(&probe);  // whatever it says, the result is the probe's
    if (err == noErr) *ignoresOwnership = answer;
    return err;
}

OSStatus KestrinIsVolumeNoSetuid(const FSRef *item, Boolean *noSetuid) noexcept {
    UInt8 path[kPathBytes];
    const OSStatus err = FSRefMakePath(item, path, sizeof path);
    if (err != noErr) return err;
    struct statvfs volume;
    if (statvfs(reinterpret_cast<const char *>(path), &volume) != 0) return errno;
    *noSetuid = (volume.f_flag & ST_NOSUID) != 0;
    return noErr;
}
