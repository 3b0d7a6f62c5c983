// Helpers shared by the tool's tests: socket pairs, messages as bytes, external forms. Checks in forked
// children and status names come from tests/common.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Authorization.h>

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "child_checks.h"
#include "platform/common/cf_owner.h"
#include "status_names.h"

namespace tooltest {

// Both ends of a UNIX stream socket pair; closes what is still open.
struct SocketPair {
    int client = -1;
    int tool = -1;
    SocketPair();
    ~SocketPair();
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;
    void closeClient();
    void closeTool();
    void reopen();  // closes both ends and makes a new pair
};

// CoreFoundation references are held by the production owner.
using kestrin::CFOwner;

CFStringRef Str(const char *text);  // a new string
CFNumberRef Int32(SInt32 value);    // a new number of kCFNumberSInt32Type

// A new dictionary of (key, value) pairs; the values are borrowed.
CFDictionaryRef MakeDictionary(const std::vector<std::pair<const char *, CFTypeRef>> &entries);
// A request {"CommandName": command} with the extra entries.
CFDictionaryRef MakeRequest(const char *command,
                            const std::vector<std::pair<const char *, CFTypeRef>> &extra = {});

// A 4-byte length word in host order.
std::string LengthWord(uint32_t length);
// One message on the wire: the 4-byte length in host order, then the bytes.
std::string Frame(const std::string &xml);
// The message of a dictionary, as a client writes it.
std::string MessageOf(CFDictionaryRef dictionary);
// The 32-byte external form of a new authorization of the calling process's real user.
std::string ExternalForm();

// The external form of an authorization made by a child running as uid (real and effective).
std::string ExternalFormOfUser(uid_t uid);

// Writes every byte; false when the peer went away first (SIGPIPE must be ignored).
bool WriteAll(int fd, const std::string &bytes);
// Whatever can be read now without waiting (MSG_PEEK leaves it in place).
std::string ReadAvailable(int fd, bool peek = false);
// The signed 32-bit value under the error-number key; false when absent or not such a number.
bool ErrorNumberOf(CFDictionaryRef response, SInt32 *value);
// Text of a dictionary for failure messages.
std::string Describe(CFTypeRef object);

// Ignores SIGPIPE in the test process, so that a vanished peer shows as EPIPE.
void IgnoreSigPipe();

}  // namespace tooltest
