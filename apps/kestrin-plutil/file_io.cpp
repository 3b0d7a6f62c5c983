/*
 * Moves whole documents between files or the standard streams and property-list objects. On the
 * way in, a file is read to its end, its first significant byte picks the JSON or the
 * CoreFoundation parser, and the format found can be handed back, so that a caller can later
 * encode the list the same way. On the way out, a list is encoded to bytes in memory, and a
 * separate call replaces the target through a temporary file and a rename. Functions that can fail
 * return false with a one-line reason.
 */
#include "file_io.h"

#include <CoreFoundation/KestrinPropertyListJSON.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "../../platform/common/exact_io.h"
#include "../../platform/common/unique_fd.h"
#include "document_heap.h"

namespace {

// Leaves the cause of a failure in errno, so that callers treat it like a failed system call; a
// transfer that stopped short without an error counts as EIO. Callers must read errno before
// making another call.
bool WriteAll(int fd, const unsigned char *bytes, size_t length) {
    const kestrin::Transfer written = kestrin::WriteExactly(fd, bytes, length);
    if (!written.complete()) errno = written.error != 0 ? written.error : EIO;
    return written.complete();
}

std::string Reason(int error) { return std::strerror(error); }

// The description of a codec's error, or a generic reason when there is none.
std::string Describe(CFErrorRef error, const char *fallback) {
    if (error == nullptr) return fallback;
    kestrin::CFOwner<CFStringRef> description(CFErrorCopyDescription(error));
    char text[512];
    if (description && CFStringGetCString(description.get(), text, sizeof text, kCFStringEncodingUTF8))
        return text;
    return fallback;
}

// Looks at one byte, after an optional byte-order mark and white space. XML starts with '<' and a
// binary list with 'b', neither of which is in the set. Empty or blank input is not JSON and goes
// to the CoreFoundation parser.
bool LooksLikeJSON(const unsigned char *bytes, size_t length) {
    size_t i = length >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF ? 3 : 0;
    while (i < length && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r')) ++i;
    if (i == length) return false;
    unsigned char c = bytes[i];
    return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' ||
           c == 'n';
}

// The folder that holds path's last component: "." for a bare name, "/" for a name in the root.
std::string FolderOf(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool ReadWholeFile(const std::string &path, kestrin::FileContents &contents, std::string &reason) {
    const bool standardInput = path == "-";
    // For standard input the owner holds -1, so the process's own descriptor is not closed on
    // return.
    kestrin::UniqueFd owned(standardInput ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const int fd = standardInput ? STDIN_FILENO : owned.get();
    if (fd < 0) {
        reason = Reason(errno);
        return false;
    }
    struct stat info {};
    const bool known = fstat(fd, &info) == 0;
    // Opening a directory for reading succeeds, so it is refused here, before any attempt to read
    // it.
    if (!standardInput && known && S_ISDIR(info.st_mode)) {
        reason = Reason(EISDIR);
        return false;
    }
    // The size is only a hint: if fstat fails it is 0, and the file is still read to its end.
    const size_t expectedSize = known ? kestrin::ExpectedReadSize(info) : 0;
    // Has to come before the read, so that the input buffer can come from the grown heap.
    PrepareHeapForDocument(expectedSize);
    const int error = kestrin::ReadToEnd(fd, expectedSize, contents);
    if (error != 0) {
        reason = Reason(error);
        return false;
    }
    return true;
}

bool WriteWholeFile(const std::string &path, const unsigned char *bytes, size_t length, std::string &reason) {
    // Standard output is written directly, so a failure may leave part of the document already
    // sent.
    if (path == "-") {
        if (!WriteAll(STDOUT_FILENO, bytes, length)) {
            reason = Reason(errno);
            return false;
        }
        return true;
    }
    // Opened first, so that a folder that cannot be synced leaves the target as it was.
    kestrin::UniqueFd folder(open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        reason = Reason(errno);
        return false;
    }
    // Beside the target, because rename works only within one file system. mkostemp fills in the
    // six X characters in place, so temporary then holds the real name.
    std::string temporary = path + ".XXXXXX";
    kestrin::UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.valid()) {
        reason = Reason(errno);
        return false;
    }
    // A symbolic link at the path is replaced, never written through (see the header), so only a
    // regular file there hands its mode on.
    struct stat existing {};
    // umask can be read only by setting it, so it is set to 0 and put back at once.
    mode_t mask = umask(0);
    (void)umask(mask);
    // With a umask of 022 this gives 0644.
    mode_t mode = 0666 & ~mask;  // a new file, as open(2) would create it
    if (lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) mode = existing.st_mode & 07777;
    // mkostemp creates the file with mode 0600, hence the fchmod. The chain stops at the first
    // step that fails, so errno belongs to that step; it is saved below before close can change
    // it.
    bool written = fchmod(fd.get(), mode) == 0 && WriteAll(fd.get(), bytes, length) && fsync(fd.get()) == 0;
    int error = errno;
    // release() keeps the owner from closing the descriptor a second time. An error from close
    // counts only when the steps before it succeeded, so the first cause is the one reported.
    if (close(fd.release()) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && rename(temporary.c_str(), path.c_str()) == 0) {
        // The rename is an entry in the folder: until the folder is synced, a crash can take it back and
        // leave the old file, or none, after the command reported success.
        if (fsync(folder.get()) == 0 || errno == EINVAL) return true;  // EINVAL: no folder sync there
        // The new file is already in place here; false means that the rename may not survive a
        // crash.
        reason = Reason(errno);
        return false;
    }
    // written is still true only when rename was what failed. Its errno is taken before unlink can
    // overwrite it.
    if (written) error = errno;
    (void)unlink(temporary.c_str());
    reason = Reason(error);
    return false;
}

bool ParsePlistFormat(const std::string &name, PlistFormat &format) {
    if (name == "xml1") {
        format = PlistFormat::kXML;
    } else if (name == "binary1") {
        format = PlistFormat::kBinary;
    } else if (name == "json") {
        format = PlistFormat::kJSON;
    } else {
        return false;
    }
    return true;
}

bool ParsePropertyList(const unsigned char *bytes, size_t length, CFOptionFlags options,
                       kestrin::CFOwner<CFPropertyListRef> &plist, std::string &reason, PlistFormat *format) {
    // The data object borrows bytes: it makes no copy, and kCFAllocatorNull keeps it from freeing
    // them. The caller's buffer must stay alive during the call.
    kestrin::CFOwner<CFDataRef> data(CFDataCreateWithBytesNoCopy(
        kCFAllocatorDefault, bytes, static_cast<CFIndex>(length), kCFAllocatorNull));
    if (!data) {
        reason = Reason(ENOMEM);
        return false;
    }
    kestrin::CFOwner<CFErrorRef> error;
    const bool json = LooksLikeJSON(bytes, length);
    CFPropertyListFormat found = kCFPropertyListXMLFormat_v1_0;
    kestrin::CFOwner<CFPropertyListRef> parsed(
        json ? KestrinPropertyListCreateWithJSONData(kCFAllocatorDefault, data.get(), options, error.out())
             : CFPropertyListCreateWithData(kCFAllocatorDefault, data.get(), options, &found, error.out()));
    if (!parsed) {
        reason = Describe(error.get(), "not a property list");
        return false;
    }
    if (format != nullptr) {
        *format =
            json ? PlistFormat::kJSON
                 : (found == kCFPropertyListBinaryFormat_v1_0 ? PlistFormat::kBinary : PlistFormat::kXML);
    }
    // plist and format are set only on success, so a failed parse leaves the caller's values
    // alone.
    plist.reset(parsed.release());
    return true;
}

bool LoadPropertyList(const std::string &path, CFOptionFlags options,
                      kestrin::CFOwner<CFPropertyListRef> &plist, std::string &reason, PlistFormat *format) {
    kestrin::FileContents bytes;
    if (!ReadWholeFile(path, bytes, reason)) return false;
    return ParsePropertyList(bytes.data(), bytes.size(), options, plist, reason, format);
}

bool EncodePropertyList(CFPropertyListRef plist, PlistFormat format, kestrin::CFOwner<CFDataRef> &document,
                        std::string &reason) {
    kestrin::CFOwner<CFErrorRef> error;
    switch (format) {
        case PlistFormat::kXML:
            document.reset(CFPropertyListCreateData(kCFAllocatorDefault, plist, kCFPropertyListXMLFormat_v1_0,
                                                    0, error.out()));
            break;
        case PlistFormat::kBinary:
            document.reset(CFPropertyListCreateData(kCFAllocatorDefault, plist,
                                                    kCFPropertyListBinaryFormat_v1_0, 0, error.out()));
            break;
        case PlistFormat::kJSON:
            document.reset(KestrinPropertyListCreateJSONData(kCFAllocatorDefault, plist, 0, error.out()));
            break;
    }
    if (document) return true;
    reason = Describe(error.get(), "cannot be written in that format");
    return false;
}
