// File references: an FSRef holds the absolute path of the object it names. Making one, reading its
// path back, and turning it into a URL and back.
#include <CoreFoundation/CFURL.h>
#include <CoreServices/Files.h>
#include <CoreServices/MacErrors.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "../common/owner.h"
#include "file_manager_internal.h"

namespace kestrin::coreservices {

// Paths, names and URLs come in, are checked against the file system and end up as path bytes in
// an FSRef; other functions take those bytes back out. SetPath is the one writer of the hidden
// bytes and PathOf the one reader. PathOf refuses a ref whose bytes lack a leading slash or a NUL
// within kRefPathBytes, so the strlen calls on its result stay inside the ref. A ref is only a
// path, so it goes stale when its object is moved or deleted.
const char *PathOf(const FSRef *ref) noexcept {
    if (ref == nullptr || ref->hidden[0] != '/') return nullptr;
    const char *path = reinterpret_cast<const char *>(ref->hidden);
    return memchr(path, '\0', kRefPathBytes) != nullptr ? path : nullptr;
}

// The length must leave room for a NUL. Zeroing the whole tail supplies the terminator PathOf
// looks for and leaves no bytes of an earlier, longer path. A refused path leaves the ref
// untouched.
bool SetPath(FSRef *ref, const char *path, size_t length) noexcept {
    if (length == 0 || path[0] != '/' || length >= kRefPathBytes) return false;
    memcpy(ref->hidden, path, length);
    memset(ref->hidden + length, 0, kRefPathBytes - length);
    return true;
}

// There is no bound check on out: it needs three bytes for each UTF-16 unit plus the NUL, since a
// surrogate pair takes four bytes for two units. After an error its contents may be partial and
// unterminated.
OSErr NameToUtf8(UniCharCount length, const UniChar *name, char *out) noexcept {
    if (name == nullptr && length != 0) return paramErr;
    if (length == 0 || length > kMaxNameUnits) return bdNamErr;
    size_t used = 0;
    for (UniCharCount i = 0; i < length; ++i) {
        UTF32Char c = name[i];
        if (c >= 0xDC00 && c <= 0xDFFF) return bdNamErr;  // a low surrogate without its high one
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 == length || name[i + 1] < 0xDC00 || name[i + 1] > 0xDFFF) return bdNamErr;
            // The pre-increment consumes the low surrogate too: D83D DE00 gives 0x10000 + 0xF400 +
            // 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (name[++i] - 0xDC00);
        }
        // A NUL would cut the C string short, and a slash would turn one name into several path
        // components.
        if (c == 0 || c == '/') return bdNamErr;
        if (c < 0x80) {
            out[used++] = static_cast<char>(c);
        } else if (c < 0x800) {
            out[used++] = static_cast<char>(0xC0 | (c >> 6));
            out[used++] = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out[used++] = static_cast<char>(0xE0 | (c >> 12));
            out[used++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[used++] = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out[used++] = static_cast<char>(0xF0 | (c >> 18));
            out[used++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out[used++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[used++] = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    out[used] = '\0';
    // These would name the parent folder itself or the one above it, not a child.
    if (strcmp(out, ".") == 0 || strcmp(out, "..") == 0) return bdNamErr;
    return noErr;
}

OSErr ChildPath(const FSRef *parentRef, UniCharCount length, const UniChar *name, char *out) noexcept {
    const char *parent = PathOf(parentRef);
    if (parent == nullptr) return paramErr;
    char utf8[kNameBytes];
    const OSErr err = NameToUtf8(length, name, utf8);
    if (err != noErr) return err;
    const size_t parentLength = strlen(parent);
    // The root path already ends in a slash: "/" and "tmp" need 1 + 0 + 3 bytes, "/usr" and "lib"
    // 4 + 1 + 3.
    const bool atRoot = parent[parentLength - 1] == '/';
    const size_t nameLength = strlen(utf8);
    const size_t total = parentLength + (atRoot ? 0 : 1) + nameLength;
    if (total >= kRefPathBytes) return bdNamErr;
    memcpy(out, parent, parentLength);
    size_t used = parentLength;
    if (!atRoot) out[used++] = '/';
    memcpy(out + used, utf8, nameLength + 1);
    return noErr;
}

}  // namespace kestrin::coreservices

using kestrin::coreservices::ChildPath;
using kestrin::coreservices::kRefPathBytes;
using kestrin::coreservices::OSErrFromLastError;
using kestrin::coreservices::PathOf;
using kestrin::coreservices::SetPath;

OSStatus FSPathMakeRef(const UInt8 *path, FSRef *ref, Boolean *isDirectory) noexcept {
    if (path == nullptr || ref == nullptr || path[0] == '\0') return paramErr;
    // Cleared so that a stale value is not reported if a call fails without setting errno.
    errno = 0;
    // realpath follows symbolic links, so the ref names the link's target.
    kestrin::MallocOwner<char> resolved(realpath(reinterpret_cast<const char *>(path), nullptr));
    if (!resolved) return OSErrFromLastError();
    struct stat info;
    if (stat(resolved.get(), &info) != 0) return OSErrFromLastError();
    if (!SetPath(ref, resolved.get(), strlen(resolved.get()))) return bdNamErr;
    if (isDirectory != nullptr) *isDirectory = S_ISDIR(info.st_mode);
    return noErr;
}

OSErr FSMakeFSRefUnicode(const FSRef *parentRef, UniCharCount nameLength, const UniChar *name,
                         TextEncoding textEncodingHint, FSRef *newRef) noexcept {
    (void)textEncodingHint;  // names are UTF-16 already
    if (newRef == nullptr) return paramErr;
    char path[kRefPathBytes];
    const OSErr err = ChildPath(parentRef, nameLength, name, path);
    if (err != noErr) return err;
    struct stat info;
    // lstat accepts a symbolic link itself, even a dangling one, unlike FSPathMakeRef.
    if (lstat(path, &info) != 0) return OSErrFromLastError();
    (void)SetPath(newRef, path, strlen(path));
    return noErr;
}

OSStatus FSRefMakePath(const FSRef *ref, UInt8 *path, UInt32 pathBufferSize) noexcept {
    const char *own = PathOf(ref);
    if (own == nullptr || path == nullptr) return paramErr;
    const size_t length = strlen(own);
    if (length + 1 > pathBufferSize) return buffersTooSmall;
    memcpy(path, own, length + 1);
    return noErr;
}

CFURLRef CFURLCreateFromFSRef(CFAllocatorRef allocator, const FSRef *fsRef) noexcept {
    const char *path = PathOf(fsRef);
    struct stat info;
    if (path == nullptr || lstat(path, &info) != 0) return nullptr;
    return CFURLCreateFromFileSystemRepresentation(allocator, reinterpret_cast<const UInt8 *>(path),
                                                   static_cast<CFIndex>(strlen(path)), S_ISDIR(info.st_mode));
}

// Going through FSPathMakeRef means the object must exist, and a URL of a symbolic link yields a
// ref to its target.
Boolean CFURLGetFSRef(CFURLRef url, FSRef *fsRef) noexcept {
    UInt8 path[kRefPathBytes];
    if (url == nullptr || fsRef == nullptr ||
        !CFURLGetFileSystemRepresentation(url, true, path, static_cast<CFIndex>(sizeof path))) {
        return false;
    }
    return FSPathMakeRef(path, fsRef, nullptr) == noErr;
}
