// The real tool binary (sandbox paths) driven over a socket pair: request mode as root, a
// set-user-ID copy run by uid 65534 from a hostile inherited state, bad input of every shape, and
// clients that go away.
#include <CoreServices/MacErrors.h>
#include <IOKit/pwr_mgt/IOPMLib.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "temporary_folder.h"
#include "tool_runner.h"
#include "tool_test_support.h"

using namespace tooltest;

namespace {

// The build supplies this path. It is the program that is run, its argv[0], and the source of the
// set-user-ID copy.
const std::string kTool = KESTRIN_TOOL_SANDBOX;

CFDateRef DateFromNow(double seconds) { return CFDateCreate(nullptr, CFAbsoluteTimeGetCurrent() + seconds); }

// The process id keeps test runs going on at the same time from finding or cancelling each other's
// events in the shared store: "root" in process 412 gives "org.kestrin.test.tool.root.412".
std::string UniqueIdentifier(const char *what) {
    return std::string("org.kestrin.test.tool.") + what + "." + std::to_string(::getpid());
}

// With argv[0] as the only argument the tool is in request mode. The environment stays empty, and
// the client half-closes after the input because endInput defaults to true.
ToolRun RequestRun(const std::string &input) {
    ToolRun run;
    run.executable = kTool;
    run.args = {kTool};
    run.input = input;
    return run;
}

// Matches on the identifier alone, not on date or type, so the identifier must be unique to the
// test. A null list counts as "no events".
bool StoreHolds(CFStringRef identifier) {
    CFOwner<CFArrayRef> events(IOPMCopyScheduledPowerEvents());
    if (events.get() == nullptr) return false;
    CFOwner<CFStringRef> key(Str(kIOPMPowerEventAppNameKey));
    for (CFIndex i = 0; i < CFArrayGetCount(events.get()); ++i) {
        auto event = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(events.get(), i));
        CFTypeRef by = CFDictionaryGetValue(event, key.get());
        if (by != nullptr && CFEqual(by, identifier)) return true;
    }
    return false;
}

class ToolBinaryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        IgnoreSigPipe();
        // The skip returns from SetUp, and gtest then leaves out the test body, so no test sees
        // the empty form_.
        if (::geteuid() != 0) GTEST_SKIP() << "the tool's request mode needs root";
        // ExternalForm returns an empty string on failure. The size check turns that into a
        // failure here, before a test sends a request without its form.
        form_ = ExternalForm();
        ASSERT_EQ(form_.size(), 32u);
    }
    std::string form_;
};

TEST_F(ToolBinaryTest, RootRequestModeServesTheCommands) {
    const std::string id = UniqueIdentifier("root");
    CFOwner<CFStringRef> identifier(Str(id.c_str()));
    // Schedule and cancel carry the same date object and identifier, so the cancel request names
    // exactly the event that was scheduled.
    CFOwner<CFDateRef> date(DateFromNow(60));
    CFOwner<CFDictionaryRef> schedule(MakeRequest(
        "SchedulePowerEvent", {{"PowerEventDate", date.get()}, {"PowerEventIdentifier", identifier.get()}}));
    CFOwner<CFDictionaryRef> cancel(
        MakeRequest("CancelScheduledPowerEvent",
                    {{"PowerEventDate", date.get()}, {"PowerEventIdentifier", identifier.get()}}));
    CFOwner<CFDictionaryRef> install(MakeRequest("Install"));
    CFOwner<CFDictionaryRef> unknown(MakeRequest("Reboot"));

    // The tool must take the 32-byte form and one framed message and not a byte more. Whatever it
    // leaves is still queued on its socket, where RunTool collects it as unreadInput.
    const std::string trailing = "bytes after the request";
    ToolResult installed = RunTool(RequestRun(form_ + MessageOf(install.get()) + trailing));
    EXPECT_TRUE(ServedWith(installed, 0));
    EXPECT_EQ(installed.unreadInput, trailing);

    // The order matters: each step relies on the store as the previous one left it. The second
    // cancel finds nothing, and that is reported as an error number in a normal response with exit
    // status 0.
    EXPECT_TRUE(ServedWith(RunTool(RequestRun(form_ + MessageOf(schedule.get()))), 0));
    EXPECT_TRUE(StoreHolds(identifier.get()));
    EXPECT_TRUE(ServedWith(RunTool(RequestRun(form_ + MessageOf(cancel.get()))), 0));
    EXPECT_FALSE(StoreHolds(identifier.get()));
    EXPECT_TRUE(ServedWith(RunTool(RequestRun(form_ + MessageOf(cancel.get()))),
                           static_cast<SInt32>(kIOReturnNotFound)));
    // An unknown command also gets a response and exit status 0; only the error number tells it
    // from a served one.
    EXPECT_TRUE(ServedWith(RunTool(RequestRun(form_ + MessageOf(unknown.get()))), paramErr));
}

// Command lines and inputs that end the tool before it has a response: its exit status, and what it
// read and wrote.
TEST_F(ToolBinaryTest, EarlyEndsReadAndWriteOnlyWhatTheyMust) {
    CFOwner<CFDictionaryRef> install(MakeRequest("Install"));
    const std::string request = form_ + MessageOf(install.get());
    // Made in a child that has become uid 65534, while the tool in this row runs as root. The form
    // is complete, so the expected status is 2 and not the 4 of input that ends early.
    const std::string foreignForm = ExternalFormOfUser(65534);
    ASSERT_EQ(foreignForm.size(), 32u);
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string input;
        uid_t user;  // the tool runs as this user (no set-user-ID bit)
        int exitStatus;
        bool inputUntouched;  // nothing of the input was read
    } cases[] = {
        {"argument one character short", {kTool, "--self-repai"}, request, 0, 1, true},
        {"argument one character long", {kTool, "--self-repairX"}, request, 0, 1, true},
        {"two arguments", {kTool, "--self-repair", "x"}, request, 0, 1, true},
        {"input ends after 20 bytes", {kTool}, form_.substr(0, 20), 0, 4, false},
        {"another user's form", {kTool}, foreignForm + MessageOf(install.get()), 0, 2, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun run = RequestRun(c.input);
        run.args = c.args;
        uid_t user = c.user;
        if (user != 0) {
            run.childSetup = [user] {
                if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
                    ::setresuid(user, user, user) != 0)
                    ::_exit(125);
            };
        }
        ToolResult result = RunTool(run);
        EXPECT_TRUE(result.exited(c.exitStatus)) << result.how();
        EXPECT_EQ(result.output, "") << "the tool wrote something";
        // Comparing the whole input shows that not a single byte was taken from the socket, which
        // is what a wrong command line must lead to. The other rows do read, so nothing is asked
        // about their remainder.
        if (c.inputUntouched) {
            EXPECT_EQ(result.unreadInput, c.input) << "the tool read its input";
        }
    }
}

// --- Set-user-ID copy, hostile inherited state -------------------------------------------------

bool FolderAllowsSetUserId(const std::string &folder) {
    // A failing statvfs counts as "not allowed". On a nosuid mount execve ignores the set-user-ID
    // bit, so the copy would run without root rights.
    struct statvfs info;
    return ::statvfs(folder.c_str(), &info) == 0 && (info.f_flag & ST_NOSUID) == 0;
}

// A temporary folder holding a root-owned set-user-ID copy of the tool; removed at the end.
class SetUserIdCopy {
  public:
    // Each early return leaves ready false, and the test then skips instead of failing. ready
    // becomes true only when the copy and the folder for uid 65534 are both complete.
    SetUserIdCopy() {
        std::string base = "/tmp";
        if (!FolderAllowsSetUserId(base)) {
            base = KESTRIN_SANDBOX_ROOT;  // /tmp is nosuid here; the build tree is not
            (void)::mkdir(base.c_str(), 0755);
        }
        if (!FolderAllowsSetUserId(base)) return;
        temporary.emplace("kestrin-setuid", base);
        if (!temporary->ok()) return;
        // Mode 0755 on the folder lets uid 65534 reach the copy: the child changes its user before
        // execve, so the path is looked up with that user's rights.
        folder = temporary->path();
        (void)::chmod(folder.c_str(), 0755);
        path = folder + "/kestrin-tool";
        std::ifstream in(kTool, std::ios::binary);
        std::ofstream out(path, std::ios::binary);
        out << in.rdbuf();
        // Closing first flushes the stream, so a write that fails late still shows in out.good()
        // below.
        out.close();
        // chown has to come before chmod: on Linux, changing the owner of an executable clears its
        // set-user-ID bit, even when root does it.
        ready = out.good() && kestrin_test::TakeTimesOf(kTool, path) && ::chown(path.c_str(), 0, 0) == 0 &&
                ::chmod(path.c_str(), 04755) == 0;
        // With mode 0700 and a foreign owner, this folder serves as the working directory that the
        // tool inherits.
        foreignFolder = folder + "/home-of-65534";
        ready = ready && ::mkdir(foreignFolder.c_str(), 0700) == 0 &&
                ::chown(foreignFolder.c_str(), 65534, 65534) == 0;
    }
    std::optional<kestrin_test::TemporaryFolder> temporary;
    bool ready = false;
    std::string folder, path, foreignFolder;
};

// Reads to the end of the stream and does not ask for a size, since /proc files report zero. A
// file that can't be opened gives an empty string.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The value of a "Name:\tvalue" line of /proc/<pid>/status.
std::string StatusField(pid_t pid, const std::string &name) {
    std::istringstream lines(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);) {
        // rfind with position 0 tests for a prefix only. Tabs inside the value stay, so
        // "Uid:\t65534\t65534\t0\t0" gives "65534\t65534\t0\t0".
        if (line.rfind(name + ":", 0) == 0) {
            std::string value = line.substr(name.size() + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    }
    return "";
}

// The soft limit column of a /proc/<pid>/limits row.
std::string SoftLimit(pid_t pid, const std::string &row) {
    std::istringstream lines(ReadFile("/proc/" + std::to_string(pid) + "/limits"));
    for (std::string line; std::getline(lines, line);) {
        // The row's label contains spaces, so it is cut off by its length before the columns are
        // split. In "Max open files  256  4096  files" the first word left is 256, the soft limit.
        if (line.rfind(row, 0) == 0) {
            std::istringstream fields(line.substr(row.size()));
            std::string soft;
            fields >> soft;
            return soft;
        }
    }
    return "";
}

std::set<int> OpenDescriptors(pid_t pid) {
    std::set<int> fds;
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    // The names in this folder are descriptor numbers, apart from "." and "..". The descriptor
    // that opendir uses belongs to the test process and so does not appear in the set.
    if (DIR *dir = ::opendir(folder.c_str())) {
        while (dirent *entry = ::readdir(dir))
            if (entry->d_name[0] != '.') fds.insert(atoi(entry->d_name));
        (void)::closedir(dir);
    }
    return fds;
}

// Waits until the process is blocked reading descriptor 0: then it has done its reset and waits
// for the client.
bool WaitForReadOnInput(pid_t pid) {
    // While the process is not blocked its syscall file holds no call number, so the loop goes on.
    // A process that has ended keeps its /proc entry until RunTool reaps it, which is why state Z
    // can still be seen.
    const std::string folder = "/proc/" + std::to_string(pid);
    // 10,000 rounds of one millisecond give the tool at least ten seconds to get to its read.
    for (int i = 0; i < 10000; ++i) {
        if (ReadFile(folder + "/syscall").rfind("0 0x0 ", 0) == 0) return true;  // read(0, ...) on x86-64
        if (StatusField(pid, "State").rfind("Z", 0) == 0) return false;          // it has ended
        ::usleep(1000);
    }
    return false;
}

// Runs in the forked child between the socket setup and execve, so it may change only what execve
// passes on. Descriptors, limits, umask, working directory, ignored signals, signal mask, pending
// signals and the timer all survive. The steps that need root come before the change of user.
void MakeHostileState(const std::string &foreignFolder) {
    // Descriptors: a few low ones, and one far above the descriptor limit lowered afterwards.
    int devNull = ::open("/dev/null", O_RDWR);
    // dup2 leaves the copies without close-on-exec, so the tool inherits them. 900 has to be taken
    // before the limit drops to 64: dup2 refuses numbers at or above the soft limit, but lowering
    // the limit closes nothing. 0 and 1 are left alone because they are the socket.
    for (int fd : {3, 4, 5, 9, 63, 900}) (void)::dup2(devNull, fd);
    rlimit limit;
    (void)::getrlimit(RLIMIT_NOFILE, &limit);
    // Only the soft limit changes. The hard limit stays as read, so the tool is able to raise its
    // own limit again.
    limit.rlim_cur = 64;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
    // Odd soft limits: no file may grow, little CPU, a small stack. (The process limit stays above what
    // uid 65534 may already run elsewhere: after a change of user, execve fails when it is exceeded.)
    for (auto [resource, soft] :
         {std::pair{RLIMIT_FSIZE, rlim_t{0}}, std::pair{RLIMIT_CPU, rlim_t{30}},
          std::pair{RLIMIT_NPROC, rlim_t{500}}, std::pair{RLIMIT_STACK, rlim_t{256 * 1024}},
          std::pair{RLIMIT_CORE, rlim_t{0}}, std::pair{RLIMIT_DATA, rlim_t{64 << 20}}}) {
        (void)::getrlimit(resource, &limit);
        // setrlimit rejects a soft limit above the hard one, so the smaller of the two is used.
        limit.rlim_cur = std::min(soft, limit.rlim_max);
        (void)::setrlimit(resource, &limit);
    }
    (void)::umask(0);
    (void)::chdir(foreignFolder.c_str());
    // Signals: some ignored, all blocked, three of the blocked ones already pending.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGALRM, SIGCHLD, SIGPIPE}) (void)::signal(sig, SIG_IGN);
    (void)::signal(SIGUSR2, [](int) {});
    // execve turns the SIGUSR2 handler back into the default action but keeps the blocked and
    // pending sets. A tool that just unblocked its signals would be ended by the pending ones.
    sigset_t all;
    (void)sigfillset(&all);
    (void)::sigprocmask(SIG_BLOCK, &all, nullptr);
    // The C library's sigprocmask leaves its own two signals (32 and 33) unblocked; the system call
    // blocks them too, and one of them is pending as well.
    const uint64_t everySignal = ~uint64_t{0};
    (void)::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &everySignal, nullptr, sizeof everySignal);
    // Sent while blocked, these stay pending for the whole process and appear under ShdPnd in the
    // status file. The default action of each would end the tool.
    for (int sig : {SIGUSR1, SIGUSR2, SIGXFSZ, 32}) (void)::kill(::getpid(), sig);
    // A real-time timer that fires in one second unless the tool disarms it.
    itimerval timer = {{0, 0}, {1, 0}};
    (void)::setitimer(ITIMER_REAL, &timer, nullptr);
    // Groups and group id go first, because after setresuid the process may no longer change them.
    // Exit 125 stops the run if a step fails; otherwise the tool would start as root and the test
    // would prove nothing about the set-user-ID case.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
        ::_exit(125);
    (void)::nice(3);
}

TEST_F(ToolBinaryTest, SetUserIdCopyServesFromAHostileInheritedState) {
    SetUserIdCopy copy;
    if (!copy.ready) GTEST_SKIP() << "no folder here allows a set-user-ID root copy";
    // The form belongs to uid 65534, the real user of the copy once MakeHostileState has run.
    const std::string userForm = ExternalFormOfUser(65534);
    ASSERT_EQ(userForm.size(), 32u);

    const std::string id = UniqueIdentifier("setuid");
    CFOwner<CFStringRef> identifier(Str(id.c_str()));
    CFOwner<CFDateRef> date(DateFromNow(120));
    CFOwner<CFDictionaryRef> schedule(MakeRequest(
        "SchedulePowerEvent", {{"PowerEventDate", date.get()}, {"PowerEventIdentifier", identifier.get()}}));

    ToolRun run;
    run.executable = copy.path;
    // Still request mode, as there is just one argument. The kernel runs copy.path, so this
    // argv[0] misleads only a program that trusts its own name.
    run.args = {"../not the tool"};
    // execve hands these strings over unchanged, including the empty one, the duplicate and those
    // without a name. LONG takes 100,005 characters. That stays under the 128 KiB which Linux
    // grants arguments and environment even with the 256 KiB stack limit set above.
    run.environment = {"NOEQUALS",
                       "=starts with equals",
                       "==",
                       "",
                       "LD_PRELOAD=/nonexistent/evil.so",
                       "PATH=/nonexistent",
                       "MALLOC_PERTURB_=165",
                       "TZ=../../../../etc/passwd",
                       "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=1",
                       "LONG=" + std::string(100000, 'x'),
                       "NOEQUALS"};
    run.input = userForm + MessageOf(schedule.get());
    const std::string foreignFolder = copy.foreignFolder;
    run.childSetup = [foreignFolder] { MakeHostileState(foreignFolder); };

    // Once the tool waits for its client, its state is the reset one; then wait out the timer it
    // inherited, which would end it if it were still armed.
    std::string problems;
    // RunTool calls this in the parent before it sends a byte, so the tool is held at its first
    // read and its state can be inspected at leisure. Returning false makes RunTool end the child
    // and give up.
    run.beforeInput = [&](pid_t pid) {
        if (!WaitForReadOnInput(pid)) {
            problems += "the tool never waited for its input; ";
            return false;
        }
        std::set<int> fds = OpenDescriptors(pid);
        if (fds != std::set<int>{0, 1, 2}) problems += "descriptors beyond 0-2 are open; ";
        // The mask has 16 hex digits, one bit per signal, with signal n at bit n-1. All zeros
        // therefore also covers signals 32 and 33, blocked through the raw system call.
        if (StatusField(pid, "SigBlk") != "0000000000000000") problems += "signals blocked; ";
        // SigPnd holds signals pending for the thread and ShdPnd those for the process; the
        // inherited ones are in the second.
        if (StatusField(pid, "SigPnd") != "0000000000000000" ||
            StatusField(pid, "ShdPnd") != "0000000000000000")
            problems += "signals pending; ";
        // 0x1000 is bit 12, which is signal 13, SIGPIPE. The other five signals that the child
        // ignored must be back at their defaults.
        if (StatusField(pid, "SigIgn") != "0000000000001000")
            problems += "ignored signals other than SIGPIPE; ";
        if (StatusField(pid, "Umask") != "0077") problems += "umask " + StatusField(pid, "Umask") + "; ";
        // The columns are real, effective, saved and file system uid. While it waits for the
        // client the tool has the user's effective uid and keeps 0 only as the saved one.
        if (StatusField(pid, "Uid").find("65534\t65534\t0\t") != 0)
            problems += "uids " + StatusField(pid, "Uid") + "; ";
        char cwd[256] = "";
        // readlink adds no terminator; the zeroed buffer and the size less one provide it. Length
        // 1 together with '/' means exactly the root folder.
        ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof cwd - 1);
        if (n != 1 || cwd[0] != '/') problems += "working directory not /; ";
        // The inherited soft limits were 64 MiB of data, 256 KiB of stack, 64 descriptors and a
        // file size of 0. The values expected here are 6 MiB, 512 KiB, 256 and unlimited, so an
        // inherited limit left as it was fails its check.
        if (SoftLimit(pid, "Max data size") != "6291456") problems += "data limit; ";
        if (SoftLimit(pid, "Max stack size") != "524288") problems += "stack limit; ";
        if (SoftLimit(pid, "Max open files") != "256") problems += "descriptor limit; ";
        if (SoftLimit(pid, "Max file size") != "unlimited") problems += "file size limit; ";
        ::usleep(1300 * 1000);
        // Problems are collected and do not stop the run, so one run reports all of them and still
        // shows whether the request is served.
        return true;
    };
    ToolResult result = RunTool(run);
    EXPECT_EQ(problems, "");
    EXPECT_TRUE(ServedWith(result, 0));
    EXPECT_TRUE(StoreHolds(identifier.get()));

    // Removes the event again through the ordinary binary run as root; otherwise it would stay in
    // the store after the test.
    CFOwner<CFDictionaryRef> cancel(
        MakeRequest("CancelScheduledPowerEvent",
                    {{"PowerEventDate", date.get()}, {"PowerEventIdentifier", identifier.get()}}));
    EXPECT_TRUE(ServedWith(RunTool(RequestRun(form_ + MessageOf(cancel.get()))), 0));
}

// --- Bad input -----------------------------------------------------------------------------------

std::string Repeat(const std::string &piece, size_t times) {
    std::string text;
    text.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// Counts the XML alone; the four bytes of the length word come on top.
constexpr size_t kMaxMessage = 1048576;
// Ends right after a key, so exactly one value must follow before kTail closes the dictionary. A
// well-formed value makes the whole an Install request with one extra entry.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
    "<key>CommandName</key><string>Install</string>\n<key>x</key>";
const std::string kTail = "\n</dict>\n</plist>\n";

// A request whose "x" holds open, then as many pieces as fit in 1 MiB, then close.
std::string Filled(const std::string &open, const std::string &piece, const std::string &close) {
    // The division rounds down, so the result never exceeds 1 MiB and falls short by less than one
    // piece. For "<true/>" in an array, 1,048,416 bytes of room hold 149,773 pieces and leave 5
    // bytes unused.
    size_t room = kMaxMessage - kHead.size() - kTail.size() - open.size() - close.size();
    return kHead + open + Repeat(piece, room / piece.size()) + close + kTail;
}

// Nesting as deep as 1 MiB allows: n openings and n closings.
std::string Nested(const std::string &openPiece, const std::string &closePiece) {
    // The 20 bytes kept back cover the innermost "<true/>", which takes 7. With "<array>" and
    // "</array>", 15 bytes a level, 1,048,411 bytes of room give 69,894 levels.
    size_t room = kMaxMessage - kHead.size() - kTail.size() - 20;
    size_t depth = room / (openPiece.size() + closePiece.size());
    return kHead + Repeat(openPiece, depth) + "<true/>" + Repeat(closePiece, depth) + kTail;
}

std::string RandomBytes(size_t count, unsigned seed) {
    // A fixed seed gives the same bytes on each run, so a failure can be repeated. The cast keeps
    // the low eight bits of each number.
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char &byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

TEST_F(ToolBinaryTest, NoMessageOfAtMostOneMebibyteEndsTheToolBySignal) {
    const struct {
        const char *name;
        // Frame states the true length. Rows that call LengthWord themselves choose it freely: one
        // announces 1,048,576 bytes but sends only the 127 of kHead, and the half-close by RunTool
        // then shows the tool the end of the stream.
        std::string message;  // the whole message, length word included
    } cases[] = {
        {"deeply nested arrays", Frame(Nested("<array>", "</array>"))},
        {"deeply nested dictionaries", Frame(Nested("<dict><key>k</key>", "</dict>"))},
        {"unclosed nesting", Frame(kHead + Repeat("<array>", (kMaxMessage - kHead.size()) / 7))},
        {"tiny booleans", Frame(Filled("<array>", "<true/>", "</array>"))},
        {"tiny empty arrays", Frame(Filled("<array>", "<array/>", "</array>"))},
        {"tiny empty dictionaries", Frame(Filled("<array>", "<dict/>", "</array>"))},
        {"tiny strings", Frame(Filled("<array>", "<string>a</string>", "</array>"))},
        {"tiny integers", Frame(Filled("<array>", "<integer>7</integer>", "</array>"))},
        {"tiny reals", Frame(Filled("<array>", "<real>1</real>", "</array>"))},
        {"tiny dates", Frame(Filled("<array>", "<date>2030-01-01T00:00:00Z</date>", "</array>"))},
        {"tiny data", Frame(Filled("<array>", "<data>AA==</data>", "</array>"))},
        {"tiny unknown elements", Frame(Filled("<array>", "<a/>", "</array>"))},
        {"tiny keys", Frame(Filled("<dict>", "<key>k</key><true/>", "</dict>"))},
        {"a million character references", Frame(Filled("<string>", "&#x41;", "</string>"))},
        {"a million characters", Frame(Filled("<string>", "\xC3\xA9", "</string>"))},
        {"one huge key", Frame(Filled("<dict><key>", "k", "</key><true/></dict>"))},
        {"base64 of a megabyte", Frame(Filled("<data>", "QUJD", "</data>"))},
        {"huge integer", Frame(Filled("<integer>", "9", "</integer>"))},
        {"huge negative integer", Frame(Filled("<integer>-", "9", "</integer>"))},
        {"huge real", Frame(Filled("<real>1", "0", "e99999</real>"))},
        {"huge date", Frame(Filled("<date>", "9", "-01-01T00:00:00Z</date>"))},
        {"invalid UTF-8", Frame(Filled("<string>", "\xC0\xFF", "</string>"))},
        {"NUL characters", Frame(Filled("<string>", std::string(1, '\0'), "</string>"))},
        {"random bytes", Frame(RandomBytes(kMaxMessage, 1))},
        {"random bytes after a valid head", Frame(kHead + RandomBytes(kMaxMessage - kHead.size(), 2))},
        {"an array, not a dictionary", Frame("<plist version=\"1.0\"><array/></plist>")},
        {"entity declarations", Frame("<!DOCTYPE plist [<!ENTITY a \"" + Repeat("x", 1000) +
                                      "\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>" + kHead +
                                      "<string>" + Repeat("&b;", 1000) + "</string>" + kTail)},
        {"empty message", LengthWord(0)},
        {"length above 1 MiB", LengthWord(kMaxMessage + 1) + "<plist/>"},
        {"largest length word", LengthWord(0xFFFFFFFFu)},
        {"stream ends inside the message", LengthWord(kMaxMessage) + kHead},
        {"stream ends inside the length word", std::string("\x08\x00", 2)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ToolResult result = RunTool(RequestRun(form_ + c.message));
        // Both checks are fatal. A tool that hangs would cost a full timeout in each remaining
        // row, and the wait status describes the tool's own end only if it was not killed for
        // being late.
        ASSERT_FALSE(result.timedOut);
        ASSERT_TRUE(WIFEXITED(result.waitStatus)) << result.how();
        // The rows do not fix which of two ends is right: a response with some error number and
        // exit 0, or exit 4 with no output at all. Half a response fails in either branch.
        if (result.exited(0)) {
            CFOwner<CFDictionaryRef> response(result.copyResponse());
            SInt32 number = 0;
            EXPECT_TRUE(response.get() != nullptr && ErrorNumberOf(response.get(), &number))
                << "exit 0 without a response";
        } else {
            EXPECT_TRUE(result.exited(4)) << result.how();
            EXPECT_EQ(result.output, "");
        }
    }
}

// 24,000 short keys with small values, padded to exactly 1 MiB of XML: served, not refused.
TEST_F(ToolBinaryTest, OrdinaryRequestOfExactlyOneMebibyteIsServed) {
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        "\t<key>CommandName</key>\n\t<string>Install</string>\n";
    const std::string tail = "</dict>\n</plist>\n";
    std::string xml = head;
    char entry[128];
    for (int i = 0; i < 24000; ++i) {
        // The kind goes by i modulo 3 and the value by i modulo 1000: entry 4001 is "key04001"
        // with the real 1. Five digits keep all keys distinct and equally long.
        const char *valueKind = i % 3 == 0 ? "integer" : i % 3 == 1 ? "string" : "real";
        (void)snprintf(entry, sizeof entry, "\t<key>key%05d</key>\n\t<%s>%d</%s>\n", i, valueKind, i % 1000,
                       valueKind);
        xml += entry;
    }
    const std::string padOpen = "\t<key>pad</key>\n\t<string>", padClose = "</string>\n";
    // The padding length below is an unsigned subtraction, which would wrap to a huge number if
    // the entries were already too long. They take 1,013,360 bytes, which leaves 35,046 for the
    // padding.
    ASSERT_LT(xml.size() + padOpen.size() + padClose.size() + tail.size(), kMaxMessage);
    xml += padOpen +
           std::string(kMaxMessage - xml.size() - padOpen.size() - padClose.size() - tail.size(), 'p') +
           padClose + tail;
    ASSERT_EQ(xml.size(), kMaxMessage);

    // The limit is inclusive: a length word of exactly 1,048,576 is accepted, while the test above
    // sends one more.
    EXPECT_TRUE(ServedWith(RunTool(RequestRun(form_ + Frame(xml))), 0));
}

TEST_F(ToolBinaryTest, ClientThatVanishesCostsAnExitWithStatus4) {
    CFOwner<CFDictionaryRef> install(MakeRequest("Install"));
    const std::string message = MessageOf(install.get());
    // The cuts fall after 5 of the 32 form bytes, 2 of the 4 length bytes and half of the message.
    // The last row is complete, so there it is writing the response that must fail.
    const struct {
        const char *name;
        std::string input;
    } cases[] = {
        {"gone inside the form", form_.substr(0, 5)},
        {"gone inside the length word", form_ + message.substr(0, 2)},
        {"gone inside the request", form_ + message.substr(0, message.size() / 2)},
        {"gone before the response", form_ + message},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun run = RequestRun(c.input);
        // RunTool queues the input and closes the client end before it forks, so the tool meets a
        // vanished client from its first read on, without a race.
        run.clientGoneBeforeStart = true;
        ToolResult result = RunTool(run);
        EXPECT_TRUE(result.exited(4)) << result.how();
    }
}

}  // namespace
