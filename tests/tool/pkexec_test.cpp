// Self-repair through the real privileged launcher: fresh copies of kestrin-tool-pkexec (the sandbox
// tool, whose relay launches /usr/bin/pkexec with the build tree's kestrin-trampoline-pkexec), owned by
// and run by uid 65534, against a running polkitd that knows this build tree's test action. The ctest
// fixture kestrin_polkit (polkit_services.sh) starts the services and installs the action; each case
// installs the polkit rule it needs for uid 65534 and removes it again: the group rule of
// docs/privileged-launch.md (granted), a refusal, or an administrator's password required.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/common/wait_child.h"
#include "self_repair_support.h"
#include "stream_io.h"
#include "temporary_folder.h"
#include "tool_runner.h"
#include "tool_test_support.h"

using namespace repairtest;
using tooltest::CFOwner;
using tooltest::ServedWith;
using tooltest::ToolResult;
using tooltest::ToolRun;

namespace {

const std::string kTool = KESTRIN_TOOL_PKEXEC;
const std::string kTrampoline = KESTRIN_TRAMPOLINE_PKEXEC;
const std::string kAction = KESTRIN_PKEXEC_TEST_ACTION;
const std::string kLauncher = KESTRIN_PRIVILEGED_LAUNCHER;
const std::string kLaunchDoc = KESTRIN_PRIVILEGED_LAUNCH_DOC;
const std::string kRule = "/etc/polkit-1/rules.d/00-" + kAction + ".rules";
constexpr char kPkaction[] = "/usr/bin/pkaction";
constexpr char kPkcheck[] = "/usr/bin/pkcheck";
constexpr char kPkttyagent[] = "/usr/bin/pkttyagent";
constexpr auto kPolkitWait = std::chrono::seconds(20);  // for polkitd to read a changed rule

// pkcheck's exit status for a subject of kUser, which is what pkexec meets: authorised, not
// authorised, or authorised once someone authenticates.
constexpr int kGranted = 0;
constexpr int kRefused = 1;
constexpr int kChallenge = 2;

std::string Slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Runs argv with an empty environment and its standard descriptors on /dev/null, as kUser when asked;
// its wait status, or -1.
int RunProgram(const std::vector<std::string> &argv, bool asUser) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(125);
        if (asUser && !BecomeUser()) ::_exit(125);
        std::vector<char *> args;
        for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        char *const noEnvironment[] = {nullptr};
        ::execve(args[0], args.data(), noEnvironment);
        ::_exit(126);
    }
    int waitStatus = -1;
    if (pid < 0 || kestrin::WaitForChild(pid, &waitStatus) != pid) return -1;
    return waitStatus;
}

// What polkit answers a process of kUser that asks for the test action now: pkcheck asks for itself.
int PolkitAnswerForUser() {
    const int waitStatus = RunProgram(
        {"/bin/sh", "-c", std::string("exec ") + kPkcheck + " --action-id " + kAction + " --process $$"},
        true);
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
}

// Puts the rule in place (none when empty) and waits until polkit answers kUser as expected: polkitd
// reads its rules again by itself, a moment after they change.
::testing::AssertionResult SetRule(const std::string &rule, int expectedAnswer) {
    if (rule.empty()) {
        if (::unlink(kRule.c_str()) != 0 && errno != ENOENT)
            return ::testing::AssertionFailure() << "cannot remove " << kRule;
    } else {
        const int fd = ::open(kRule.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        const bool written = fd >= 0 && ::fchmod(fd, 0644) == 0 && kestrin_test::WriteAll(fd, rule);
        if (fd >= 0) (void)::close(fd);
        if (!written) return ::testing::AssertionFailure() << "cannot write " << kRule;
    }
    int answer = -1;
    for (auto end = std::chrono::steady_clock::now() + kPolkitWait; std::chrono::steady_clock::now() < end;) {
        if ((answer = PolkitAnswerForUser()) == expectedAnswer) return ::testing::AssertionSuccess();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ::testing::AssertionFailure() << "pkcheck for uid " << kUser << " still answers " << answer;
}

std::string UserName() {
    const passwd *entry = ::getpwuid(kUser);
    return entry != nullptr ? entry->pw_name : std::to_string(kUser);
}

std::string GroupName() {
    const group *entry = ::getgrgid(kUser);
    return entry != nullptr ? entry->gr_name : std::to_string(kUser);
}

// Replaces the one occurrence of from; empty when there is not exactly one.
std::string ReplaceOnce(const std::string &text, const std::string &from, const std::string &to) {
    const size_t at = text.find(from);
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) return {};
    return text.substr(0, at) + to + text.substr(at + from.size());
}

// The rule that docs/privileged-launch.md gives administrators (its one ```js block), for this build's
// action and the group of kUser instead of org.kestrin.trampoline and the group "kestrin".
std::string DocumentedGroupRule() {
    const std::string doc = Slurp(kLaunchDoc);
    const std::string opening = "```js\n";
    const size_t start = doc.find(opening);
    if (start == std::string::npos || doc.find(opening, start + 1) != std::string::npos) return {};
    const size_t end = doc.find("\n```", start + opening.size());
    if (end == std::string::npos) return {};
    const std::string rule = doc.substr(start + opening.size(), end + 1 - start - opening.size());
    return ReplaceOnce(ReplaceOnce(rule, "\"org.kestrin.trampoline\"", "\"" + kAction + "\""),
                       "isInGroup(\"kestrin\")", "isInGroup(\"" + GroupName() + "\")");
}

// A rule that answers kUser with result ("NO", "AUTH_ADMIN", ...) for the test action.
std::string RuleForUser(const std::string &result) {
    return "polkit.addRule(function(action, subject) {\n"
           "    if (action.id == \"" +
           kAction + "\" && subject.user == \"" + UserName() +
           "\") {\n"
           "        return polkit.Result." +
           result +
           ";\n"
           "    }\n"
           "});\n";
}

// polkit's own text authentication agent, pkttyagent, run by kUser on a pseudo-terminal and registered
// for one process, standing in for the agent of a desktop session: it shows what an administrator is
// shown, then types a wrong password. A reader thread keeps the screen.
class AgentStandIn {
  public:
    AgentStandIn() = default;
    ~AgentStandIn() { stop(); }
    AgentStandIn(const AgentStandIn &) = delete;
    AgentStandIn &operator=(const AgentStandIn &) = delete;

    // Starts the agent for subject and returns once polkit has registered it.
    bool start(pid_t subject) {
        terminal_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal_ < 0 || ::grantpt(terminal_) != 0 || ::unlockpt(terminal_) != 0) return false;
        const std::string screenPath = ::ptsname(terminal_);
        if (::chown(screenPath.c_str(), kUser, kUser) != 0) return false;
        int registered[2];
        if (::pipe2(registered, O_CLOEXEC) != 0) return false;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Its own session, with the pseudo-terminal as controlling terminal: the agent reads and
            // writes /dev/tty. The write end of the pipe is kept open across exec; closing it is how
            // pkttyagent says it has registered.
            const int screen = ::open(screenPath.c_str(), O_RDWR);
            if (::setsid() < 0 || screen < 0 || ::ioctl(screen, TIOCSCTTY, 0) != 0 || ::dup2(screen, 0) < 0 ||
                ::dup2(screen, 1) < 0 || ::dup2(screen, 2) < 0 || ::dup2(registered[1], 3) != 3 ||
                !BecomeUser()) {
                ::_exit(125);
            }
            const std::string process = std::to_string(subject);
            const char *const argv[] = {kPkttyagent,   "--process", process.c_str(),
                                        "--notify-fd", "3",         nullptr};
            char *const noEnvironment[] = {nullptr};
            ::execve(kPkttyagent, const_cast<char *const *>(argv), noEnvironment);
            ::_exit(126);
        }
        (void)::close(registered[1]);
        if (pid_ < 0) {
            (void)::close(registered[0]);
            return false;
        }
        pollfd wait = {registered[0], POLLIN, 0};
        char byte = 0;
        const bool done = ::poll(&wait, 1, 20000) == 1 && ::read(registered[0], &byte, 1) == 0;
        (void)::close(registered[0]);
        if (done) reader_ = std::thread([this] { answer(); });
        return done;
    }

    // Ends the agent and its reader; the screen is complete afterwards.
    void stop() {
        if (pid_ > 0) {
            (void)::kill(pid_, SIGTERM);
            (void)kestrin::WaitForChild(pid_, nullptr);
            pid_ = -1;
        }
        if (reader_.joinable()) reader_.join();
        if (terminal_ >= 0) (void)::close(terminal_);
        terminal_ = -1;
    }

    const std::string &screen() const { return screen_; }

  private:
    // Reads the screen until the agent reports the failed authentication or goes away, choosing the
    // first identity when asked for one and typing a wrong password.
    void answer() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        size_t answered = 0;
        while (std::chrono::steady_clock::now() < end) {
            pollfd wait = {terminal_, POLLIN, 0};
            if (::poll(&wait, 1, 200) != 1) continue;
            char chunk[512];
            const ssize_t n = ::read(terminal_, chunk, sizeof chunk);
            if (n <= 0) return;  // the agent has gone
            screen_.append(chunk, static_cast<size_t>(n));
            const size_t identity = screen_.find("Choose identity", answered);
            const size_t password = screen_.find("Password: ", answered);
            if (identity != std::string::npos) {
                answered = identity + 1;
                (void)kestrin_test::WriteAll(terminal_, "1\n");
            } else if (password != std::string::npos && echoIsOff()) {
                answered = password + 1;
                (void)kestrin_test::WriteAll(terminal_, "not-the-password\n");
            }
            if (screen_.find("AUTHENTICATION FAILED") != std::string::npos) return;
        }
    }

    // The agent prints its prompt and then turns echo off with TCSAFLUSH, which discards whatever was
    // typed before: the password is typed only once echo is off.
    bool echoIsOff() const {
        for (int i = 0; i < 5000; ++i) {
            termios settings{};
            if (::tcgetattr(terminal_, &settings) == 0 && (settings.c_lflag & ECHO) == 0) return true;
            ::usleep(1000);
        }
        return false;
    }

    int terminal_ = -1;
    pid_t pid_ = -1;
    std::thread reader_;
    std::string screen_;
};

// Waits until process pid runs path (it has become the user and exec'd): the agent is registered for
// the process as it will be when it asks.
bool WaitUntilRunning(pid_t pid, const std::string &path) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    for (int i = 0; i < 20000; ++i) {
        char target[4096];
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) return true;
        ::usleep(1000);
    }
    return false;
}

class PkexecTest : public ::testing::Test {
  protected:
    void SetUp() override {
        tooltest::IgnoreSigPipe();
        if (::geteuid() != 0) GTEST_SKIP() << "polkit rules and copies for another user need root";
        struct stat launcher;
        if (::stat(kLauncher.c_str(), &launcher) != 0 || launcher.st_uid != 0 ||
            (launcher.st_mode & S_ISUID) == 0)
            GTEST_SKIP() << kLauncher << " is not installed set-user-ID root (Debian's pkexec)";
        const int known = RunProgram({kPkaction, "--action-id", kAction}, false);
        if (!WIFEXITED(known) || WEXITSTATUS(known) != 0) {
            GTEST_SKIP() << "polkit does not answer for " << kAction
                         << ": ctest's fixture kestrin_polkit (polkit_services.sh) starts it";
        }
        if (!folder_.ready()) GTEST_SKIP() << "no folder here honours set-user-ID";
        rulesInUse_ = true;
        form_ = tooltest::ExternalFormOfUser(kUser);
        ASSERT_EQ(form_.size(), 32u);
        CFOwner<CFDictionaryRef> install(tooltest::MakeRequest("Install"));
        installMessage_ = tooltest::MessageOf(install.get());
    }

    void TearDown() override {
        if (rulesInUse_) {
            EXPECT_TRUE(SetRule("", kChallenge));
        }
    }

    // The copy run by the user as a client starts it, its standard error into the file errors when one
    // is named (the relay hands its own to pkexec). In a session of its own: pkexec would otherwise ask
    // for a password on the controlling terminal of whoever runs the tests.
    ToolRun userRun(const std::string &copy, const std::string &errors = "") const {
        ToolRun run;
        run.executable = copy;
        run.args = {copy};
        run.input = form_ + installMessage_;
        run.childSetup = [errors] {
            if (::setsid() < 0) ::_exit(125);
            if (!errors.empty()) {
                const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (fd < 0 || ::dup2(fd, 2) != 2) ::_exit(125);
            }
            if (!BecomeUser()) ::_exit(125);
        };
        return run;
    }

    bool rulesInUse_ = false;  // the case may have left a rule of its own in place
    CopyFolder folder_;
    kestrin_test::TemporaryFolder scratch_{"kestrin-pkexec"};
    std::string form_;
    std::string installMessage_;
};

// The relay launches pkexec under the tool's own limits (6 MiB data, 512 KiB stack, 256 descriptors,
// 100 processes: tool/scrub.cpp), so this is also the launch under them.
TEST_F(PkexecTest, FreshCopyRepairedThroughPkexecAndServed) {
    const std::string rule = DocumentedGroupRule();
    ASSERT_FALSE(rule.empty()) << kLaunchDoc << " has no single js rule naming org.kestrin.trampoline and "
                               << "the group \"kestrin\" once each";
    ASSERT_TRUE(SetRule(rule, kGranted));
    const std::string copy = folder_.copy(kTool, "kestrin-tool");
    ASSERT_FALSE(copy.empty());
    const FileState fresh = StateOf(copy);

    EXPECT_TRUE(ServedWith(RunTool(userRun(copy)), 0));
    const FileState repaired = StateOf(copy);
    EXPECT_EQ(repaired.owner, 0u);
    EXPECT_EQ(repaired.group, fresh.group);
    EXPECT_EQ(repaired.mode, 04555u);
    EXPECT_TRUE(repaired.content == fresh.content) << "the content changed";

    // Root at entry now: served without a launch, which polkit would refuse.
    ASSERT_TRUE(SetRule(RuleForUser("NO"), kRefused));
    EXPECT_TRUE(ServedWith(RunTool(userRun(copy)), 0));
    EXPECT_TRUE(StateOf(copy) == repaired) << Describe(StateOf(copy));
}

// pkexec exits with 127 both when polkit refuses and when an administrator would have to authenticate
// and no authentication agent is there to ask; the launch reads 127 as errAuthorizationDenied, and the
// relay ends with 2 having written nothing. What pkexec writes to standard error tells the two apart.
TEST_F(PkexecTest, RefusedOrUnaskableConsentEndsWithStatusTwo) {
    const struct {
        const char *name;
        const char *result;
        int answer;
        const char *pkexecSays;
    } cases[] = {
        {"refused", "NO", kRefused, "Not authorized"},
        {"an administrator required, no agent", "AUTH_ADMIN", kChallenge,
         "Error creating textual authentication agent"},
    };
    ASSERT_TRUE(scratch_.ok());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(SetRule(RuleForUser(c.result), c.answer));
        const std::string copy = folder_.copy(kTool, std::string("kestrin-tool-") + c.result);
        ASSERT_FALSE(copy.empty());
        const FileState fresh = StateOf(copy);
        const std::string errors = scratch_ / (std::string(c.result) + ".stderr");

        const ToolResult result = RunTool(userRun(copy, errors));
        EXPECT_TRUE(result.exited(2)) << result.how();
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(result.unreadInput, installMessage_) << "the relay read more than the form";
        EXPECT_TRUE(StateOf(copy) == fresh) << Describe(StateOf(copy));
        EXPECT_NE(Slurp(errors).find(c.pkexecSays), std::string::npos) << Slurp(errors);
    }
}

// With the action's own defaults (an administrator's password, kept a while), an authentication agent
// registered for the relay is asked. The message names the trampoline and the copy, so its folder; a
// wrong password then ends as a refusal.
TEST_F(PkexecTest, AdministratorIsShownTheProgramAndTheCopysFolder) {
    if (::access(kPkttyagent, X_OK) != 0) GTEST_SKIP() << kPkttyagent << " is missing";
    ASSERT_TRUE(SetRule("", kChallenge));
    const std::string copy = folder_.copy(kTool, "kestrin-tool");
    ASSERT_FALSE(copy.empty());
    const FileState fresh = StateOf(copy);

    AgentStandIn agent;
    ToolRun run = userRun(copy);
    // The relay reads the form before it launches, so the agent is in place before pkexec asks.
    run.beforeInput = [&](pid_t relay) { return WaitUntilRunning(relay, copy) && agent.start(relay); };
    const ToolResult result = RunTool(run);
    agent.stop();

    EXPECT_NE(agent.screen().find("==== AUTHENTICATING FOR " + kAction + " ===="), std::string::npos)
        << agent.screen();
    const std::string message =
        "Authentication is required to make a copy of the Kestrin helper tool trusted: " + kTrampoline + " " +
        copy + " --self-repair\r\n";
    EXPECT_NE(agent.screen().find(message), std::string::npos) << agent.screen();
    EXPECT_NE(agent.screen().find(folder_.path() + "/"), std::string::npos);
    EXPECT_NE(agent.screen().find("AUTHENTICATION FAILED"), std::string::npos) << agent.screen();
    EXPECT_TRUE(result.exited(2)) << result.how();
    EXPECT_EQ(result.output, "");
    EXPECT_TRUE(StateOf(copy) == fresh) << Describe(StateOf(copy));
}

// The user already runs more processes than the relay's soft limit of 100: pkexec, polkit's
// authorization and the trampoline's change of user still go through.
TEST_F(PkexecTest, UserWithMoreThanOneHundredProcesses) {
    const std::string rule = DocumentedGroupRule();
    ASSERT_FALSE(rule.empty());
    ASSERT_TRUE(SetRule(rule, kGranted));
    const std::string copy = folder_.copy(kTool, "kestrin-tool");
    ASSERT_FALSE(copy.empty());
    UserProcesses sleepers(110);
    ASSERT_GT(sleepers.running(), 100);

    ToolRun run = userRun(copy);
    run.childSetup = [] {
        // Room for the client's own start; the tool lowers the soft limit to 100 again.
        struct rlimit limit;
        if (::getrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(125);
        limit.rlim_cur = limit.rlim_max;
        if (::setsid() < 0 || ::setrlimit(RLIMIT_NPROC, &limit) != 0 || !BecomeUser()) ::_exit(125);
    };
    EXPECT_TRUE(ServedWith(RunTool(run), 0));
    EXPECT_EQ(StateOf(copy).mode, 04555u);
}

}  // namespace
