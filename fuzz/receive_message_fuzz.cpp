// One message as a client or the tool receives it: KestrinReceiveMessage on a UNIX stream socket whose
// peer sends a length-prefixed property list, then descriptor transfers as the input describes them,
// then closes. The input:
//   byte 0       how the message's bytes are cut into sends (stream_fuzz::Cut)
//   byte 1       the number of transfers that follow the message (its low 4 bits)
//   one byte per transfer:
//     bits 0-2   descriptors in the transfer's SCM_RIGHTS message (0-7; the protocol sends exactly 1)
//     bit 3      a data byte other than the marker
//     bit 4      two data bytes instead of one
//   the rest     the stream: the length word, in host order, and the text
// Checked: after a failure no descriptor arrived in this process stays open and nothing is returned;
// after a success every number under the descriptor key names a descriptor that arrived in this
// process (one of the files the peer sent, distinct, none that was open before), and closing them
// leaves no descriptor open.
#include <CoreFoundation/CoreFoundation.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "platform/common/cf_owner.h"
#include "plist_fuzz_support.h"
#include "protocol/kestrin_protocol.h"
#include "stream_fuzz_support.h"

using kestrin::CFOwner;
using plist_fuzz::Check;

namespace {

constexpr size_t kFileCount = 7;

// Distinct files for the peer to send, open for the whole run; what arrives is known by its inode.
struct SentFiles {
    std::array<int, kFileCount> fds{};
    std::set<ino_t> inodes;
    SentFiles() {
        for (size_t i = 0; i < kFileCount; ++i) {
            fds[i] = memfd_create(("kestrin-fuzz-" + std::to_string(i)).c_str(), MFD_CLOEXEC);
            Check(fds[i] >= 0, "memfd_create");
            struct stat status;
            Check(fstat(fds[i], &status) == 0, "fstat");
            inodes.insert(status.st_ino);
        }
    }
};

const SentFiles &Files() {
    static const SentFiles kFiles;
    return kFiles;
}

struct Transfer {
    std::vector<uint8_t> data;
    std::vector<int> descriptors;
};

Transfer TransferFrom(uint8_t shape) {
    Transfer transfer;
    const uint8_t marker = (shape & 0x08) != 0 ? 'E' : static_cast<uint8_t>(kKestrinDescriptorMarker);
    transfer.data.assign((shape & 0x10) != 0 ? 2 : 1, marker);
    for (size_t i = 0; i < (shape & 0x07u); ++i) transfer.descriptors.push_back(Files().fds[i]);
    return transfer;
}

void CheckReceived(CFDictionaryRef message, const std::set<int> &openBefore) {
    CFTypeRef list = CFDictionaryGetValue(message, kKestrinDescriptorKey);
    if (list == nullptr) return;
    Check(CFGetTypeID(list) == CFArrayGetTypeID(), "descriptor list is no array");
    auto array = static_cast<CFArrayRef>(list);
    std::set<int> seen;
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
        CFTypeRef element = CFArrayGetValueAtIndex(array, i);
        int fd = -1;
        Check(CFGetTypeID(element) == CFNumberGetTypeID() &&
                  CFNumberGetValue(static_cast<CFNumberRef>(element), kCFNumberIntType, &fd),
              "descriptor list element is no int");
        Check(openBefore.count(fd) == 0, "handed out a descriptor that was open before");
        Check(seen.insert(fd).second, "handed out one descriptor twice");
        struct stat status;
        Check(fstat(fd, &status) == 0, "handed out a descriptor that is not open");
        Check(Files().inodes.count(status.st_ino) == 1, "handed out a descriptor the peer did not send");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    if (size < 2) return 0;
    (void)Files();
    const size_t transferCount = std::min<size_t>(bytes[1] & 0x0F, size - 2);
    const uint8_t *transferBytes = bytes + 2;
    const uint8_t *stream = transferBytes + transferCount;
    const size_t streamSize = size - 2 - transferCount;

    std::vector<Transfer> transfers;
    for (size_t i = 0; i < transferCount; ++i) transfers.push_back(TransferFrom(transferBytes[i]));
    std::vector<stream_fuzz::Piece> pieces = stream_fuzz::Cut(stream, streamSize, bytes[0]);
    const bool paced = pieces.size() > 1;
    for (const Transfer &transfer : transfers) {
        pieces.push_back({transfer.data.data(), transfer.data.size(), transfer.descriptors});
    }

    const std::set<int> openBefore = stream_fuzz::OpenDescriptors();
    {
        stream_fuzz::StreamPeer peer(std::move(pieces), paced);
        CFDictionaryRef message = reinterpret_cast<CFDictionaryRef>(uintptr_t{1});  // written only on success
        const OSStatus status = KestrinReceiveMessage(peer.readerFd(), &message);
        (void)peer.finish();
        if (status == noErr) {
            Check(message != nullptr && CFGetTypeID(message) == CFDictionaryGetTypeID(),
                  "success without a dictionary");
            CFOwner<CFDictionaryRef> received(message);
            CheckReceived(received.get(), openBefore);
            KestrinCloseDescriptors(CFDictionaryGetValue(received.get(), kKestrinDescriptorKey));
        } else {
            Check(message == reinterpret_cast<CFDictionaryRef>(uintptr_t{1}),
                  "result written after a failure");
        }
    }
    Check(stream_fuzz::OpenDescriptors() == openBefore, "a descriptor stayed open");
    return 0;
}
