// The wire protocol between the tool and its clients.
//
// Invariants:
// - Nothing here closes the descriptors it reads from or writes to, nor the descriptors it sends.
// - A reader allocates at most kKestrinMaxMessageBytes for one message, and only after the length word
//   has been checked; nothing past a refused length word is read.
// - A descriptor that arrives with a transfer this side refuses is closed here, never handed out.
// - Signal state is never touched: a write to a vanished peer raises SIGPIPE unless the caller ignores it.
#include "protocol/kestrin_protocol.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/common/cf_owner.h"
#include "platform/common/errno_status.h"
#include "platform/common/exact_io.h"
#include "platform/common/unique_fd.h"
#include "plist/pl_store.h"
#include "plist/pl_utilities.h"

using kestrin::CFOwner;
using kestrin::MallocOwner;

namespace {

// Every caller abandons the exchange after a failure, so a failed close is of no use to anyone; errno
// is kept so that it still describes the failure being reported.
using kestrin::CloseQuietly;

// Fills in the contract of the exact routines from the one loop: a call that moved nothing is EPIPE.
OSStatus ExactStatus(const kestrin::Transfer &transfer, size_t *transferred) noexcept {
    if (transferred != nullptr) *transferred = transfer.moved;
    if (transfer.error != 0) return transfer.error;
    return transfer.ended ? EPIPE : noErr;
}

// Room for exactly one SCM_RIGHTS message carrying one int, aligned for cmsghdr.
union DescriptorControl {
    cmsghdr header;
    unsigned char bytes[CMSG_SPACE(sizeof(int))];
};

// Closes every descriptor that the control data of a refused transfer placed in this process.
void CloseArrivedDescriptors(msghdr *message) noexcept {
    if (message->msg_control == nullptr) return;
    for (cmsghdr *control = CMSG_FIRSTHDR(message); control != nullptr;
         control = CMSG_NXTHDR(message, control)) {
        if (control->cmsg_level != SOL_SOCKET || control->cmsg_type != SCM_RIGHTS) continue;
        if (control->cmsg_len < CMSG_LEN(0)) continue;
        size_t count = (control->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const unsigned char *payload = CMSG_DATA(control);
        for (size_t i = 0; i < count; ++i) {
            int fd = -1;
            memcpy(&fd, payload + i * sizeof(int), sizeof(int));
            if (fd >= 0) CloseQuietly(fd);
        }
    }
}

// The checks of a received transfer, in the order the protocol gives them.
bool IsWellFormedTransfer(const msghdr &message, unsigned char marker, int *fd) noexcept {
    if (marker != static_cast<unsigned char>(kKestrinDescriptorMarker)) return false;
    if (message.msg_flags != 0) return false;
    const cmsghdr *control = CMSG_FIRSTHDR(&message);
    if (control == nullptr || message.msg_controllen != CMSG_SPACE(sizeof(int))) return false;
    if (control->cmsg_len != CMSG_LEN(sizeof(int)) || control->cmsg_level != SOL_SOCKET ||
        control->cmsg_type != SCM_RIGHTS) {
        return false;
    }
    memcpy(fd, CMSG_DATA(control), sizeof(int));
    return *fd >= 0;
}

// Converts a descriptor-list element the way both sender and closer read it; false when it names none.
bool DescriptorFromElement(CFTypeRef element, int *fd) noexcept {
    if (element == nullptr || CFGetTypeID(element) != CFNumberGetTypeID()) return false;
    return CFNumberGetValue(static_cast<CFNumberRef>(element), kCFNumberIntType, fd) != 0;
}

bool IsArray(CFTypeRef value) noexcept { return CFGetTypeID(value) == CFArrayGetTypeID(); }

// Receives count descriptors and appends each, as a number, to received. On failure the descriptors
// already appended stay in the array for the caller to close; one that could not be appended is
// closed here.
OSStatus ReceiveListedDescriptors(int socketFd, CFIndex count, CFMutableArrayRef received) noexcept {
    for (CFIndex i = 0; i < count; ++i) {
        int fd = -1;
        OSStatus status = KestrinReceiveDescriptor(socketFd, &fd);
        if (status != noErr) return status;
        kestrin::UniqueFd arrived(fd);
        CFOwner number(CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &fd));
        if (number) CFArrayAppendValue(received, number.get());
        // An append that ran out of memory leaves the array as it was; the descriptor would be lost.
        if (!number || CFArrayGetCount(received) != i + 1) return coreFoundationUnknownErr;
        (void)arrived.release();  // the array names it now
    }
    return noErr;
}

}  // namespace

OSStatus KestrinReadExactly(int fd, void *buffer, size_t count, size_t *bytesRead) noexcept {
    return ExactStatus(kestrin::ReadExactly(fd, buffer, count), bytesRead);
}

OSStatus KestrinWriteExactly(int fd, const void *buffer, size_t count, size_t *bytesWritten) noexcept {
    return ExactStatus(kestrin::WriteExactly(fd, buffer, count), bytesWritten);
}

OSStatus KestrinPumpStream(int sourceFd, int destinationFd) noexcept {
    MallocOwner<unsigned char> buffer(static_cast<unsigned char *>(malloc(kKestrinPumpBufferBytes)));
    if (!buffer) return ENOMEM;
    for (;;) {
        const kestrin::Transfer gathered =
            kestrin::ReadExactly(sourceFd, buffer.get(), kKestrinPumpBufferBytes);
        // A failed read drops what was gathered: the destination sees whole blocks or nothing.
        if (gathered.error != 0) return gathered.error;
        const OSStatus status = KestrinWriteExactly(destinationFd, buffer.get(), gathered.moved, nullptr);
        if (status != noErr) return status;
        if (gathered.ended) return noErr;
    }
}

OSStatus KestrinReadPlist(int fd, CFDictionaryRef *dictionary) noexcept {
    *dictionary = nullptr;
    uint32_t length = 0;
    OSStatus status = KestrinReadExactly(fd, &length, sizeof(length), nullptr);
    if (status != noErr) return status;
    if (length == 0) return paramErr;
    if (length > kKestrinMaxMessageBytes) return memFullErr;

    MallocOwner<UInt8> text(static_cast<UInt8 *>(malloc(length)));
    if (!text) return ENOMEM;
    status = KestrinReadExactly(fd, text.get(), length, nullptr);
    if (status != noErr) return status;

    // Declared after the text, so the wrapper goes before the bytes it points into.
    CFOwner data(CFDataCreateWithBytesNoCopy(kCFAllocatorDefault, text.get(), static_cast<CFIndex>(length),
                                             kCFAllocatorNull));
    status = PLErrorFromPointer(data.get());
    if (status != noErr) return status;
    CFOwner plist(
        CFPropertyListCreateFromXMLData(kCFAllocatorDefault, data.get(), kCFPropertyListImmutable, nullptr));
    status = PLErrorFromPointer(plist.get());
    if (status != noErr) return status;
    if (CFGetTypeID(plist.get()) != CFDictionaryGetTypeID()) return paramErr;

    *dictionary = static_cast<CFDictionaryRef>(plist.release());
    return noErr;
}

OSStatus KestrinWritePlist(CFPropertyListRef plist, int fd) noexcept {
    CFOwner xml(CFPropertyListCreateXMLData(kCFAllocatorDefault, plist));
    OSStatus status = PLErrorFromPointer(xml.get());
    if (status != noErr) return status;

    // The length word cannot announce more than 32 bits; such a text has no buffer either.
    CFIndex textLength = CFDataGetLength(xml.get());
    if (textLength < 0 || static_cast<uint64_t>(textLength) > UINT32_MAX) return memFullErr;
    uint32_t length = static_cast<uint32_t>(textLength);
    size_t total = sizeof(length) + static_cast<size_t>(length);

    // Length word and text in one buffer and one write, so a message never leaves in two pieces.
    MallocOwner<unsigned char> message(static_cast<unsigned char *>(malloc(total)));
    if (!message) return ENOMEM;
    memcpy(message.get(), &length, sizeof(length));
    memcpy(message.get() + sizeof(length), CFDataGetBytePtr(xml.get()), length);
    return KestrinWriteExactly(fd, message.get(), total, nullptr);
}

OSStatus KestrinSendDescriptor(int socketFd, int fdToSend) noexcept {
    static const char kMarker = kKestrinDescriptorMarker;
    iovec data = {const_cast<char *>(&kMarker), 1};
    DescriptorControl control;
    memset(&control, 0, sizeof(control));

    msghdr message;
    memset(&message, 0, sizeof(message));
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof(control.bytes);
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_len = CMSG_LEN(sizeof(int));
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    memcpy(CMSG_DATA(header), &fdToSend, sizeof(int));

    for (;;) {
        errno = 0;
        ssize_t sent = sendmsg(socketFd, &message, 0);
        if (sent == 1) return noErr;
        if (sent < 0 && errno == EINTR) continue;
        // A send that moves nothing without saying why counts as a vanished peer, as for write.
        return sent < 0 ? kestrin::StatusFromErrno(EPIPE) : EPIPE;
    }
}

OSStatus KestrinReceiveDescriptor(int socketFd, int *receivedFd) noexcept {
    unsigned char marker = 0;
    iovec data = {&marker, 1};
    DescriptorControl control;
    msghdr message;
    for (;;) {
        memset(&control, 0, sizeof(control));
        memset(&message, 0, sizeof(message));
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control.bytes;
        message.msg_controllen = sizeof(control.bytes);
        errno = 0;
        ssize_t received = recvmsg(socketFd, &message, 0);
        if (received == 1) break;
        if (received == 0) return EPIPE;
        if (errno == EINTR) continue;
        return kestrin::StatusFromErrno(EPIPE);
    }

    int fd = -1;
    if (!IsWellFormedTransfer(message, marker, &fd)) {
        CloseArrivedDescriptors(&message);
        return EINVAL;
    }
    *receivedFd = fd;
    return noErr;
}

void KestrinCloseDescriptors(CFTypeRef descriptorList) noexcept {
    if (descriptorList == nullptr || !IsArray(descriptorList)) return;
    auto list = static_cast<CFArrayRef>(descriptorList);
    CFIndex count = CFArrayGetCount(list);
    for (CFIndex i = 0; i < count; ++i) {
        int fd = -1;
        if (DescriptorFromElement(CFArrayGetValueAtIndex(list, i), &fd)) CloseQuietly(fd);
    }
}

OSStatus KestrinSendMessage(CFDictionaryRef dictionary, int socketFd) noexcept {
    OSStatus status = KestrinWritePlist(dictionary, socketFd);
    if (status != noErr) return status;
    // Whatever was written has no descriptor key unless it is a dictionary.
    if (CFGetTypeID(dictionary) != CFDictionaryGetTypeID()) return noErr;

    CFTypeRef list = CFDictionaryGetValue(dictionary, kKestrinDescriptorKey);
    if (list == nullptr) return noErr;
    if (!IsArray(list)) return EINVAL;
    // Elements are checked as they go out: a bad one ends the send after the earlier transfers.
    CFIndex count = CFArrayGetCount(static_cast<CFArrayRef>(list));
    for (CFIndex i = 0; i < count; ++i) {
        int fd = -1;
        if (!DescriptorFromElement(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(list), i), &fd))
            return EINVAL;
        status = KestrinSendDescriptor(socketFd, fd);
        if (status != noErr) return status;
    }
    return noErr;
}

OSStatus KestrinReceiveMessage(int socketFd, CFDictionaryRef *dictionary) noexcept {
    CFDictionaryRef parsed = nullptr;
    OSStatus status = KestrinReadPlist(socketFd, &parsed);
    if (status != noErr) return status;
    CFOwner read(parsed);

    CFTypeRef list = CFDictionaryGetValue(read.get(), kKestrinDescriptorKey);
    if (list == nullptr) {
        *dictionary = read.release();
        return noErr;
    }
    if (!IsArray(list)) return kPLWrongTypeErr;

    CFOwner<CFMutableArrayRef> received;
    status = PLArrayCreateMutable(received.out());
    if (status != noErr) return coreFoundationUnknownErr;
    CFOwner copy(CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, read.get()));
    if (!copy) return coreFoundationUnknownErr;

    // The sender's numbers mean nothing here; only how many transfers follow.
    status =
        ReceiveListedDescriptors(socketFd, CFArrayGetCount(static_cast<CFArrayRef>(list)), received.get());
    if (status == noErr) {
        // A set that ran out of memory would hand out the sender's numbers in place of ours.
        if (!kestrin::DictionarySetValue(copy.get(), kKestrinDescriptorKey, received.get())) {
            status = coreFoundationUnknownErr;
        }
    }
    if (status != noErr) {
        KestrinCloseDescriptors(received.get());
        return status;
    }
    *dictionary = copy.release();
    return noErr;
}
