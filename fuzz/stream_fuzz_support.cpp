#include "stream_fuzz_support.h"

#include <dirent.h>
#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "plist_fuzz_support.h"

namespace stream_fuzz {

std::vector<Piece> Cut(const uint8_t *bytes, size_t size, uint8_t seed) {
    // At most seven cuts, so that waiting for the reader between pieces stays cheap.
    const unsigned cuts = seed & 7u;
    const size_t span = (seed & 8u) != 0 ? std::min<size_t>(size, 16) : size;
    std::vector<size_t> at;
    uint32_t state = seed;
    for (unsigned i = 0; i < cuts && span > 0; ++i) {
        state = state * 1103515245u + 12345u;
        at.push_back((state >> 8) % span);
    }
    at.push_back(0);
    at.push_back(size);
    std::sort(at.begin(), at.end());
    at.erase(std::unique(at.begin(), at.end()), at.end());
    std::vector<Piece> pieces;
    for (size_t i = 0; i + 1 < at.size(); ++i) pieces.push_back({bytes + at[i], at[i + 1] - at[i], {}});
    return pieces;
}

StreamPeer::StreamPeer(std::vector<Piece> pieces, bool paced) : pieces_(std::move(pieces)), paced_(paced) {
    int pair[2];
    plist_fuzz::Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0, "socketpair");
    reader_ = pair[0];
    writer_ = pair[1];
    // Unpaced pieces go from here when the socket takes them all, so that most inputs need no thread.
    if (!paced_ && sendPieces(MSG_DONTWAIT)) {
        close(writer_);
        return;
    }
    thread_ = std::thread([this] {
        (void)sendPieces(0);
        close(writer_);
    });
}

StreamPeer::~StreamPeer() {
    (void)finish();
    close(reader_);
}

// True once the reader has taken every byte sent so far; false when it is done reading. A unix
// socket's send queue (SIOCOUTQ) holds what the reader has not taken yet.
bool StreamPeer::waitUntilTaken() {
    for (unsigned spins = 0;; ++spins) {
        int queued = 0;
        if (ioctl(writer_, SIOCOUTQ, &queued) != 0 || queued == 0) return true;
        if (done_.load()) return false;
        if (spins < 64) {
            sched_yield();
        } else {
            usleep(20);
        }
    }
}

// Sends from where the last call stopped; true once every piece is sent. False when the socket would
// block (with MSG_DONTWAIT) or the reader is done.
bool StreamPeer::sendPieces(int flags) {
    for (; next_ < pieces_.size(); ++next_, offset_ = 0) {
        const Piece &piece = pieces_[next_];
        if (paced_ && offset_ == 0 && !waitUntilTaken()) return false;
        iovec data{};
        std::vector<unsigned char> control;
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        // The descriptors go with the piece's first byte.
        if (offset_ == 0 && !piece.descriptors.empty()) {
            const size_t payload = piece.descriptors.size() * sizeof(int);
            control.assign(CMSG_SPACE(payload), 0);
            message.msg_control = control.data();
            message.msg_controllen = control.size();
            cmsghdr *header = CMSG_FIRSTHDR(&message);
            header->cmsg_len = CMSG_LEN(payload);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            std::memcpy(CMSG_DATA(header), piece.descriptors.data(), payload);
        }
        while (offset_ < piece.size) {
            data.iov_base = const_cast<uint8_t *>(piece.bytes) + offset_;
            data.iov_len = piece.size - offset_;
            const ssize_t n = sendmsg(writer_, &message, MSG_NOSIGNAL | flags);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;  // would block, or the reader is done and shut its end
            offset_ += static_cast<size_t>(n);
            sent_ += static_cast<size_t>(n);
            message.msg_control = nullptr;
            message.msg_controllen = 0;
        }
    }
    return true;
}

size_t StreamPeer::finish() {
    if (thread_.joinable()) {
        done_.store(true);
        // A sender blocked on a full socket gets EPIPE.
        (void)shutdown(reader_, SHUT_RD);
        thread_.join();
    }
    int unread = 0;
    plist_fuzz::Check(ioctl(reader_, FIONREAD, &unread) == 0, "FIONREAD");
    return sent_ - static_cast<size_t>(unread);
}

std::set<int> OpenDescriptors() {
    DIR *folder = opendir("/proc/self/fd");
    plist_fuzz::Check(folder != nullptr, "cannot list /proc/self/fd");
    std::set<int> open;
    while (const dirent *entry = readdir(folder)) {
        if (entry->d_name[0] != '.') open.insert(std::atoi(entry->d_name));
    }
    open.erase(dirfd(folder));
    closedir(folder);
    return open;
}

}  // namespace stream_fuzz
