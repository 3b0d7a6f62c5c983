// The serving routine, the effective-user switches and the small entry pieces, in this process or in
// forked children where they change process state.
#include <CoreServices/MacErrors.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "protocol/kestrin_protocol.h"
#include "protocol/kestrin_status.h"
#include "temporary_folder.h"
#include "tool/installed_tool.h"
#include "tool/kestrin_tool.h"
#include "tool_test_support.h"

using namespace tooltest;
using kestrin_test::CheckInChild;
using kestrin_test::ChildChecks;

namespace {

// RecordingProcedure is handed over as a plain function pointer with no argument for test state,
// so it reports through these globals. A forked child changes its own copies only, so a test that
// serves in a child must check them there.
int procedureCalls = 0;
bool procedureSawAuthorization = false;
// Starts at a number that is neither root nor 65534, so the check for 65534 cannot pass when the
// procedure never ran.
uid_t procedureEffectiveUser = 12345;
bool procedureCouldRaise = false;

// Leaves the response pointer untouched and returns a number, so the answer the client gets is
// built from the return value alone. It ends lowered to the real user, which lets a test check the
// effective user after serving.
OSStatus RecordingProcedure(AuthorizationRef authorization, CFDictionaryRef, CFDictionaryRef *) {
    ++procedureCalls;
    procedureSawAuthorization = authorization != nullptr;
    procedureEffectiveUser = ::geteuid();
    // The effective user is recorded before this call; taken afterwards, it would read root
    // whenever raising works.
    procedureCouldRaise = KestrinRaiseToRoot() == 0;
    (void)KestrinLowerToRealUser();
    // Reaches the client as the error number in the response, while serving itself still returns
    // 0.
    return 42;
}

// Drives the routine in one thread: a test writes the whole input to the client end, calls
// serve(), then looks at what is left on both ends. This works because the socket buffers the
// small input and the response, so neither side has to run at the same time as the other.
class ServeToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        IgnoreSigPipe();
        // The globals outlive the fixture, which gtest builds anew for each test, so the count has
        // to start again here.
        procedureCalls = 0;
        procedureSawAuthorization = false;
        CFOwner<CFDictionaryRef> request(MakeRequest("Install"));
        requestBytes_ = MessageOf(request.get());
        // A fatal failure in SetUp keeps the test body from running, so no test serves an empty
        // request by mistake.
        ASSERT_FALSE(requestBytes_.empty());
    }
    // Serves on the tool end of the pair, with the same descriptor for input and output as main does.
    OSStatus serve(std::vector<const char *> args, AuthorizationRef launchAuth = nullptr) {
        std::vector<char *> argv;
        for (const char *arg : args) argv.push_back(const_cast<char *>(arg));
        // Counted before the closing null is added, as for main: an empty list gives an argc of 0
        // and an argv[0] of null.
        int argc = static_cast<int>(argv.size());
        argv.push_back(nullptr);
        return KestrinServeTool(sockets_.tool, sockets_.tool, launchAuth, RecordingProcedure, argc,
                                argv.data());
    }
    // Takes the full input the client wrote. Bytes still queued at the tool end were not consumed
    // by the routine, and bytes queued at the client end are its output. The peek leaves the input
    // in place, while the client end is drained.
    void expectNothingReadOrWritten(const std::string &input) {
        EXPECT_EQ(ReadAvailable(sockets_.tool, /*peek=*/true), input) << "the input was read";
        EXPECT_EQ(ReadAvailable(sockets_.client), "") << "something was written";
        EXPECT_EQ(procedureCalls, 0);
    }

    SocketPair sockets_;
    std::string requestBytes_;
};

TEST_F(ServeToolTest, UnrecognisedCommandLineReadsAndWritesNothing) {
    // Covers no program name at all, too many arguments, the switch given twice, and near misses
    // of it: one letter short, one letter over, other case, empty. Only an exact match may select
    // self-repair.
    const std::vector<std::vector<const char *>> commandLines = {
        {},
        {"kestrin-tool", "a", "b"},
        {"kestrin-tool", "--self-repair", "--self-repair"},
        {"kestrin-tool", "--self-repai"},
        {"kestrin-tool", "--self-repairX"},
        {"kestrin-tool", "--SELF-REPAIR"},
        {"kestrin-tool", ""},
    };
    for (const auto &args : commandLines) {
        SCOPED_TRACE(testing::PrintToString(std::vector<std::string>(args.begin(), args.end())));
        // The previous case leaves its whole input unread by design, so without a new pair it
        // would still be queued in front of this case's input.
        sockets_.reopen();
        const std::string input = ExternalForm() + requestBytes_;
        ASSERT_TRUE(WriteAll(sockets_.client, input));
        OSStatus err = serve(args);
        EXPECT_EQ(err, kKestrinBadInvocationErr);
        EXPECT_EQ(KestrinErrorToExitStatus(err), 1);
        expectNothingReadOrWritten(input);
    }
}

// Self-repair mode entered by hand: without root at entry, or without a launch authorization, it
// writes its process ID (so that a relay always learns whom to wait for) and nothing else, reads
// nothing and repairs nothing.
TEST_F(ServeToolTest, SelfRepairModeOutsideAPrivilegedLaunchWritesOnlyItsProcessId) {
    const std::string input = ExternalForm() + requestBytes_;
    ASSERT_TRUE(WriteAll(sockets_.client, input));
    // The ID is expected as the four raw bytes of an int32_t in the machine's own byte order, with
    // no message framing around it.
    const int32_t ownId = ::getpid();
    const std::string ownIdBytes(reinterpret_cast<const char *>(&ownId), sizeof ownId);
    OSStatus err = serve({"kestrin-tool", "--self-repair"});  // root, but no launch authorization
    EXPECT_EQ(err, kKestrinBadInvocationErr);
    EXPECT_EQ(KestrinErrorToExitStatus(err), 1);
    // This also takes the parent's ID off the socket. The child below shares the same pair, and
    // would otherwise read eight bytes, the parent's ID and its own.
    EXPECT_EQ(ReadAvailable(sockets_.client), ownIdBytes);

    // Not root at entry, with a launch authorization: the same.
    EXPECT_EQ("", CheckInChild([&](ChildChecks &checks) {
                  // Gives up all three user IDs, after which the process cannot become root again;
                  // hence the child.
                  if (!checks.expect(::setresuid(65534, 65534, 65534) == 0, "becoming 65534")) return;
                  AuthorizationRef launchAuth = nullptr;
                  if (!checks.expectStatus(
                          0, AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &launchAuth),
                          "creating a launch authorization"))
                      return;
                  // Asked for again because the child's process ID differs from the parent's
                  // ownId.
                  const int32_t id = ::getpid();
                  checks.expectStatus(kKestrinBadInvocationErr,
                                      serve({"kestrin-tool", "--self-repair"}, launchAuth),
                                      "serving --self-repair");
                  checks.expect(ReadAvailable(sockets_.client) ==
                                    std::string(reinterpret_cast<const char *>(&id), sizeof id),
                                "the client did not read the child's process ID alone");
              }));
    // The input written at the start is still queued after both runs, since neither process read
    // it. The client end is empty because each ID was already taken off by its own check. The
    // procedure count covers the parent's run alone.
    expectNothingReadOrWritten(input);
}

TEST_F(ServeToolTest, InputEndingInsideTheFormWritesNothing) {
    const std::string form = ExternalForm();
    ASSERT_EQ(form.size(), 32u);
    // Sends 20 of the 32 bytes, so the input ends 12 bytes short of a whole form.
    ASSERT_TRUE(WriteAll(sockets_.client, form.substr(0, 20)));
    // Closing the write direction gives the tool an end of input; without it the read would wait
    // for the missing bytes. The client can still read, which the check for no output needs.
    ASSERT_EQ(::shutdown(sockets_.client, SHUT_WR), 0);
    OSStatus err = serve({"kestrin-tool"});
    EXPECT_EQ(err, EPIPE);
    EXPECT_EQ(KestrinErrorToExitStatus(err), 4);
    EXPECT_EQ(ReadAvailable(sockets_.client), "");
    EXPECT_EQ(procedureCalls, 0);
}

TEST_F(ServeToolTest, RefusedFormWritesNothingAndReadsNoRequest) {
    // A form made by uid 65534, handed to a tool whose real user is root.
    const std::string foreign = ExternalFormOfUser(65534);
    ASSERT_EQ(foreign.size(), 32u);

    // Each form has the full 32 bytes, so it is read whole and then refused. The two refusals
    // carry different errors, which map to different exit statuses: 2 for denied, 4 for an invalid
    // reference.
    const struct {
        const char *name;
        std::string form;
        OSStatus expected;
        int exitStatus;
    } cases[] = {
        {"another user's form", foreign, errAuthorizationDenied, 2},
        {"malformed form", std::string(32, '\0'), errAuthorizationInvalidRef, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sockets_.reopen();
        ASSERT_TRUE(WriteAll(sockets_.client, c.form + requestBytes_));
        OSStatus err = serve({"kestrin-tool"});
        EXPECT_EQ(err, c.expected);
        EXPECT_EQ(KestrinErrorToExitStatus(err), c.exitStatus);
        // The form is gone from the queue and the request is intact, so the routine took exactly
        // 32 bytes and stopped.
        EXPECT_EQ(ReadAvailable(sockets_.tool, true), requestBytes_) << "the request was read";
        EXPECT_EQ(ReadAvailable(sockets_.client), "");
        EXPECT_EQ(procedureCalls, 0);
    }
}

TEST_F(ServeToolTest, RequestModeServesOneRequestAndLeavesWhatFollows) {
    AuthorizationRef launchAuth = nullptr;
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &launchAuth), 0);
    // Placed right behind the request to show that the routine reads no further than the message's
    // end; a read-ahead would swallow some of it.
    const std::string trailing = "never read";
    ASSERT_TRUE(WriteAll(sockets_.client, ExternalForm() + requestBytes_ + trailing));
    EXPECT_EQ(serve({"kestrin-tool"}, launchAuth), 0);  // the launch authorization is the routine's now
    EXPECT_EQ(procedureCalls, 1);
    EXPECT_TRUE(procedureSawAuthorization);

    CFDictionaryRef response = nullptr;
    ASSERT_EQ(KestrinReceiveMessage(sockets_.client, &response), 0);
    // Takes ownership only after the receive has succeeded, and keeps the response alive for the
    // checks below.
    CFOwner<CFDictionaryRef> owned(response);
    SInt32 number = 0;
    EXPECT_TRUE(ErrorNumberOf(response, &number));
    EXPECT_EQ(number, 42);
    // The trailing bytes are all that is left at the tool end: the form and the request were
    // consumed, and nothing more.
    EXPECT_EQ(ReadAvailable(sockets_.tool), trailing);
}

// Set-user-ID root as the tool is installed: real user 65534, effective and saved user root. The
// routine lowers itself before reading; the procedure runs as the user and can raise to root.
TEST_F(ServeToolTest, SetUserIdInvocationRunsTheProcedureAsTheRealUser) {
    // Fatal on failure, because the receive below relies on the child having served the request
    // and written a response.
    ASSERT_EQ(
        "", CheckInChild([&](ChildChecks &checks) {
            // The arguments are real, effective and saved user. The saved root is what allows
            // raising again after lowering. The form is made after this switch, by a process whose
            // real user is 65534; one made by another user than the tool's real user is refused,
            // as the refused-form test shows.
            if (!checks.expect(::setresuid(65534, 0, 0) == 0, "starting as set-user-ID root run by 65534") ||
                !checks.expect(WriteAll(sockets_.client, ExternalForm() + requestBytes_),
                               "writing the request"))
                return;
            checks.expectStatus(0, serve({"kestrin-tool"}), "serving");
            // These checks belong in the child, because the parent's copies of the recorded values
            // never change.
            checks.expect(procedureCalls == 1,
                          "the procedure ran " + std::to_string(procedureCalls) + " times");
            checks.expect(procedureEffectiveUser == 65534,
                          "the procedure ran as effective user " + std::to_string(procedureEffectiveUser));
            checks.expect(procedureCouldRaise, "the procedure could not raise to root");
            checks.expect(::geteuid() == 65534, "the effective user after serving is not 65534");
        }));
    // The response outlives the child: it waits in the socket pair, which the parent still holds.
    CFDictionaryRef response = nullptr;
    ASSERT_EQ(KestrinReceiveMessage(sockets_.client, &response), 0);
    CFRelease(response);
}

// Each switch in a child that starts as a set-user-ID root program run by uid 65534 (or as 65534
// throughout), then checks the three user IDs.
TEST(EffectiveUserSwitches, EachSwitchChangesTheIdsItNames) {
    // In the order that setresuid and getresuid take them.
    struct Ids {
        uid_t real, effective, saved;
    };
    // The pairs show the role of the saved ID. From {65534, 0, 0}, lowering gives {65534, 65534,
    // 0}, and raising brings back {65534, 0, 0}. Dropping for good gives {65534, 65534, 65534},
    // after which raising fails with EPERM and changes nothing.
    const struct {
        const char *name;
        Ids start;
        std::vector<OSStatus (*)()> calls;
        OSStatus lastResult;
        Ids end;
    } cases[] = {
        {"lower", {65534, 0, 0}, {KestrinLowerToRealUser}, 0, {65534, 65534, 0}},
        {"lower then raise", {65534, 0, 0}, {KestrinLowerToRealUser, KestrinRaiseToRoot}, 0, {65534, 0, 0}},
        {"drop for good", {65534, 0, 0}, {KestrinDropPrivilegesForGood}, 0, {65534, 65534, 65534}},
        {"raise after dropping for good",
         {65534, 0, 0},
         {KestrinDropPrivilegesForGood, KestrinRaiseToRoot},
         EPERM,
         {65534, 65534, 65534}},
        {"raise without a saved root",
         {65534, 65534, 65534},
         {KestrinRaiseToRoot},
         EPERM,
         {65534, 65534, 65534}},
        {"lower as the real user", {65534, 65534, 0}, {KestrinLowerToRealUser}, 0, {65534, 65534, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own process, since one that has dropped root for good could not set
        // the next starting IDs.
        EXPECT_EQ("", CheckInChild([&](ChildChecks &checks) {
                      if (!checks.expect(::setresuid(c.start.real, c.start.effective, c.start.saved) == 0,
                                         "setting the starting ids"))
                          return;
                      OSStatus result = 0;
                      // Keeps just the last call's result; a failure of an earlier one shows up in
                      // the later result or the final IDs.
                      for (auto call : c.calls) result = call();
                      checks.expectStatus(c.lastResult, result, "the last switch");
                      uid_t real, effective, saved;
                      if (!checks.expect(::getresuid(&real, &effective, &saved) == 0, "getresuid")) return;
                      checks.expect(
                          real == c.end.real && effective == c.end.effective && saved == c.end.saved,
                          "the ids are " + std::to_string(real) + "," + std::to_string(effective) + "," +
                              std::to_string(saved));
                  }));
    }
}

TEST(IgnoreSigPipe, KeepsMaskAndFlagsOfTheInheritedAction) {
    // The action for a signal belongs to the whole process, so the change is made in a child and
    // the test program keeps its own.
    EXPECT_EQ("", CheckInChild([](ChildChecks &checks) {
                  struct sigaction inherited = {};
                  inherited.sa_handler = SIG_DFL;
                  // Two flags and a mask entry that a default action lacks, so a routine that
                  // installed a fresh action instead of editing the inherited one would lose them.
                  inherited.sa_flags = SA_RESTART | SA_NODEFER;
                  (void)sigemptyset(&inherited.sa_mask);
                  (void)sigaddset(&inherited.sa_mask, SIGUSR2);
                  if (!checks.expect(::sigaction(SIGPIPE, &inherited, nullptr) == 0,
                                     "setting the inherited action"))
                      return;
                  checks.expectStatus(0, KestrinIgnoreSigPipe(), "KestrinIgnoreSigPipe");
                  struct sigaction now;
                  if (!checks.expect(::sigaction(SIGPIPE, nullptr, &now) == 0, "reading the action")) return;
                  checks.expect(now.sa_handler == SIG_IGN, "SIGPIPE is not ignored");
                  // Compares these two bits alone, since the system may report others of its own.
                  checks.expect((now.sa_flags & (SA_RESTART | SA_NODEFER)) == (SA_RESTART | SA_NODEFER),
                                "the inherited flags were not kept");
                  checks.expect(sigismember(&now.sa_mask, SIGUSR2) == 1, "the inherited mask was not kept");
                  // A write to a vanished peer is an error now, not the end of the process.
                  int fds[2];
                  if (!checks.expect(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0, "socketpair")) return;
                  (void)::close(fds[0]);
                  // If the signal were not ignored, this write would end the child instead of
                  // returning -1.
                  checks.expect(::write(fds[1], "x", 1) == -1 && errno == EPIPE,
                                "a write to a vanished peer did not fail with EPIPE");
              }));
}

TEST(LocateOwnExecutable, GivesThePathOfTheRunningProgram) {
    char *path = nullptr;
    ASSERT_EQ(KestrinLocateOwnExecutable(&path), 0);
    ASSERT_NE(path, nullptr);
    char expected[4096];
    // readlink does not terminate its result, so one byte is held back for the null added below.
    ssize_t length = ::readlink("/proc/self/exe", expected, sizeof expected - 1);
    ASSERT_GT(length, 0);
    expected[length] = '\0';
    EXPECT_STREQ(path, expected);
    // The path is handed over to the caller, who frees it.
    free(path);
}

TEST(FetchLaunchAuthorization, IsNullOutsideAPrivilegedLaunch) {
    EXPECT_EQ(KestrinFetchLaunchAuthorization(), nullptr);
}

}  // namespace

// The check of the running file against the installed tool, on files in a folder of the test's: only
// the installed tool itself and copies of its size and modification second pass.
TEST(RefuseStaleCopy, OnlyTheInstalledToolsVersionPasses) {
    kestrin_test::TemporaryFolder folder("kestrin-stale");
    ASSERT_TRUE(folder.ok());
    const std::string installed = folder / "installed";
    const std::string copy = folder / "copy";
    // Creates or overwrites a file and gives it an exact modification time. The times are set
    // last, because writing would move them to the present. Just the second entry, the
    // modification time, carries the nanoseconds.
    const auto put = [](const std::string &path, const std::string &bytes, time_t seconds, long nanoseconds) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
        const bool written = fd >= 0 && WriteAll(fd, bytes) && ::close(fd) == 0;
        const struct timespec times[2] = {{seconds, 0}, {seconds, nanoseconds}};
        return written && ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
    };
    ASSERT_TRUE(put(installed, "the tool", 1700000000, 0));

    // The installed file holds 8 bytes stamped 1700000000. "THE TOOL" passes with other contents
    // and almost a full second later, so size and whole second decide. One nanosecond more makes
    // it 1700000001, which is refused, as is a size of 16 bytes.
    const struct {
        const char *name;
        const char *bytes;  // null: no copy; the running file is the installed tool itself
        time_t seconds;
        long nanoseconds;
        bool installedThere;
        OSStatus expected;
    } cases[] = {
        {"the installed tool itself", nullptr, 0, 0, true, noErr},
        {"a copy of the same size and second", "THE TOOL", 1700000000, 999999999, true, noErr},
        {"a copy of another second", "the tool", 1700000001, 0, true, kKestrinStaleToolCopyErr},
        {"a copy of another size", "the tool, longer", 1700000000, 0, true, kKestrinStaleToolCopyErr},
        {"no installed tool", "the tool", 1700000000, 0, false, kKestrinStaleToolCopyErr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.bytes != nullptr) {
            // The same copy path is reused, and truncating matters: the last case writes 8 bytes
            // over the 16 of the case before.
            ASSERT_TRUE(put(copy, c.bytes, c.seconds, c.nanoseconds));
        }
        const std::string running = c.bytes != nullptr ? copy : installed;
        const std::string reference = c.installedThere ? installed : folder / "missing/installed";
        EXPECT_STATUS(c.expected, kestrin::tool::RefuseStaleCopy(running.c_str(), reference.c_str()));
    }
    // A running file that cannot be found gives the system's own error, whereas a missing
    // installed tool counts as a stale copy.
    EXPECT_STATUS(ENOENT, kestrin::tool::RefuseStaleCopy((folder / "gone").c_str(), installed.c_str()));
    // The test program is its own installed tool, as each tool is.
    EXPECT_STATUS(noErr, kestrin::tool::RefuseStaleCopy("/proc/self/exe", kestrin::tool::kInstalledTool));
}
