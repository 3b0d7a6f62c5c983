// One request as the tool reads it: KestrinReadPlist on a UNIX stream socket whose peer sends the
// input's bytes and closes. The first byte decides how the bytes are cut into sends (its low 4 bits, so
// the reader meets short reads at chosen places) and, with bit 4, that a descriptor goes along with the
// first send, as a client may send one; the rest is the stream: the length word, in host order, and the
// text. The outcome must be what the stream's content alone decides, however it was cut:
//   - fewer than 4 bytes, or fewer text bytes than announced: EPIPE;
//   - a length of 0: paramErr; above kKestrinMaxMessageBytes: memFullErr, nothing past the word read;
//   - text that is not a property list: coreFoundationUnknownErr; one that is no dictionary: paramErr;
//   - otherwise the dictionary that parsing the text in memory gives, nothing past the text read.
// The result is null after every failure, and no descriptor stays open (none sent along arrives).
#include <CoreFoundation/CoreFoundation.h>
#include <CoreServices/MacErrors.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "platform/common/cf_owner.h"
#include "plist_fuzz_support.h"
#include "protocol/kestrin_protocol.h"
#include "stream_fuzz_support.h"

using kestrin::CFOwner;
using plist_fuzz::Check;

namespace {

struct Outcome {
    OSStatus status;
    size_t consumed;            // bytes the reader takes off the stream
    CFOwner<CFTypeRef> parsed;  // the text parsed in memory, when it got that far
};

Outcome Expected(const uint8_t *stream, size_t size) {
    uint32_t length = 0;
    if (size < sizeof length) return {EPIPE, size, {}};
    std::memcpy(&length, stream, sizeof length);
    if (length == 0) return {paramErr, sizeof length, {}};
    if (length > kKestrinMaxMessageBytes) return {memFullErr, sizeof length, {}};
    if (size - sizeof length < length) return {EPIPE, size, {}};
    CFOwner<CFDataRef> text(plist_fuzz::WrapBytes(stream + sizeof length, length));
    CFOwner<CFTypeRef> parsed(
        CFPropertyListCreateFromXMLData(kCFAllocatorDefault, text.get(), kCFPropertyListImmutable, nullptr));
    const size_t consumed = sizeof length + length;
    if (!parsed) return {coreFoundationUnknownErr, consumed, {}};
    if (CFGetTypeID(parsed.get()) != CFDictionaryGetTypeID()) return {paramErr, consumed, {}};
    return {noErr, consumed, std::move(parsed)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    if (size == 0) return 0;
    const uint8_t *stream = bytes + 1;
    const size_t streamSize = size - 1;
    static const int kSentAlong = memfd_create("kestrin-fuzz-sent-along", MFD_CLOEXEC);
    Check(kSentAlong >= 0, "memfd_create");
    std::vector<stream_fuzz::Piece> pieces = stream_fuzz::Cut(stream, streamSize, bytes[0]);
    if ((bytes[0] & 0x10) != 0 && !pieces.empty() && pieces[0].size > 0) pieces[0].descriptors = {kSentAlong};
    const std::set<int> openBefore = stream_fuzz::OpenDescriptors();
    {
        const bool paced = pieces.size() > 1;
        stream_fuzz::StreamPeer peer(std::move(pieces), paced);
        CFDictionaryRef dictionary = reinterpret_cast<CFDictionaryRef>(uintptr_t{1});  // must be overwritten
        const OSStatus status = KestrinReadPlist(peer.readerFd(), &dictionary);
        CFOwner<CFDictionaryRef> read(status == noErr ? dictionary : nullptr);
        const size_t consumed = peer.finish();

        const Outcome expected = Expected(stream, streamSize);
        Check(status == expected.status, "status differs from what the stream decides");
        Check(consumed == expected.consumed, "read other than the length word and the text it announces");
        if (status == noErr) {
            Check(read.get() != nullptr && CFEqual(read.get(), expected.parsed.get()),
                  "dictionary differs from the text parsed in memory");
        } else {
            Check(dictionary == nullptr, "result not null after a failure");
        }
    }
    Check(stream_fuzz::OpenDescriptors() == openBefore, "a descriptor stayed open");
    return 0;
}
