// The privileged launch with real processes: AuthorizationExecuteWithPrivileges as the sandbox builds
// make it, through kestrin-test-launcher (set-user-ID root, deciding from its file) and the probe's
// own trampoline, which runs only genuine copies of the probe; a copy of the probe reports what it
// sees. The caller is always an ordinary user (nobody) in a forked child; the trampoline and the
// launcher are also run by hand where a case needs input that the launch call never produces.
#include <Security/Authorization.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "privileged_launch.h"
#include "security_test_support.h"
#include "temporary_folder.h"

namespace {

using kestrin_test::BecomeUser;
using kestrin_test::CheckInChild;
using kestrin_test::ChildChecks;
using kestrin_test::DescribeWaitStatus;
using kestrin_test::kNobody;
using kestrin_test::RunInChild;
using kestrin_test::WriteAllTo;

constexpr char kLauncher[] = KESTRIN_TEST_LAUNCHER;
constexpr char kTrampoline[] = KESTRIN_TEST_TRAMPOLINE;
constexpr char kProbe[] = KESTRIN_TEST_LAUNCH_PROBE;
constexpr char kDecisionFile[] = KESTRIN_TEST_LAUNCHER_DECISION;

std::string ReadToEnd(int fd) {
    std::string all;
    char chunk[512];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) all.append(chunk, n);
    return all;
}

// The probe's report: "name=value" lines; a name may repeat ("arg").
using Report = std::vector<std::pair<std::string, std::string>>;

Report ParseReport(const std::string &text) {
    Report report;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        const size_t equals = line.find('=');
        if (equals != std::string::npos) report.emplace_back(line.substr(0, equals), line.substr(equals + 1));
        start = end + 1;
    }
    return report;
}

std::vector<std::string> Values(const Report &report, const std::string &name) {
    std::vector<std::string> values;
    for (const auto &[key, value] : report) {
        if (key == name) values.push_back(value);
    }
    return values;
}

std::string Value(const Report &report, const std::string &name) {
    const auto values = Values(report, name);
    return values.size() == 1 ? values[0] : "<" + std::to_string(values.size()) + " values>";
}

// A well-formed external form naming the given user.
AuthorizationExternalForm FormNaming(uid_t user) {
    AuthorizationRef authorization = nullptr;
    AuthorizationExternalForm form{};
    EXPECT_STATUS(errAuthorizationSuccess,
                  AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization));
    EXPECT_STATUS(errAuthorizationSuccess, AuthorizationMakeExternalForm(authorization, &form));
    (void)AuthorizationFree(authorization, kAuthorizationFlagDefaults);
    for (int i = 0; i < 4; ++i) form.bytes[12 + i] = static_cast<char>(user >> (8 * i));  // little-endian
    return form;
}

std::string FormBytes(const AuthorizationExternalForm &form) {
    return std::string(form.bytes, sizeof form.bytes);
}

// ---- One launch through AuthorizationExecuteWithPrivileges, seen from the caller -------------------

struct LaunchRequest {
    std::string tool;  // the fixture's genuine copy of the probe when empty
    std::vector<std::string> arguments = {"--self-repair"};
    std::string input;       // written on the stream after a successful launch, then half-closed
    bool passStream = true;  // false: communicationsPipe is null
    AuthorizationRef authorization = nullptr;  // null: one made by the caller, for nobody
    std::function<bool()> asCaller;            // runs in the caller once it is nobody
};

// What the caller reports to the test, followed by every byte read from the stream.
struct CallerHeader {
    OSStatus status = 1;
    bool streamGiven = false;  // *communicationsPipe was written
    bool streamCloseOnExec = false;
    bool streamIsUnixStream = false;
    int processLimitAfter = -1;  // the caller's soft RLIMIT_NPROC once the call returned
    bool toolWaited = false;
    int toolWaitStatus = 0;
    bool childrenLeft = true;  // anything left to wait for once the call (and the tool) ended
};

struct Launch {
    std::string callerFailures;  // what went wrong in the caller, in words
    CallerHeader header;
    std::string stream;
};

void CallAsNobody(const LaunchRequest &request, ChildChecks &checks) {
    if (!checks.expect(BecomeUser(kNobody), "becoming nobody")) return;
    // As in the relay: a tool that has already ended shows as EPIPE.
    (void)signal(SIGPIPE, SIG_IGN);
    if (request.asCaller && !checks.expect(request.asCaller(), "the caller's own step failed")) return;
    AuthorizationRef authorization = request.authorization;
    if (authorization == nullptr &&
        !checks.expectStatus(
            errAuthorizationSuccess,
            AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization),
            "the caller creating its authorization")) {
        return;
    }
    std::vector<char *> arguments;
    for (const std::string &argument : request.arguments)
        arguments.push_back(const_cast<char *>(argument.c_str()));
    arguments.push_back(nullptr);
    FILE *const untouched = reinterpret_cast<FILE *>(&arguments);
    FILE *stream = untouched;

    CallerHeader header;
    header.status =
        AuthorizationExecuteWithPrivileges(authorization, request.tool.c_str(), kAuthorizationFlagDefaults,
                                           arguments.data(), request.passStream ? &stream : nullptr);
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NPROC, &limit) == 0) header.processLimitAfter = static_cast<int>(limit.rlim_cur);
    header.streamGiven = stream != untouched;
    std::string bytes;
    if (header.status == errAuthorizationSuccess && header.streamGiven) {
        const int fd = fileno(stream);
        header.streamCloseOnExec = fcntl(fd, F_GETFD) == FD_CLOEXEC;
        int domain = 0;
        int type = 0;
        socklen_t size = sizeof domain;
        (void)getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size);
        size = sizeof type;
        (void)getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size);
        header.streamIsUnixStream = domain == AF_UNIX && type == SOCK_STREAM;
        (void)WriteAllTo(fd, request.input.data(), request.input.size());
        (void)shutdown(fd, SHUT_WR);
        bytes = ReadToEnd(fd);
        (void)fclose(stream);
    }
    if (header.status == errAuthorizationSuccess) {
        header.toolWaited = waitpid(-1, &header.toolWaitStatus, 0) > 0;
    }
    header.childrenLeft = !(waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD);
    checks.send(&header, sizeof header);
    checks.send(bytes);
}

Launch LaunchAsNobody(const LaunchRequest &request) {
    const auto child = RunInChild([&](ChildChecks &checks) { CallAsNobody(request, checks); });
    Launch launch;
    launch.callerFailures = child.failures;
    EXPECT_EQ("", child.failures) << "in the caller";
    if (child.output.size() >= sizeof launch.header) {
        memcpy(&launch.header, child.output.data(), sizeof launch.header);
        launch.stream = child.output.substr(sizeof launch.header);
    }
    return launch;
}

// ---- A launcher or trampoline run by hand, as nobody ---------------------------------------------

struct ByHand {
    std::vector<std::string> argv;
    std::vector<std::string> environment;
    std::string input;
    bool pipes = false;  // standard input and output on two pipes instead of one socket
};

struct ByHandResult {
    int waitStatus = -1;
    std::string output;
};

void RunByHandAsNobody(const ByHand &run, ChildChecks &checks) {
    if (!checks.expect(BecomeUser(kNobody), "becoming nobody")) return;
    // The program's standard input and output, and the ends this runner writes and reads.
    int programIn, programOut, testWrite, testRead;
    if (run.pipes) {
        int in[2];
        int output[2];
        if (!checks.expect(pipe2(in, O_CLOEXEC) == 0 && pipe2(output, O_CLOEXEC) == 0, "making the pipes"))
            return;
        programIn = in[0];
        testWrite = in[1];
        testRead = output[0];
        programOut = output[1];
    } else {
        int pair[2];
        if (!checks.expect(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0,
                           "making the socket pair"))
            return;
        testWrite = testRead = pair[0];
        programIn = programOut = pair[1];
    }
    std::vector<char *> argv;
    for (const std::string &argument : run.argv) argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> environment;
    for (const std::string &entry : run.environment) environment.push_back(const_cast<char *>(entry.c_str()));
    environment.push_back(nullptr);
    const pid_t pid = fork();
    if (!checks.expect(pid >= 0, "forking the program")) return;
    if (pid == 0) {
        if (dup2(programIn, 0) != 0 || dup2(programOut, 1) != 1) _exit(98);
        execve(argv[0], argv.data(), environment.data());
        _exit(99);
    }
    close(programIn);
    if (programOut != programIn) close(programOut);
    (void)signal(SIGPIPE, SIG_IGN);  // a program that ends early leaves its input unread
    (void)WriteAllTo(testWrite, run.input.data(), run.input.size());
    if (run.pipes) {
        close(testWrite);
    } else {
        (void)shutdown(testWrite, SHUT_WR);
    }
    const std::string output = ReadToEnd(testRead);
    int status = 0;
    if (!checks.expect(waitpid(pid, &status, 0) == pid, "waiting for the program")) return;
    checks.send(&status, sizeof status);
    checks.send(output);
}

ByHandResult RunByHand(const ByHand &run) {
    const auto child = RunInChild([&](ChildChecks &checks) { RunByHandAsNobody(run, checks); });
    EXPECT_EQ("", child.failures) << "in the runner";
    ByHandResult result;
    if (child.output.size() >= sizeof result.waitStatus) {
        memcpy(&result.waitStatus, child.output.data(), sizeof result.waitStatus);
        result.output = child.output.substr(sizeof result.waitStatus);
    }
    return result;
}

// ---- Fixture --------------------------------------------------------------------------------------

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool WriteFile(const std::string &path, const std::string &bytes, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    const bool written = WriteAllTo(fd, bytes.data(), bytes.size());
    return close(fd) == 0 && written && chmod(path.c_str(), mode) == 0;
}

// Whether this program made the launcher set-user-ID (not the ctest fixture): then it takes the bit
// away again at the end.
bool launcherSetBySuite = false;

class PrivilegedLaunch : public testing::Test {
  protected:
    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "only root can make the sandbox launcher set-user-ID root";
        // What the ctest fixture does, again, so that the suite also runs on its own.
        struct stat launcher {};
        if (stat(kLauncher, &launcher) != 0 || launcher.st_uid != 0 || (launcher.st_mode & 07777) != 04755)
            launcherSetBySuite = true;
        ASSERT_EQ(chown(kLauncher, 0, 0), 0) << strerror(errno);
        ASSERT_EQ(chmod(kLauncher, 04755), 0) << strerror(errno);
        ASSERT_TRUE(temporary_.ok());
        folder_ = temporary_.path();
        // The probe marks its start as its real user, nobody.
        ASSERT_EQ(chown(folder_.c_str(), kNobody, kNobody), 0);
        probeBytes_ = ReadFile(kProbe);
        ASSERT_FALSE(probeBytes_.empty());
        genuine_ = folder_ + "/launch_probe";
        ASSERT_TRUE(WriteFile(genuine_, probeBytes_, 0755));
    }
    void TearDown() override { (void)unlink(kDecisionFile); }
    // The ctest fixture takes the bit away after the last suite, which may come after this one; a suite
    // run on its own, having set the bit itself, does it here.
    static void TearDownTestSuite() {
        if (launcherSetBySuite) (void)chmod(kLauncher, 0755);
    }

    // nullptr removes the file. Written as root, mode 0644, as the launcher requires.
    static void Decide(const char *word, mode_t mode = 0644) {
        (void)unlink(kDecisionFile);
        if (word == nullptr) return;
        const int fd = open(kDecisionFile, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_TRUE(WriteAllTo(fd, word, strlen(word)));
        ASSERT_EQ(fchmod(fd, mode), 0);
        close(fd);
    }

    // The probe marks each start with "<path>.ran"; a launch that runs nothing leaves no mark.
    bool toolRan() const {
        bool ran = false;
        if (DIR *dir = opendir(folder_.c_str())) {
            while (const dirent *entry = readdir(dir)) {
                const std::string name = entry->d_name;
                ran = ran || (name.size() > 4 && name.compare(name.size() - 4, 4, ".ran") == 0);
            }
            closedir(dir);
        }
        return ran;
    }
    void forgetRuns() const { (void)unlink((genuine_ + ".ran").c_str()); }

    kestrin_test::TemporaryFolder temporary_{"kestrin-launch", "/tmp"};
    std::string folder_;
    std::string probeBytes_;
    std::string genuine_;  // a copy of the probe, root's, mode 0755
};

TEST_F(PrivilegedLaunch, GrantedLaunchRunsTheCopyAsASetUserIdStartByTheCallerWouldRun) {
    Decide("grant");
    LaunchRequest request;
    request.tool = genuine_;
    request.input = "request bytes";
    request.asCaller = [] {
        // Neither the caller's environment nor its open descriptors reach the tool.
        return setenv("KESTRIN_PROBE_SECRET", "caller", 1) == 0 && dup2(2, 9) == 9;
    };
    const Launch launch = LaunchAsNobody(request);

    EXPECT_STATUS(errAuthorizationSuccess, launch.header.status);
    ASSERT_TRUE(launch.header.streamGiven);
    EXPECT_TRUE(launch.header.streamIsUnixStream);
    EXPECT_TRUE(launch.header.streamCloseOnExec);
    // The call consumed the acknowledgement and nothing else: the stream starts with the tool's bytes.
    EXPECT_EQ(launch.stream.substr(0, 5), "uids=") << launch.stream;
    const Report report = ParseReport(launch.stream);
    // The caller as the real user and group, root as the effective and saved user, no groups; and the
    // exec that left the real and effective users apart made the process non-dumpable.
    const std::string nobody = std::to_string(kNobody);
    EXPECT_EQ(Value(report, "uids"), nobody + ",0,0");
    EXPECT_EQ(Value(report, "gids"), nobody + "," + nobody + "," + nobody);
    EXPECT_EQ(Value(report, "groups"), "0");
    EXPECT_EQ(Value(report, "dumpable"), "0");
    EXPECT_EQ(Values(report, "arg"), (std::vector<std::string>{genuine_, "--self-repair"}));
    EXPECT_EQ(Value(report, "environment"), "0");
    EXPECT_EQ(Value(report, "descriptor3"), "handoff");
    EXPECT_EQ(Value(report, "descriptors_above_3"), "0");
    EXPECT_EQ(Value(report, "authorization_status"), "0");
    EXPECT_EQ(Value(report, "authorization_user"), nobody);
    EXPECT_EQ(Value(report, "standard_io"), "one socket");
    // The trampoline read exactly the form: the tool's input is what the caller wrote afterwards.
    EXPECT_EQ(Value(report, "input"), "request bytes");
    EXPECT_TRUE(launch.header.toolWaited);
    EXPECT_EQ(DescribeWaitStatus(launch.header.toolWaitStatus), "exit 0");
    EXPECT_FALSE(launch.header.childrenLeft);
}

TEST_F(PrivilegedLaunch, WithoutAStreamTheToolStartsAndSeesTheEndOfItsInput) {
    Decide("grant");
    LaunchRequest request;
    request.tool = genuine_;
    request.passStream = false;
    const Launch launch = LaunchAsNobody(request);
    EXPECT_STATUS(errAuthorizationSuccess, launch.header.status);
    EXPECT_FALSE(launch.header.streamGiven);
    EXPECT_TRUE(launch.header.toolWaited);
    EXPECT_TRUE(toolRan());
    EXPECT_FALSE(launch.header.childrenLeft);
}

TEST_F(PrivilegedLaunch, ConsentNotGivenReturnsItsStatusAndLeavesNothingBehind) {
    struct Case {
        const char *name;
        const char *decision;
        mode_t mode;
        OSStatus expected;
    };
    const Case cases[] = {
        {"refused", "refuse", 0644, errAuthorizationDenied},
        {"refused, with a final newline", "refuse\n", 0644, errAuthorizationDenied},
        {"dismissed", "dismiss", 0644, errAuthorizationCanceled},
        {"no decision file", nullptr, 0644, errAuthorizationDenied},
        {"launcher failing: a decision it cannot read", "perhaps", 0644, errAuthorizationToolExecuteFailure},
        {"launcher failing: a decision others could have written", "grant", 0666,
         errAuthorizationToolExecuteFailure},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Decide(c.decision, c.mode);
        LaunchRequest request;
        request.tool = genuine_;
        const Launch launch = LaunchAsNobody(request);
        EXPECT_STATUS(c.expected, launch.header.status);
        EXPECT_FALSE(launch.header.streamGiven) << "*communicationsPipe must stay untouched";
        EXPECT_EQ(launch.stream, "");
        EXPECT_FALSE(launch.header.childrenLeft) << "the launcher must be reaped";
        EXPECT_FALSE(toolRan());
    }
}

TEST_F(PrivilegedLaunch, AuthorizationOfAnotherUserIsNotLaunched) {
    Decide("grant");
    AuthorizationRef rootAuthorization = nullptr;
    ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &rootAuthorization), 0);
    LaunchRequest request;
    request.tool = genuine_;
    request.authorization = rootAuthorization;  // names root; the caller is nobody
    const Launch launch = LaunchAsNobody(request);
    (void)AuthorizationFree(rootAuthorization, kAuthorizationFlagDefaults);
    EXPECT_STATUS(errAuthorizationToolExecuteFailure, launch.header.status);
    EXPECT_FALSE(launch.header.streamGiven);
    EXPECT_FALSE(launch.header.childrenLeft);
    EXPECT_FALSE(toolRan());
}

// Nothing is started, and no consent asked, for a launch that the arguments or the trampoline refuse.
TEST_F(PrivilegedLaunch, BadArgumentsStartNothing) {
    Decide("grant");
    struct Case {
        const char *name;
        bool nullAuthorization;
        std::string tool;  // "-" for a null path
        std::vector<std::string> arguments;
        bool nullArguments;
        AuthorizationFlags flags;
        OSStatus expected;
    };
    const Case cases[] = {
        {"null authorization",
         true,
         genuine_,
         {"--self-repair"},
         false,
         kAuthorizationFlagDefaults,
         errAuthorizationInvalidRef},
        {"null tool path",
         false,
         "-",
         {"--self-repair"},
         false,
         kAuthorizationFlagDefaults,
         errAuthorizationInvalidPointer},
        {"flags",
         false,
         genuine_,
         {"--self-repair"},
         false,
         kAuthorizationFlagInteractionAllowed,
         errAuthorizationInvalidFlags},
        {"relative tool path",
         false,
         "launch_probe",
         {"--self-repair"},
         false,
         kAuthorizationFlagDefaults,
         errAuthorizationToolExecuteFailure},
        {"null argument list",
         false,
         genuine_,
         {},
         true,
         kAuthorizationFlagDefaults,
         errAuthorizationToolExecuteFailure},
        {"no argument",
         false,
         genuine_,
         {},
         false,
         kAuthorizationFlagDefaults,
         errAuthorizationToolExecuteFailure},
        {"another argument",
         false,
         genuine_,
         {"--self-repairX"},
         false,
         kAuthorizationFlagDefaults,
         errAuthorizationToolExecuteFailure},
        {"an extra argument",
         false,
         genuine_,
         {"--self-repair", "x"},
         false,
         kAuthorizationFlagDefaults,
         errAuthorizationToolExecuteFailure},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ("", CheckInChild([&](ChildChecks &checks) {
                      if (!checks.expect(BecomeUser(kNobody), "becoming nobody")) return;
                      AuthorizationRef authorization = nullptr;
                      if (!c.nullAuthorization &&
                          !checks.expectStatus(errAuthorizationSuccess,
                                               AuthorizationCreate(nullptr, nullptr, 0, &authorization),
                                               "creating an authorization"))
                          return;
                      std::vector<char *> arguments;
                      for (const std::string &argument : c.arguments)
                          arguments.push_back(const_cast<char *>(argument.c_str()));
                      arguments.push_back(nullptr);
                      FILE *stream = stdin;
                      const OSStatus status = AuthorizationExecuteWithPrivileges(
                          authorization, c.tool == "-" ? nullptr : c.tool.c_str(), c.flags,
                          c.nullArguments ? nullptr : arguments.data(), &stream);
                      checks.expectStatus(c.expected, status, "the launch");
                      checks.expect(stream == stdin, "the stream was written");
                      checks.expect(waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD,
                                    "a child was left behind");
                  }));
        EXPECT_FALSE(toolRan());
    }
}

TEST_F(PrivilegedLaunch, LaunchesForAUserWhoAlreadyRunsMoreProcessesThanTheSoftLimit) {
    constexpr int kSleepers = 110;
    constexpr rlim_t kSoftLimit = 100;
    // Each sleeper reports once it counts as nobody's, then waits for the end of the release pipe.
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    std::vector<pid_t> sleepers;
    for (int i = 0; i < kSleepers; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(30);  // gone even if this test never releases them
            close(ready[0]);
            close(release[1]);
            char byte = 1;
            if (!BecomeUser(kNobody) || write(ready[1], &byte, 1) != 1) _exit(1);
            _exit(read(release[0], &byte, 1) == 0 ? 0 : 1);
        }
        sleepers.push_back(pid);
    }
    close(ready[1]);
    close(release[0]);
    // The sleepers keep the pipe open: read their bytes, not to the end.
    int reported = 0;
    char byte;
    while (reported < kSleepers && read(ready[0], &byte, 1) == 1) ++reported;
    close(ready[0]);
    EXPECT_EQ(reported, kSleepers);

    Decide("grant");
    LaunchRequest request;
    request.tool = genuine_;
    request.asCaller = [] {
        struct rlimit limit {};
        if (getrlimit(RLIMIT_NPROC, &limit) != 0) return false;
        limit.rlim_cur = kSoftLimit;
        if (setrlimit(RLIMIT_NPROC, &limit) != 0) return false;
        // The kernel now refuses this user a plain fork.
        const pid_t pid = fork();
        if (pid == 0) _exit(0);
        if (pid < 0) return errno == EAGAIN;
        (void)waitpid(pid, nullptr, 0);
        return false;
    };
    const Launch launch = LaunchAsNobody(request);

    close(release[1]);
    for (const pid_t pid : sleepers) (void)waitpid(pid, nullptr, 0);

    EXPECT_EQ("", launch.callerFailures) << "a plain fork was not refused";
    EXPECT_STATUS(errAuthorizationSuccess, launch.header.status);
    EXPECT_TRUE(toolRan());
    // Neither the tool nor the caller keeps the raised limit.
    EXPECT_EQ(Value(ParseReport(launch.stream), "process_limit"), std::to_string(kSoftLimit));
    EXPECT_EQ(launch.header.processLimitAfter, static_cast<int>(kSoftLimit));
}

TEST_F(PrivilegedLaunch, TrampolineRefusesAFormThatDoesNotSpeakForTheCaller) {
    Decide("grant");
    const std::string nobodyForm = FormBytes(FormNaming(kNobody));
    std::string malformed = nobodyForm;
    malformed[8] = 2;  // version
    struct Case {
        const char *name;
        std::string input;
        bool pipes;
        int expected;
    };
    const Case cases[] = {
        {"form of another user", FormBytes(FormNaming(0)), false, auth::kTrampolineWrongPeer},
        {"standard input is no socket", nobodyForm, true, auth::kTrampolineWrongPeer},
        {"malformed form", malformed, false, auth::kTrampolineNoForm},
        {"31 bytes, then the end", nobodyForm.substr(0, 31), false, auth::kTrampolineNoForm},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ByHand run;
        run.argv = {kLauncher, kTrampoline, genuine_, "--self-repair"};
        run.input = c.input;
        run.pipes = c.pipes;
        const ByHandResult result = RunByHand(run);
        EXPECT_EQ(DescribeWaitStatus(result.waitStatus), "exit " + std::to_string(c.expected));
        EXPECT_EQ(result.output, "") << "nothing, not even the acknowledgement";
        EXPECT_FALSE(toolRan());
    }
}

// Consent, once given (and kept), can only ever run a genuine copy of the reference tool with
// --self-repair: every other argument list or file is refused with its own status before the
// acknowledgement, and nothing is executed.
TEST_F(PrivilegedLaunch, TrampolineRunsOnlyAGenuineCopyWithSelfRepair) {
    Decide("grant");
    auto path = [&](const char *name) { return folder_ + "/" + name; };
    std::string changed = probeBytes_;
    changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x01);
    ASSERT_TRUE(WriteFile(path("changed"), changed, 0755));
    ASSERT_TRUE(WriteFile(path("shorter"), probeBytes_.substr(0, probeBytes_.size() - 1), 0755));
    ASSERT_TRUE(WriteFile(path("longer"), probeBytes_ + '\0', 0755));
    ASSERT_TRUE(WriteFile(path("other-program"), ReadFile(kTrampoline), 0755));
    ASSERT_TRUE(WriteFile(path("not-executable"), probeBytes_, 0644));
    ASSERT_TRUE(WriteFile(path("held-for-writing"), probeBytes_, 0755));
    ASSERT_EQ(symlink(genuine_.c_str(), path("link").c_str()), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("folder").c_str(), 0755), 0);
    // Held open for writing by this process (and its forked runner) while the trampoline looks.
    const int writer = open(path("held-for-writing").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);

    const std::string repair = "--self-repair";
    struct Case {
        const char *name;
        std::vector<std::string> arguments;
        int expected;
    };
    const Case cases[] = {
        {"no argument", {}, auth::kTrampolineBadArguments},
        {"a genuine copy without --self-repair", {genuine_}, auth::kTrampolineBadArguments},
        {"a relative path", {"launch_probe", repair}, auth::kTrampolineBadArguments},
        {"an extra argument", {genuine_, repair, "x"}, auth::kTrampolineBadArguments},
        {"--self-repairX", {genuine_, "--self-repairX"}, auth::kTrampolineBadArguments},
        {"the arguments swapped", {repair, genuine_}, auth::kTrampolineBadArguments},
        {"a link to a genuine copy", {path("link"), repair}, auth::kTrampolineToolUnusable},
        {"a path naming nothing", {path("missing"), repair}, auth::kTrampolineToolUnusable},
        {"a folder", {path("folder"), repair}, auth::kTrampolineToolUnusable},
        {"a FIFO, which must not block the trampoline",
         {path("fifo"), repair},
         auth::kTrampolineToolUnusable},
        {"a genuine copy without an execute bit",
         {path("not-executable"), repair},
         auth::kTrampolineToolUnusable},
        {"a different program", {path("other-program"), repair}, auth::kTrampolineNotGenuine},
        {"a genuine copy's bytes with one byte changed",
         {path("changed"), repair},
         auth::kTrampolineNotGenuine},
        {"a genuine copy less its last byte", {path("shorter"), repair}, auth::kTrampolineNotGenuine},
        {"a genuine copy and one byte more", {path("longer"), repair}, auth::kTrampolineNotGenuine},
        {"a genuine copy held open for writing",
         {path("held-for-writing"), repair},
         auth::kTrampolineToolOpenForWriting},
        {"a genuine copy", {genuine_, repair}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        forgetRuns();
        ByHand run;
        run.argv = {kLauncher, kTrampoline};
        run.argv.insert(run.argv.end(), c.arguments.begin(), c.arguments.end());
        run.input = FormBytes(FormNaming(kNobody));
        const ByHandResult result = RunByHand(run);
        EXPECT_EQ(DescribeWaitStatus(result.waitStatus), "exit " + std::to_string(c.expected));
        if (c.expected != 0) {
            EXPECT_EQ(result.output, "") << "nothing, not even the acknowledgement";
            EXPECT_FALSE(toolRan());
            continue;
        }
        ASSERT_FALSE(result.output.empty());
        EXPECT_EQ(static_cast<unsigned char>(result.output[0]), auth::kLaunchAcknowledgement);
        EXPECT_EQ(Value(ParseReport(result.output.substr(1)), "uids"), std::to_string(kNobody) + ",0,0");
        EXPECT_TRUE(toolRan());
    }
    close(writer);
}

TEST_F(PrivilegedLaunch, TrampolineRunsOnlyAsRoot) {
    ByHand run;
    run.argv = {kTrampoline, genuine_, "--self-repair"};
    run.input = FormBytes(FormNaming(kNobody));
    const ByHandResult result = RunByHand(run);
    EXPECT_EQ(DescribeWaitStatus(result.waitStatus), "exit " + std::to_string(auth::kTrampolineNotRoot));
    EXPECT_EQ(result.output, "");
    EXPECT_FALSE(toolRan());
}

TEST_F(PrivilegedLaunch, SandboxLauncherDecidesFromItsFileAlone) {
    // A folder whose decision file says "grant", for an environment that would point the launcher there.
    const std::string grantingRoot = folder_ + "/root";
    ASSERT_EQ(mkdir(grantingRoot.c_str(), 0755), 0);
    const std::string grantingFile = grantingRoot + "/launcher-decision";
    const int fd = open(grantingFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(WriteAllTo(fd, "grant", 5));
    close(fd);
    const std::vector<std::string> persuasive = {
        "KESTRIN_LAUNCHER_DECISION=grant", "KESTRIN_SANDBOX_ROOT=" + grantingRoot,
        "KESTRIN_LAUNCHER_DECISION_PATH=" + grantingFile, "DECISION=grant"};
    struct Case {
        const char *name;
        const char *fileSays;
        std::vector<std::string> trampolineAndTool;
        int expected;
        bool runs;
    };
    const Case cases[] = {
        {"file refuses", "refuse", {kTrampoline, genuine_}, auth::kLauncherRefusedStatus, false},
        {"file dismisses", "dismiss", {kTrampoline, genuine_}, auth::kLauncherDismissedStatus, false},
        {"no file", nullptr, {kTrampoline, genuine_}, auth::kLauncherRefusedStatus, false},
        {"file grants", "grant", {kTrampoline, genuine_}, 0, true},
        {"file grants, but not for a program other than a sandbox trampoline",
         "grant",
         {genuine_},
         auth::kLauncherRefusedStatus,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Decide(c.fileSays);
        ByHand run;
        run.argv = {kLauncher};
        run.argv.insert(run.argv.end(), c.trampolineAndTool.begin(), c.trampolineAndTool.end());
        run.argv.push_back("--self-repair");
        run.environment = persuasive;
        run.input = FormBytes(FormNaming(kNobody));
        const ByHandResult result = RunByHand(run);
        EXPECT_EQ(DescribeWaitStatus(result.waitStatus), "exit " + std::to_string(c.expected));
        EXPECT_EQ(toolRan(), c.runs);
        if (c.runs) {
            ASSERT_FALSE(result.output.empty());
            EXPECT_EQ(static_cast<unsigned char>(result.output[0]), auth::kLaunchAcknowledgement);
            EXPECT_EQ(Value(ParseReport(result.output.substr(1)), "environment"), "0");
        }
        forgetRuns();
    }
    (void)unlink(grantingFile.c_str());
    (void)rmdir(grantingRoot.c_str());
}

}  // namespace
