/* The Folder Manager stand-in: the standard folders of each domain, on Linux places. The whole table
 * is in docs/file-and-folder-manager.md. */
#ifndef KESTRIN_FOLDERS_H
#define KESTRIN_FOLDERS_H

#include <CoreFoundation/CFBase.h>
#include <CoreServices/Files.h>
#include <MacTypes.h>

CF_EXTERN_C_BEGIN

/* Domains (passed where a volume reference number goes). */
enum {
    kOnSystemDisk = -32768L,      /* the system domain */
    kOnAppropriateDisk = -32767L, /* the user domain */
    kSystemDomain = -32766L,      /* /usr (and /etc, /tmp) */
    kLocalDomain = -32765L,       /* /usr/local */
    kNetworkDomain = -32764L,     /* absent unless configured when Kestrin is built: nsvErr */
    kUserDomain = -32763L         /* the home folder from the password database, XDG defaults */
};

/* Folder types: four characters, written in hex (multi-character constants draw warnings). */
enum {
    kApplicationSupportFolderType = 0x61737570 /* 'asup' */,
    kTemporaryFolderType = 0x74656D70 /* 'temp' */,
    kFrameworksFolderType = 0x6672616D /* 'fram' */,
    kPreferencesFolderType = 0x70726566 /* 'pref' */
};

/* createFolder */
enum { kCreateFolder = 1, kDontCreateFolder = 0 };

/* The folder of folderType in the domain vRefNum. With kCreateFolder, missing folders below the
 * domain's root are made (0700 in the user domain, 0755 elsewhere, less the umask); without, a
 * missing folder gives fnfErr. nsvErr: the domain has no place here (the network domain unless
 * configured, a user without a home folder); fnfErr: the domain has no folder of that type. */
CF_EXPORT OSErr FSFindFolder(FSVolumeRefNum vRefNum, OSType folderType, Boolean createFolder,
                             FSRef *foundRef) CF_NOEXCEPT;

CF_EXTERN_C_END

#endif
