#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

class Descriptor {
  public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            int saved = errno;
            (void)close(fd_);
            errno = saved;
        }
    }
    int get() const noexcept { return fd_; }
    int release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

bool WriteAll(int fd, const unsigned char *bytes, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

std::string Reason(int error) { return std::strerror(error); }

}  // namespace

bool ReadWholeFile(const std::string &path, std::vector<unsigned char> &bytes, std::string &reason) {
    bool standardInput = path == "-";
    Descriptor fd(standardInput ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        reason = Reason(errno);
        return false;
    }
    struct stat info {};
    if (!standardInput && fstat(fd.get(), &info) == 0 && S_ISDIR(info.st_mode)) {
        reason = Reason(EISDIR);
        return false;
    }
    bytes.clear();
    unsigned char block[65536];
    for (;;) {
        ssize_t n = read(fd.get(), block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            reason = Reason(errno);
            if (standardInput) (void)fd.release();
            return false;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), block, block + n);
    }
    if (standardInput) (void)fd.release();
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
    Descriptor fd(mkostemp(temporary.data(), O_CLOEXEC));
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
