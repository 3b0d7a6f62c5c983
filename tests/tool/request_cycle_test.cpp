// The request cycle, driven over real socket pairs with scripted command procedures.
#include <CoreServices/MacErrors.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol/kestrin_protocol.h"
#include "tool/kestrin_tool.h"
#include "tool_test_support.h"

using namespace tooltest;

namespace {

// What the scripted procedure does and what it saw.
struct Script {
    // Becomes the error number the client receives when the response has none of its own.
    OSStatus result = 0;
    // The script owns one reference, released in TearDown.
    CFDictionaryRef response = nullptr;  // handed out with a new reference
    bool raiseToRoot = false;
    bool raised = false;
    int calls = 0;
    AuthorizationRef seenAuthorization = nullptr;
    CFDictionaryRef seenRequest = nullptr;  // retained copy of what it was given
};
// A file-level object because the procedure receives no context argument; SetUp and TearDown reset
// it so that no case sees the calls of the one before.
Script script;

OSStatus ScriptedProcedure(AuthorizationRef authorization, CFDictionaryRef request,
                           CFDictionaryRef *response) {
    ++script.calls;
    script.seenAuthorization = authorization;
    // Retained because the tests compare it after the cycle has returned; TearDown releases it.
    script.seenRequest = static_cast<CFDictionaryRef>(CFRetain(request));
    if (*response != nullptr) return 9999;  // the slot must come in empty
    // The extra reference goes to the caller, while the script's own keeps the dictionary alive
    // for the comparison after the run.
    if (script.response != nullptr) *response = static_cast<CFDictionaryRef>(CFRetain(script.response));
    if (script.raiseToRoot) script.raised = KestrinRaiseToRoot() == 0 && ::geteuid() == 0;
    return script.result;
}

// Only EBADF counts as closed; a failure of fcntl for another reason is taken as open.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// No authorization is created: the address just gives a distinct non-null value to compare with
// what the procedure saw.
int fakeAuthorizationStorage;
const AuthorizationRef kAuthorization = reinterpret_cast<AuthorizationRef>(&fakeAuthorizationStorage);

// The table tests call TearDown and SetUp by hand before each case, on top of the framework's own
// calls, so both must bear being repeated.
class RequestCycleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        IgnoreSigPipe();
        script = Script{};
        // Built once and kept when SetUp runs again within a test, unlike the sockets, which are
        // renewed so that no unread bytes reach the next case.
        if (!request_) request_.reset(MakeRequest("Probe"));
        sockets_.reopen();
        ASSERT_GE(sockets_.client, 0);
    }
    // Resetting the script clears the pointers just released, so a second call in a row releases
    // nothing twice.
    void TearDown() override {
        if (script.seenRequest != nullptr) CFRelease(script.seenRequest);
        if (script.response != nullptr) CFRelease(script.response);
        script = Script{};
    }
    // The whole input is written before the cycle starts reading on the same thread, so it must
    // fit in the socket's buffer. The one tool end serves as both input and output.
    OSStatus run(const std::string &input) {
        EXPECT_TRUE(WriteAll(sockets_.client, input));
        return KestrinRunOneRequest(sockets_.tool, sockets_.tool, kAuthorization, ScriptedProcedure);
    }
    // The caller owns the dictionary returned and must allow for null, since a failed receive is
    // recorded without ending the test.
    CFDictionaryRef receive() {
        CFDictionaryRef received = nullptr;
        OSStatus err = KestrinReceiveMessage(sockets_.client, &received);
        EXPECT_EQ(err, 0);
        return received;
    }

    SocketPair sockets_;
    CFOwner<CFDictionaryRef> request_;
};

// The dictionaries come from functions because each run needs a new reference: the script takes
// over the procedure's, a CFOwner the expected one.
struct ResponseCase {
    const char *name;
    OSStatus result;
    std::function<CFDictionaryRef()> procedureResponse;  // null result: the procedure gives none
    std::function<CFDictionaryRef()> expected;           // what the client receives
};

TEST_F(RequestCycleTest, ResponseCarriesTheCommandStatusOrTheProcedureOwnErrorNumber) {
    CFOwner<CFNumberRef> seven(Int32(7)), minus50(Int32(-50)), five(Int32(5)), zero(Int32(0)),
        lowest(Int32(INT32_MIN)), three(Int32(3));
    CFOwner<CFStringRef> yes(Str("yes")), text(Str("not a number"));
    // The rule behind the table: a missing error number is filled in from the status, and one that
    // is present is kept whatever its value or type. So paramErr without a response gives -50,
    // while noErr with an own 7 gives 7.
    const std::vector<ResponseCase> cases = {
        {"error and no response: the error number alone", paramErr, [] { return nullptr; },
         [&] {
             return MakeDictionary({{"com.quellon.vrk.Ambervale.Kestrin.ErrorNumber", minus50.get()}});
         }},
        {"success and no response", noErr, [] { return nullptr; },
         [&] {
             return MakeDictionary({{"com.quellon.vrk.Ambervale.Kestrin.ErrorNumber", zero.get()}});
         }},
        {"the most negative status survives as a signed 32-bit number", INT32_MIN, [] { return nullptr; },
         [&] {
             return MakeDictionary({{"com.quellon.vrk.Ambervale.Kestrin.ErrorNumber", lowest.get()}});
         }},
        {"own error number 7 kept, status dropped", noErr,
         [&] {
             return MakeDictionary({{"com.quellon.vrk.Ambervale.Kestrin.ErrorNumber", seven.get()}});
         },
         [&] {
             return MakeDictionary({{"com.quellon.vrk.Ambervale.Kestrin.ErrorNumber", seven.get()}});
         }},
        {"own error number of another type kept", paramErr,
         [&] {
             return MakeDictionary({{"com.quellon.vrk.Ambervale.Kestrin.ErrorNumber", text.get()}});
         },
         [&] {
             return MakeDictionary({{"com.quellon.vrk.Ambervale.Kestrin.ErrorNumber", text.get()}});
         }},
        {"entries without the key get the key added", 5,
         [&] {
             return MakeDictionary({{"Answer", yes.get()}, {"Count", three.get()}});
         },
         [&] {
             return MakeDictionary({{"Answer", yes.get()},
                                    {"Count", three.get()},
                                    {"com.quellon.vrk.Ambervale.Kestrin.ErrorNumber", five.get()}});
         }},
    };
    for (const ResponseCase &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        script.result = c.result;
        script.response = c.procedureResponse();
        // Taken before the run, so that adding the key to the procedure's own dictionary instead
        // of a copy would show.
        CFOwner<CFDictionaryRef> before(
            script.response != nullptr ? CFDictionaryCreateCopy(nullptr, script.response) : nullptr);

        // The cycle returns 0 even where the procedure returned paramErr: the command's status
        // travels in the response, and the cycle's own result tells whether the exchange worked.
        EXPECT_EQ(run(MessageOf(request_.get())), 0);
        EXPECT_EQ(script.calls, 1);
        EXPECT_EQ(script.seenAuthorization, kAuthorization);
        EXPECT_TRUE(CFEqual(script.seenRequest, request_.get())) << Describe(script.seenRequest);

        CFOwner<CFDictionaryRef> received(receive());
        CFOwner<CFDictionaryRef> expected(c.expected());
        // The null test comes first because CFEqual must not be given null.
        EXPECT_TRUE(received.get() != nullptr && CFEqual(received.get(), expected.get()))
            << Describe(received.get());
        if (script.response != nullptr) {
            EXPECT_TRUE(CFEqual(script.response, before.get()))
                << "the procedure's own dictionary changed: " << Describe(script.response);
        }
        EXPECT_EQ(ReadAvailable(sockets_.client), "") << "more than one message was written";
    }
}

TEST_F(RequestCycleTest, ErrorNumberTravelsAsASigned32BitInteger) {
    script.result = paramErr;
    ASSERT_EQ(run(MessageOf(request_.get())), 0);
    // Read as raw bytes, not through KestrinReceiveMessage, to check the text itself: paramErr is
    // -50, which an unsigned 32-bit number would turn into 4294967246.
    std::string bytes = ReadAvailable(sockets_.client);
    EXPECT_NE(bytes.find("<integer>-50</integer>"), std::string::npos) << bytes;
}

// The descriptors a response names reach the client and are closed in the tool, also when sending
// fails.
struct DescriptorCase {
    const char *name;
    bool closeClientFirst;  // the client is gone before the response is sent
    bool badSecondElement;  // the list holds a string after the descriptor
    bool ownErrorNumber;    // the response already has the error number (sent unchanged)
    // What the cycle itself returns; the procedure's result stays 0 in these cases.
    OSStatus expectedResult;
};

TEST_F(RequestCycleTest, DescriptorsOfTheResponseAreClosedAfterSendingWhateverHappened) {
    const DescriptorCase cases[] = {
        {"delivered, key added to a copy", false, false, false, 0},
        {"delivered, response sent unchanged", false, false, true, 0},
        {"client gone", true, false, false, EPIPE},
        {"bad element after the first descriptor", false, true, false, EINVAL},
    };
    for (const DescriptorCase &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        // The response holds just the number of the write end; naming it there hands the
        // descriptor over to the cycle, which must close it.
        CFOwner<CFNumberRef> passed(Int32(pipeFds[1])), zero(Int32(0));
        CFOwner<CFStringRef> junk(Str("junk"));
        std::vector<CFTypeRef> elements{passed.get()};
        // The string sits at index 1, so the valid descriptor at index 0 must be closed although
        // the list is refused.
        if (c.badSecondElement) elements.push_back(junk.get());
        CFOwner<CFArrayRef> list(CFArrayCreate(
            nullptr, elements.data(), static_cast<CFIndex>(elements.size()), &kCFTypeArrayCallBacks));
        std::vector<std::pair<const char *, CFTypeRef>> entries{
            {"com.quellon.vrk.Ambervale.Kestrin.FDs", list.get()}};
        if (c.ownErrorNumber)
            entries.push_back({"com.quellon.vrk.Ambervale.Kestrin.ErrorNumber", zero.get()});
        script.response = MakeDictionary(entries);

        // Written here and not through run(), because the client may have to close between the
        // request and the cycle. The request stays readable after that close; only the send fails,
        // with EPIPE, as SetUp has SIGPIPE ignored.
        ASSERT_TRUE(WriteAll(sockets_.client, MessageOf(request_.get())));
        if (c.closeClientFirst) sockets_.closeClient();
        EXPECT_EQ(KestrinRunOneRequest(sockets_.tool, sockets_.tool, kAuthorization, ScriptedProcedure),
                  c.expectedResult);
        // Checked before the response is received: client and tool share this process, so the
        // received descriptor could be given the number just freed and look like the old one.
        EXPECT_FALSE(IsOpen(pipeFds[1])) << "the tool kept the descriptor it named";

        if (c.expectedResult == 0) {
            CFOwner<CFDictionaryRef> received(receive());
            ASSERT_NE(received.get(), nullptr);
            CFTypeRef fds = CFDictionaryGetValue(received.get(), kKestrinDescriptorKey);
            ASSERT_TRUE(fds != nullptr && CFGetTypeID(fds) == CFArrayGetTypeID());
            ASSERT_EQ(CFArrayGetCount(static_cast<CFArrayRef>(fds)), 1);
            int receivedFd = -1;
            // The number may differ from the one sent, so identity is proved by the byte coming
            // out of the pipe's read end.
            ASSERT_TRUE(CFNumberGetValue(
                static_cast<CFNumberRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(fds), 0)),
                kCFNumberIntType, &receivedFd));
            // The received descriptor is the pipe's write end.
            ASSERT_EQ(::write(receivedFd, "x", 1), 1);
            // Closes the client's copy, the last write end, so the read below returns 0 instead of
            // blocking if the byte is missing; a byte already written stays readable.
            KestrinCloseDescriptors(fds);
            char byte = 0;
            EXPECT_EQ(::read(pipeFds[0], &byte, 1), 1);
            EXPECT_EQ(byte, 'x');
        }
        (void)::close(pipeFds[0]);
    }
}

TEST_F(RequestCycleTest, FailedReadCallsNoProcedureAndWritesNothing) {
    // The oversized case sends a length of 1048577, one above 1048576, and no body. Getting
    // memFullErr and not EPIPE shows that the length is refused before the body is read.
    const struct {
        const char *name;
        std::string input;
        OSStatus expected;
    } cases[] = {
        {"empty message", Frame(""), paramErr},
        {"message above 1 MiB", LengthWord(1048577), memFullErr},
        {"not a property list", Frame("<plist><dict>"), coreFoundationUnknownErr},
        {"not a dictionary", Frame("<plist version=\"1.0\"><array/></plist>"), paramErr},
        {"stream ends inside the length word", std::string("\x10\x00", 2), EPIPE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ASSERT_TRUE(WriteAll(sockets_.client, c.input));
        // Ends the stream so that a cut-off message is seen as such instead of being waited for;
        // the client can still read what the tool might write.
        ASSERT_EQ(::shutdown(sockets_.client, SHUT_WR), 0);
        EXPECT_EQ(KestrinRunOneRequest(sockets_.tool, sockets_.tool, kAuthorization, ScriptedProcedure),
                  c.expected);
        EXPECT_EQ(script.calls, 0);
        EXPECT_EQ(ReadAvailable(sockets_.client), "");
    }
}

TEST_F(RequestCycleTest, BytesAfterTheRequestAreNeverRead) {
    const std::string trailing = "after the request";
    ASSERT_EQ(run(MessageOf(request_.get()) + trailing), 0);
    // Read from the tool's end: bytes the cycle had read ahead would be missing from the socket
    // here.
    EXPECT_EQ(ReadAvailable(sockets_.tool), trailing);
}

// The cycle lowers the effective user ID after the procedure, whatever the procedure left.
TEST_F(RequestCycleTest, EffectiveUserIsTheRealUserAgainAfterTheProcedure) {
    // Set before the child starts, which works on its own copy of the script.
    script.raiseToRoot = true;
    std::string input = MessageOf(request_.get());
    // The user IDs change in a child so that the test process keeps its own; an empty string means
    // that no check failed.
    EXPECT_EQ("", kestrin_test::CheckInChild([&](kestrin_test::ChildChecks &checks) {
                  // Real and effective user become 65534 while the saved ID stays 0, which is what
                  // lets the procedure raise itself again. Setting these IDs needs a process that
                  // starts as root.
                  if (!checks.expect(::setresuid(65534, 65534, 0) == 0, "becoming 65534 with a saved root") ||
                      !checks.expect(WriteAll(sockets_.client, input), "writing the request"))
                      return;
                  checks.expectStatus(
                      0,
                      KestrinRunOneRequest(sockets_.tool, sockets_.tool, kAuthorization, ScriptedProcedure),
                      "the request cycle");
                  // Without this check the next one would also pass for a procedure that never
                  // became root.
                  checks.expect(script.raised, "the procedure did not raise to root");
                  checks.expect(::geteuid() == 65534, "the effective user after the cycle is not 65534");
              }));
}

}  // namespace
