// What the File and Folder Manager stand-in's files share: the errno to OSErr table, the path inside
// an FSRef, and the translation of UTF-16 names into file-system names.
#pragma once

#include <CoreServices/Files.h>
#include <MacTypes.h>
#include <stddef.h>

namespace kestrin::coreservices {

// The one translation of errno values into the File Manager's codes (the table is in
// docs/file-and-folder-manager.md). 0 gives noErr; a value without an entry gives ioErr.
OSErr OSErrFromErrno(int error) noexcept;
// OSErrFromErrno(errno), ioErr when errno is 0.
OSErr OSErrFromLastError() noexcept;
// noErr when ok, else err.
inline OSErr OSErrUnless(bool ok, OSErr err) noexcept { return ok ? static_cast<OSErr>(noErr) : err; }

// Bytes an FSRef can hold, the terminating NUL included.
inline constexpr size_t kRefPathBytes = sizeof(FSRef::hidden);
// Most UTF-16 units in a name, and most bytes of its UTF-8 form with the terminating NUL.
inline constexpr UniCharCount kMaxNameUnits = 255;
inline constexpr size_t kNameBytes = kMaxNameUnits * 3 + 1;

// The absolute path that ref names, or nullptr when ref is null or names nothing.
const char *PathOf(const FSRef *ref) noexcept;
// Makes ref name the absolute path of length bytes; false (ref untouched) when it is no absolute path
// or does not fit.
bool SetPath(FSRef *ref, const char *path, size_t length) noexcept;

// The UTF-8 form of a File Manager name into out (kNameBytes): bdNamErr when it is empty, longer than
// 255 units, holds an unpaired surrogate, a NUL or '/', or is "." or ".."; paramErr for a null name.
OSErr NameToUtf8(UniCharCount length, const UniChar *name, char *out) noexcept;

// The path of the item called name in the folder parentRef, into out (kRefPathBytes).
OSErr ChildPath(const FSRef *parentRef, UniCharCount length, const UniChar *name, char *out) noexcept;

}  // namespace kestrin::coreservices
