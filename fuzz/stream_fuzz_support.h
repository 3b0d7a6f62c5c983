// The client end of a UNIX stream socket for the protocol's fuzz targets, and a count of the open
// descriptors for their leak checks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace stream_fuzz {

// One send: its bytes and the descriptors that go with them in one SCM_RIGHTS message (borrowed,
// none for a plain write).
struct Piece {
    const uint8_t *bytes = nullptr;
    size_t size = 0;
    std::vector<int> descriptors;
};

// Cuts size bytes into pieces at up to seven places that a seed byte decides: its low 3 bits give the
// number of cuts (0 sends the bytes whole), bit 3 keeps them within the first 16 bytes (the length
// word and what follows it), and the seed starts the sequence that places them.
std::vector<Piece> Cut(const uint8_t *bytes, size_t size, uint8_t seed);

// A socket pair whose far end is fed the pieces, in order, and then closed. Paced, a thread sends each
// piece only once the reader has taken everything sent before it, so the reader's reads end where the
// pieces end, on every run alike; otherwise everything goes at once. Nothing is sent once finish() is
// called.
class StreamPeer {
  public:
    StreamPeer(std::vector<Piece> pieces, bool paced);
    StreamPeer(const StreamPeer &) = delete;
    StreamPeer &operator=(const StreamPeer &) = delete;
    ~StreamPeer();

    int readerFd() const { return reader_; }
    // Stops the sender and gives the number of bytes the reader took off the stream.
    size_t finish();

  private:
    bool sendPieces(int flags);
    bool waitUntilTaken();

    int reader_ = -1;
    int writer_ = -1;
    std::vector<Piece> pieces_;
    bool paced_ = false;
    size_t next_ = 0;    // the piece being sent
    size_t offset_ = 0;  // and how much of it went
    std::atomic<bool> done_{false};
    size_t sent_ = 0;
    std::thread thread_;
};

// The descriptors open in this process, by number (the entries of /proc/self/fd).
std::set<int> OpenDescriptors();

}  // namespace stream_fuzz
