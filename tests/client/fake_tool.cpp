// A stand-in for kestrin-tool in the client's tests. It reads its whole input (the external form, the
// request message, end of file), counting every descriptor that arrives with it, and then does what the
// request's "Fake..." keys ask:
//   FakeAnswer (Boolean, default true)      write a response
//   FakeErrorNumber (number, default 0)     the response's error number
//   FakeDescriptorCount (number, default 0) pass that many pipe read ends, each holding "descriptor <i>"
//   FakeZeroLengthWord (Boolean)            write the length word 0 instead of a response
//   FakeKillSelf (Boolean)                  end by SIGKILL after answering
//   FakeHoldUntil (string)                  before answering, wait (at most 30 s) until that file exists
//   FakeLingerUntil (string)                after answering, wait (at most 30 s) until that file exists
//   FakeExitStatus (number, default 0)      the exit status
// The response reports what the tool saw: the request as parsed ("Request"), descriptors that came with
// the input ("DescriptorsWithRequest"), AuthorizationCreateFromExternalForm's status on the form
// ("FormStatus"), its argument vector ("Arguments"), its open descriptors above 2
// ("ExtraDescriptors"), whether 0 and 1 are the same UNIX stream socket
// ("StandardStreamsShareSocket") and its process ID ("ProcessID").
//
// Started with the single argument --list-descriptors, it only prints its open descriptors above 2, one
// per line, on its standard output.
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Authorization.h>
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/common/cf_owner.h"
#include "protocol/kestrin_protocol.h"

using kestrin::CFOwner;

namespace {

constexpr int kMalformedInput = 4;

// The whole input, read with recvmsg so that descriptors travelling with it are seen (and closed).
bool ReadInput(std::string *input, int *descriptorCount) {
    for (;;) {
        char buffer[4096];
        iovec vector = {buffer, sizeof buffer};
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(16 * sizeof(int))];
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t n = recvmsg(STDIN_FILENO, &message, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        for (cmsghdr *header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
            size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
                (void)close(fd);
                ++*descriptorCount;
            }
        }
        if (n == 0) return true;
        input->append(buffer, static_cast<size_t>(n));
    }
}

CFTypeRef Option(CFDictionaryRef request, CFStringRef key, CFTypeID type) {
    CFTypeRef value = CFDictionaryGetValue(request, key);
    return value != nullptr && CFGetTypeID(value) == type ? value : nullptr;
}

bool BoolOption(CFDictionaryRef request, CFStringRef key, bool fallback) {
    CFTypeRef value = Option(request, key, CFBooleanGetTypeID());
    return value == nullptr ? fallback : CFBooleanGetValue(static_cast<CFBooleanRef>(value));
}

int IntOption(CFDictionaryRef request, CFStringRef key, int fallback) {
    CFTypeRef value = Option(request, key, CFNumberGetTypeID());
    int result = fallback;
    if (value != nullptr) (void)CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberIntType, &result);
    return result;
}

void Set(CFMutableDictionaryRef dictionary, CFStringRef key, CFTypeRef value) {
    CFDictionarySetValue(dictionary, key, value);
    CFRelease(value);
}

CFNumberRef Int(int value) { return CFNumberCreate(nullptr, kCFNumberIntType, &value); }

CFArrayRef Numbers(const std::vector<int> &values) {
    CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (int value : values) {
        CFNumberRef number = Int(value);
        CFArrayAppendValue(array, number);
        CFRelease(number);
    }
    return array;
}

std::vector<int> DescriptorsAbove2() {
    std::vector<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    while (dirent *entry = readdir(dir)) {
        int fd = atoi(entry->d_name);
        if (entry->d_name[0] != '.' && fd > 2 && fd != dirfd(dir)) fds.push_back(fd);
    }
    (void)closedir(dir);
    return fds;
}

bool StandardStreamsShareSocket() {
    struct stat in {};
    struct stat out {};
    int type = 0;
    socklen_t typeLength = sizeof type;
    sockaddr_storage address{};
    socklen_t addressLength = sizeof address;
    return fstat(STDIN_FILENO, &in) == 0 && fstat(STDOUT_FILENO, &out) == 0 && S_ISSOCK(in.st_mode) &&
           in.st_dev == out.st_dev && in.st_ino == out.st_ino &&
           getsockopt(STDIN_FILENO, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_STREAM &&
           getsockname(STDIN_FILENO, reinterpret_cast<sockaddr *>(&address), &addressLength) == 0 &&
           address.ss_family == AF_UNIX;
}

// Pipe read ends, each already holding its text and with its write end closed.
std::vector<int> MakeDescriptors(int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int ends[2];
        if (pipe(ends) != 0) _exit(kMalformedInput);
        std::string text = "descriptor " + std::to_string(i);
        if (write(ends[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            _exit(kMalformedInput);
        (void)close(ends[1]);
        fds.push_back(ends[0]);
    }
    return fds;
}

void WaitForFile(CFStringRef path) {
    char buffer[1024];
    if (!CFStringGetCString(path, buffer, sizeof buffer, kCFStringEncodingUTF8)) return;
    for (int i = 0; i < 30000 && access(buffer, F_OK) != 0; ++i) usleep(1000);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "--list-descriptors") == 0) {
        for (int fd : DescriptorsAbove2()) printf("%d\n", fd);
        return 0;
    }
    std::string input;
    int descriptorsWithRequest = 0;
    uint32_t length = 0;
    if (!ReadInput(&input, &descriptorsWithRequest) || input.size() < sizeof(AuthorizationExternalForm) + 4) {
        return kMalformedInput;
    }
    memcpy(&length, input.data() + sizeof(AuthorizationExternalForm), sizeof length);
    const size_t xmlStart = sizeof(AuthorizationExternalForm) + sizeof length;
    if (input.size() - xmlStart != length) return kMalformedInput;

    CFOwner<CFDataRef> xml(CFDataCreate(nullptr, reinterpret_cast<const UInt8 *>(input.data()) + xmlStart,
                                        static_cast<CFIndex>(length)));
    CFOwner<CFPropertyListRef> parsed(
        CFPropertyListCreateFromXMLData(nullptr, xml.get(), kCFPropertyListImmutable, nullptr));
    if (!parsed || CFGetTypeID(parsed.get()) != CFDictionaryGetTypeID()) return kMalformedInput;
    auto request = static_cast<CFDictionaryRef>(parsed.get());

    AuthorizationExternalForm form;
    memcpy(&form, input.data(), sizeof form);
    AuthorizationRef authorization = nullptr;
    OSStatus formStatus = AuthorizationCreateFromExternalForm(&form, &authorization);
    if (authorization != nullptr) (void)AuthorizationFree(authorization, kAuthorizationFlagDefaults);

    const int exitStatus = IntOption(request, CFSTR("FakeExitStatus"), 0);
    if (BoolOption(request, CFSTR("FakeZeroLengthWord"), false)) {
        const uint32_t zero = 0;
        return KestrinWriteExactly(STDOUT_FILENO, &zero, sizeof zero, nullptr) == noErr ? exitStatus
                                                                                        : kMalformedInput;
    }
    if (!BoolOption(request, CFSTR("FakeAnswer"), true)) return exitStatus;
    if (CFTypeRef path = Option(request, CFSTR("FakeHoldUntil"), CFStringGetTypeID())) {
        WaitForFile(static_cast<CFStringRef>(path));
    }

    CFOwner<CFMutableDictionaryRef> response(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    Set(response.get(), kKestrinErrorNumberKey, Int(IntOption(request, CFSTR("FakeErrorNumber"), 0)));
    CFDictionarySetValue(response.get(), CFSTR("Request"), request);
    Set(response.get(), CFSTR("DescriptorsWithRequest"), Int(descriptorsWithRequest));
    Set(response.get(), CFSTR("FormStatus"), Int(formStatus));
    CFMutableArrayRef arguments = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (int i = 0; i < argc; ++i) {
        CFStringRef argument = CFStringCreateWithCString(nullptr, argv[i], kCFStringEncodingUTF8);
        CFArrayAppendValue(arguments, argument);
        CFRelease(argument);
    }
    Set(response.get(), CFSTR("Arguments"), arguments);
    Set(response.get(), CFSTR("ExtraDescriptors"), Numbers(DescriptorsAbove2()));
    CFDictionarySetValue(response.get(), CFSTR("StandardStreamsShareSocket"),
                         StandardStreamsShareSocket() ? kCFBooleanTrue : kCFBooleanFalse);
    Set(response.get(), CFSTR("ProcessID"), Int(static_cast<int>(getpid())));
    std::vector<int> passed = MakeDescriptors(IntOption(request, CFSTR("FakeDescriptorCount"), 0));
    if (!passed.empty()) Set(response.get(), kKestrinDescriptorKey, Numbers(passed));

    OSStatus sent = KestrinSendMessage(response.get(), STDOUT_FILENO);
    KestrinCloseDescriptors(CFDictionaryGetValue(response.get(), kKestrinDescriptorKey));
    if (sent != noErr) return kMalformedInput;
    if (BoolOption(request, CFSTR("FakeKillSelf"), false)) (void)raise(SIGKILL);
    if (CFTypeRef path = Option(request, CFSTR("FakeLingerUntil"), CFStringGetTypeID())) {
        WaitForFile(static_cast<CFStringRef>(path));
    }
    return exitStatus;
}
