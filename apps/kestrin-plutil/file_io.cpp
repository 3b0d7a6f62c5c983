#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "../../platform/common/exact_io.h"
#include "../../platform/common/unique_fd.h"
#include "document_heap.h"

namespace {

bool WriteAll(int fd, const unsigned char *bytes, size_t length) {
    const kestrin::Transfer written = kestrin::WriteExactly(fd, bytes, length);
    if (!written.complete()) errno = written.error != 0 ? written.error : EIO;
    return written.complete();
}

std::string Reason(int error) { return std::strerror(error); }

}  // namespace

bool ReadWholeFile(const std::string &path, kestrin::FileContents &contents, std::string &reason) {
    const bool standardInput = path == "-";
    kestrin::UniqueFd owned(standardInput ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const int fd = standardInput ? STDIN_FILENO : owned.get();
    if (fd < 0) {
        reason = Reason(errno);
        return false;
    }
    struct stat info {};
    const bool known = fstat(fd, &info) == 0;
    if (!standardInput && known && S_ISDIR(info.st_mode)) {
        reason = Reason(EISDIR);
        return false;
    }
    const size_t expectedSize = known ? kestrin::ExpectedReadSize(info) : 0;
    PrepareHeapForDocument(expectedSize);
    const int error = kestrin::ReadToEnd(fd, expectedSize, contents);
    if (error != 0) {
        reason = Reason(error);
        return false;
    }
    return true;
}

bool WriteWholeFile(const std::string &path, const unsigned char *bytes, size_t length, std::string &reason) {
    if (path == "-") {
        if (!WriteAll(STDOUT_FILENO, bytes, length)) {
            reason = Reason(errno);
            return false;
        }
        return true;
    }
    std::string temporary = path + ".XXXXXX";
    kestrin::UniqueFd fd(mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        reason = Reason(errno);
        return false;
    }
    struct stat existing {};
    mode_t mask = umask(0);
    (void)umask(mask);
    mode_t mode = 0666 & ~mask;  // a new file, as open(2) would create it
    if (stat(path.c_str(), &existing) == 0) mode = existing.st_mode & 07777;
    bool written = fchmod(fd.get(), mode) == 0 && WriteAll(fd.get(), bytes, length) && fsync(fd.get()) == 0;
    int error = errno;
    if (close(fd.release()) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && rename(temporary.c_str(), path.c_str()) == 0) return true;
    if (written) error = errno;
    (void)unlink(temporary.c_str());
    reason = Reason(error);
    return false;
}
