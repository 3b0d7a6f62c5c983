/* Finding or placing a trusted copy of the privileged tool, and the folder probes that decide where a
 * copy may go, for applications (C and C++). Included by client/kestrin_client.h.
 *
 * A trusted copy is owned by root with mode exactly 0104555, and has the size and the modification
 * second of the tool that the application ships. KestrinPlaceToolCopy looks for one in the folder of
 * the caller's folder type, subfolder and item name in the domains of kKestrinToolCopyDomains and then
 * in the user's temporary items; when there is none, it places a fresh copy in the user's folder,
 * which the tool makes trusted (self-repair) when it first runs. docs/tool-copy-placement.md. */
#ifndef KESTRIN_TOOL_COPY_H
#define KESTRIN_TOOL_COPY_H

#include <CoreFoundation/CoreFoundation.h>
#include <CoreServices/CoreServices.h>

#define KESTRIN_TOOL_COPY_EXPORT extern __attribute__((visibility("default")))

CF_EXTERN_C_BEGIN

enum {
    /* The user's standard folder lies on a volume that ignores ownership or is mounted nosuid: no
     * set-user-ID copy could work there. */
    kKestrinUnsafeFolderErr = 5370
};

enum {
    kKestrinIgnoredOwnerGroupID = 99, /* the group that items of a volume ignoring ownership report */
    kKestrinStaffGroupID = 20         /* the group the ownership probe moves its file to */
};

/* The domains searched for a trusted copy, in order, ending with 0: kUserDomain, kLocalDomain,
 * kNetworkDomain, kSystemDomain. */
KESTRIN_TOOL_COPY_EXPORT const SInt16 kKestrinToolCopyDomains[5];

/* The URL of a trusted copy of the tool at toolURL (found, or placed in the user's folder of
 * folderType, then subfolderName when not NULL, named itemName). On 0 *copyURL holds it (the caller
 * releases it); on failure *copyURL is not written. kKestrinUnsafeFolderErr: no trusted copy exists and
 * the user's folder cannot hold one. */
KESTRIN_TOOL_COPY_EXPORT OSStatus KestrinPlaceToolCopy(CFURLRef toolURL, OSType folderType,
                                                       CFStringRef subfolderName, CFStringRef itemName,
                                                       CFURLRef *copyURL) CF_NOEXCEPT;

/* KestrinPlaceToolCopy for the auxiliary executable executableName of bundle
 * (coreFoundationUnknownErr when the bundle holds none of that name). An installed application passes
 * the bundle of its installation prefix, whose auxiliary executables are in <libexecdir>/kestrin. */
KESTRIN_TOOL_COPY_EXPORT OSStatus KestrinPlaceToolCopyFromBundle(CFBundleRef bundle,
                                                                 CFStringRef executableName,
                                                                 OSType folderType, CFStringRef subfolderName,
                                                                 CFStringRef itemName,
                                                                 CFURLRef *copyURL) CF_NOEXCEPT;

/* The URL of itemName in the folder of folderType in domain, inside subfolderName when not NULL
 * (at most 255 UTF-16 units; longer is bdNamErr). With createFolder the folders are made when missing.
 * On 0 *itemURL holds the URL whether or not the item exists. *itemURL is written only by the last
 * step (NULL when that fails): preset it to NULL. */
KESTRIN_TOOL_COPY_EXPORT OSStatus KestrinFolderItemURL(SInt16 domain, OSType folderType,
                                                       CFStringRef subfolderName, CFStringRef itemName,
                                                       Boolean createFolder, CFURLRef *itemURL) CF_NOEXCEPT;

/* The URL of the trusted copy of toolURL at that place (the caller releases it), or NULL when there
 * is none or anything fails on the way. Creates nothing. */
KESTRIN_TOOL_COPY_EXPORT CFURLRef KestrinFindTrustedToolCopy(SInt16 domain, OSType folderType,
                                                             CFStringRef subfolderName, CFStringRef itemName,
                                                             CFURLRef toolURL) CF_NOEXCEPT;

/* Whether candidateURL is a trusted copy of toolURL: on 0 *trusted is written (a missing candidate is
 * not trusted); on failure (toolURL missing: ENOENT; a URL without a path: coreFoundationUnknownErr)
 * it is not. */
KESTRIN_TOOL_COPY_EXPORT OSStatus KestrinIsTrustedToolCopy(CFURLRef toolURL, CFURLRef candidateURL,
                                                           Boolean *trusted) CF_NOEXCEPT;

/* Copies the file at sourcePath to destinationPath (created with the source's permission bits
 * without set-user-ID, set-group-ID and sticky, less the umask; an existing file is truncated and
 * keeps its mode), then gives it the source's access and modification times to the microsecond.
 * Result 0, an errno value, or the pump's error. */
KESTRIN_TOOL_COPY_EXPORT OSStatus KestrinCloneFile(const char *sourcePath,
                                                   const char *destinationPath) CF_NOEXCEPT;

/* By experiment, whether the volume of folder ignores the ownership of its items: a probe file is
 * created in the folder, moved to group kKestrinStaffGroupID when it reads group 99, and removed
 * before the call returns. On 0 *ignoresOwnership is written; otherwise (the creation's status,
 * coreFoundationUnknownErr, dupFNErr, a catalog status, or the errno of chown after the line
 * "chown() failed with error <errno> on file <path>" on standard error) it is not. */
KESTRIN_TOOL_COPY_EXPORT OSStatus KestrinIsFolderIgnoringOwnership(const FSRef *folder,
                                                                   Boolean *ignoresOwnership) CF_NOEXCEPT;

/* Whether the volume that holds item is mounted nosuid. On 0 *noSetuid is written; otherwise (the
 * status of FSRefMakePath, the errno of statvfs) it is not. */
KESTRIN_TOOL_COPY_EXPORT OSStatus KestrinIsVolumeNoSetuid(const FSRef *item, Boolean *noSetuid) CF_NOEXCEPT;

CF_EXTERN_C_END

#endif
