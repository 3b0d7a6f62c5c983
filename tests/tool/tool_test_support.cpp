/*
 * Makes the bytes that a client sends and takes apart those it gets back. A request starts as a
 * dictionary, becomes an XML property list and is framed with a four-byte length word; the tests
 * put an authorization's external form in front. SocketPair owns the two connected ends, and
 * ReadAvailable takes whatever is queued on one without waiting. Functions that return a
 * CoreFoundation object pass ownership to the caller, who wraps it in CFOwner.
 */
#include "tool_test_support.h"

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "protocol/kestrin_protocol.h"

namespace tooltest {

SocketPair::SocketPair() { reopen(); }

void SocketPair::reopen() {
    closeClient();
    closeTool();
    int fds[2];
    // Close-on-exec keeps both ends out of the tool except where ExecTool copies one. If the call
    // fails, both members stay -1, which RunTool checks.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
        client = fds[0];
        tool = fds[1];
    }
}

SocketPair::~SocketPair() {
    closeClient();
    closeTool();
}

void SocketPair::closeClient() {
    if (client >= 0) (void)::close(client);
    // The -1 makes a second close do nothing. RunTool may close the client early, and the
    // destructor must not then close an unrelated descriptor that has been given the same number.
    client = -1;
}

void SocketPair::closeTool() {
    if (tool >= 0) (void)::close(tool);
    tool = -1;
}

CFStringRef Str(const char *text) { return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8); }

CFNumberRef Int32(SInt32 value) { return CFNumberCreate(nullptr, kCFNumberSInt32Type, &value); }

CFDictionaryRef MakeDictionary(const std::vector<std::pair<const char *, CFTypeRef>> &entries) {
    CFMutableDictionaryRef dictionary = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                  &kCFTypeDictionaryValueCallBacks);
    for (const auto &[key, value] : entries) {
        CFOwner<CFStringRef> keyString(Str(key));
        // The dictionary retains key and value, so keyString may go at the end of each round. A
        // repeated key replaces the earlier value.
        CFDictionarySetValue(dictionary, keyString.get(), value);
    }
    return dictionary;
}

CFDictionaryRef MakeRequest(const char *command,
                            const std::vector<std::pair<const char *, CFTypeRef>> &extra) {
    CFOwner<CFStringRef> name(Str(command));
    std::vector<std::pair<const char *, CFTypeRef>> entries{{"CommandName", name.get()}};
    // The extra entries come last, so one named "CommandName" would override command.
    entries.insert(entries.end(), extra.begin(), extra.end());
    return MakeDictionary(entries);
}

std::string LengthWord(uint32_t length) {
    // Copies the word in the machine's byte order: 8 becomes 08 00 00 00 on x86-64.
    return std::string(reinterpret_cast<const char *>(&length), sizeof length);
}

std::string Frame(const std::string &xml) { return LengthWord(static_cast<uint32_t>(xml.size())) + xml; }

std::string MessageOf(CFDictionaryRef dictionary) {
    CFOwner<CFDataRef> xml(CFPropertyListCreateXMLData(nullptr, dictionary));
    // A dictionary that can't be written as XML gives an empty string, without even a length word.
    if (xml.get() == nullptr) return {};
    return Frame(std::string(reinterpret_cast<const char *>(CFDataGetBytePtr(xml.get())),
                             static_cast<size_t>(CFDataGetLength(xml.get()))));
}

std::string ExternalForm() {
    AuthorizationRef authorization = nullptr;
    if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization) != 0) return {};
    AuthorizationExternalForm form;
    // The form has to be made while the reference is still live, so the result is checked only
    // after the free, which then happens on both paths.
    OSStatus err = AuthorizationMakeExternalForm(authorization, &form);
    (void)AuthorizationFree(authorization, kAuthorizationFlagDefaults);
    if (err != 0) return {};
    return std::string(form.bytes, sizeof form.bytes);
}

std::string ExternalFormOfUser(uid_t uid) {
    // The change of user can't be undone, so it happens in a child and the test process stays
    // root. The group goes first, while the child may still change it.
    const kestrin_test::ChildReport child = kestrin_test::RunInChild([&](kestrin_test::ChildChecks &checks) {
        if (!checks.expect(::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0,
                           "becoming user " + std::to_string(uid)))
            return;
        checks.send(ExternalForm());
    });
    EXPECT_EQ("", child.failures) << "making the external form of user " << uid;
    if (!child.failures.empty() || child.output.size() != sizeof(AuthorizationExternalForm)) return {};
    return child.output;
}

bool WriteAll(int fd, const std::string &bytes) {
    return KestrinWriteExactly(fd, bytes.data(), bytes.size(), nullptr) == 0;
}

std::string ReadAvailable(int fd, bool peek) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        // MSG_DONTWAIT applies to this call alone, so the descriptor itself may be a blocking one.
        // An empty queue, a closed peer and an error all end the loop alike.
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
        // Peeked bytes stay queued, so another round would return the same ones again.
        if (peek) break;
    }
    return bytes;
}

bool ErrorNumberOf(CFDictionaryRef response, SInt32 *value) {
    CFTypeRef number = CFDictionaryGetValue(response, kKestrinErrorNumberKey);
    // A parsed response may hold any type under this key, and CFNumberGetValue must be given only
    // a number.
    if (number == nullptr || CFGetTypeID(number) != CFNumberGetTypeID()) return false;
    return CFNumberGetValue(static_cast<CFNumberRef>(number), kCFNumberSInt32Type, value);
}

std::string Describe(CFTypeRef object) {
    if (object == nullptr) return "(null)";
    CFOwner<CFStringRef> description(CFCopyDescription(object));
    char text[4096] = "";
    if (description.get() != nullptr)
        (void)CFStringGetCString(description.get(), text, sizeof text, kCFStringEncodingUTF8);
    return text;
}

// Without this, sending to a tool that has already ended would end the test process. An ignored
// signal also stays ignored across execve, so the tool inherits this.
void IgnoreSigPipe() { (void)::signal(SIGPIPE, SIG_IGN); }

}  // namespace tooltest
