/* The File Manager stand-in: file references (FSRef), creating, finding, reading and changing the
 * catalog information of, and deleting files and folders. An FSRef names an object by its absolute
 * path; see docs/file-and-folder-manager.md for what each call does on Linux and which OSErr stands
 * for which errno. */
#ifndef KESTRIN_FILES_H
#define KESTRIN_FILES_H

#include <CoreFoundation/CFBase.h>
#include <MacTypes.h>

CF_EXTERN_C_BEGIN

/* An object of the file system, named by its absolute path (NUL-terminated, at most 4095 bytes).
 * Opaque: made only by the calls below, copied freely. A zeroed FSRef names nothing. */
typedef struct FSRef {
    UInt8 hidden[4096];
} FSRef;
typedef FSRef *FSRefPtr;

/* Not supported here: every FSSpecPtr argument must be NULL. */
typedef struct FSSpec FSSpec;
typedef FSSpec *FSSpecPtr;

typedef SInt16 FSVolumeRefNum;

/* Names are UTF-16, at most 255 units. */
typedef struct HFSUniStr255 {
    UInt16 length;
    UniChar unicode[255];
} HFSUniStr255;

enum { kTextEncodingUnknown = 0xFFFF };

typedef UInt32 FSCatalogInfoBitmap;
enum {
    kFSCatInfoNone = 0x00000000,
    kFSCatInfoNodeFlags = 0x00000002, /* nodeFlags */
    kFSCatInfoNodeID = 0x00000010,    /* nodeID: the inode number's low 32 bits */
    kFSCatInfoPermissions = 0x00000400,
    kFSCatInfoDataSizes = 0x00004000 /* dataLogicalSize, dataPhysicalSize */
};

enum { kFSNodeIsDirectoryMask = 0x0010 };

/* The owner, group and mode of an item. On a volume without Unix ownership (FAT, exFAT, NTFS) every
 * item reports owner and group 99, and changes of owner and group are accepted and ignored. */
typedef struct FSPermissionInfo {
    UInt32 userID;
    UInt32 groupID;
    UInt8 reserved1;
    UInt8 userAccess; /* always 0 here */
    UInt16 mode;      /* st_mode: file type and permission bits */
    UInt32 reserved2;
} FSPermissionInfo;

/* The fields of an item's catalog information that this stand-in fills; each only when its bit is
 * asked for. */
typedef struct FSCatalogInfo {
    UInt16 nodeFlags;
    FSVolumeRefNum volume; /* always 0 here */
    UInt32 parentDirID;    /* always 0 here */
    UInt32 nodeID;
    FSPermissionInfo permissions;
    UInt64 dataLogicalSize;
    UInt64 dataPhysicalSize;
} FSCatalogInfo;

/* A reference for the object at path (symbolic links resolved, made absolute); fnfErr when nothing
 * is there. *isDirectory, when given, tells whether it is a folder. */
CF_EXPORT OSStatus FSPathMakeRef(const UInt8 *path, FSRef *ref, Boolean *isDirectory) CF_NOEXCEPT;

/* A reference for the item called name (UTF-16, at most 255 units) in the folder parentRef; the item
 * must exist (a symbolic link is named itself, not followed). textEncodingHint is ignored. */
CF_EXPORT OSErr FSMakeFSRefUnicode(const FSRef *parentRef, UniCharCount nameLength, const UniChar *name,
                                   TextEncoding textEncodingHint, FSRef *newRef) CF_NOEXCEPT;

/* Creates the file called name in parentRef, exclusively (dupFNErr when any item, a symbolic link
 * included, has the name), with mode 0666 less the umask. whichInfo must be kFSCatInfoNone. newRef,
 * when given, receives its reference; newSpec must be NULL. */
CF_EXPORT OSErr FSCreateFileUnicode(const FSRef *parentRef, UniCharCount nameLength, const UniChar *name,
                                    FSCatalogInfoBitmap whichInfo, const FSCatalogInfo *catalogInfo,
                                    FSRef *newRef, FSSpecPtr newSpec) CF_NOEXCEPT;

/* Creates the folder called name in parentRef, with mode 0777 less the umask (dupFNErr when the name
 * is taken). whichInfo must be kFSCatInfoNone; newSpec must be NULL; newDirID, when given, receives
 * the folder's nodeID. */
CF_EXPORT OSErr FSCreateDirectoryUnicode(const FSRef *parentRef, UniCharCount nameLength, const UniChar *name,
                                         FSCatalogInfoBitmap whichInfo, const FSCatalogInfo *catalogInfo,
                                         FSRef *newRef, FSSpecPtr fsSpec, UInt32 *newDirID) CF_NOEXCEPT;

/* Reads the fields that whichInfo asks for (kFSCatInfoNodeFlags, kFSCatInfoNodeID,
 * kFSCatInfoPermissions, kFSCatInfoDataSizes; other bits give paramErr). outName, when given,
 * receives the item's name, parentRef its folder (zeroed for the root); fsSpec must be NULL. */
CF_EXPORT OSErr FSGetCatalogInfo(const FSRef *ref, FSCatalogInfoBitmap whichInfo, FSCatalogInfo *catalogInfo,
                                 HFSUniStr255 *outName, FSSpecPtr fsSpec, FSRef *parentRef) CF_NOEXCEPT;

/* Writes the fields that whichInfo names; only kFSCatInfoPermissions can be written (owner and group,
 * then the permission bits of mode when they differ from the item's). Other bits give paramErr. */
CF_EXPORT OSErr FSSetCatalogInfo(const FSRef *ref, FSCatalogInfoBitmap whichInfo,
                                 const FSCatalogInfo *catalogInfo) CF_NOEXCEPT;

/* Removes the file, symbolic link or empty folder (fBsyErr for a folder that is not empty). */
CF_EXPORT OSErr FSDeleteObject(const FSRef *ref) CF_NOEXCEPT;

/* The reference's path, NUL-terminated, into path; buffersTooSmall when it needs more than
 * pathBufferSize bytes (nothing is written then). */
CF_EXPORT OSStatus FSRefMakePath(const FSRef *ref, UInt8 *path, UInt32 pathBufferSize) CF_NOEXCEPT;

CF_EXTERN_C_END

#endif
