// The reset of inherited process state. Every case runs in a forked child: the child builds a hostile
// state, runs the reset and writes what it then sees into a page shared with the test, which survives
// the closing of every descriptor. The test process's own state is never changed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "platform/common/descriptors.h"
#include "temporary_folder.h"
#include "tool/kestrin_tool.h"
#include "tool/scrub_internal.h"

namespace {

constexpr int kNobody = 65534;
// Bit position within the CapEff mask, which HasCapability shifts down by this amount.
constexpr int kCapSysResource = 24;
constexpr rlim_t kInfinity = RLIM_INFINITY;

struct LimitRow {
    int resource;
    const char *name;
    // kInfinity here means "as high as the hard limit ends up", so ExpectedSoft replaces it with
    // the hard limit.
    rlim_t soft;
    // Applies to a root run only; without root ExpectedHard keeps the inherited value.
    rlim_t hard;
};

// The limits the tool runs under, keyed by name.
constexpr LimitRow kLimitRows[] = {
    {RLIMIT_CPU, "RLIMIT_CPU", kInfinity, kInfinity},
    {RLIMIT_FSIZE, "RLIMIT_FSIZE", kInfinity, kInfinity},
    {RLIMIT_DATA, "RLIMIT_DATA", 6291456, kInfinity},
    {RLIMIT_STACK, "RLIMIT_STACK", 524288, 67108864},
    {RLIMIT_CORE, "RLIMIT_CORE", 0, kInfinity},
    {RLIMIT_AS, "RLIMIT_AS", kInfinity, kInfinity},
    {RLIMIT_MEMLOCK, "RLIMIT_MEMLOCK", kInfinity, kInfinity},
    {RLIMIT_NPROC, "RLIMIT_NPROC", 100, kInfinity},
    {RLIMIT_NOFILE, "RLIMIT_NOFILE", 256, kInfinity},
};
constexpr size_t kRowCount = sizeof kLimitRows / sizeof kLimitRows[0];

// Yields kRowCount for a resource the table lacks, which is one past the end of the limits arrays
// it indexes. Callers must therefore pass a resource that has a row.
constexpr size_t RowOf(int resource) {
    size_t row = 0;
    while (row < kRowCount && kLimitRows[row].resource != resource) ++row;
    return row;
}

// What a child sees after the reset.
struct Observation {
    // Written last in the child, so false means it ended somewhere between setup and the final
    // observation.
    bool finished;
    OSStatus status;
    // Compares pointers, not text: a reset that wrote an equal string elsewhere would still count
    // as a change.
    bool argv0Untouched;
    char argv0[PATH_MAX];
    bool environmentNull;
    int environmentEntries;
    bool environmentUsable;  // setenv and getenv still work on what the reset left
    bool standardOpen[3];
    int otherOpenBefore;  // descriptors from 3 up, as /proc/self/fd lists them
    // -1 when the listing could not be opened, which no count of open descriptors can equal.
    int otherOpenCount;
    int firstOtherOpen;
    int firstChangedSignal;  // first signal without its default action, or 0
    bool anyBlocked;
    bool anyPending;
    bool handlerRan;
    mode_t umask;
    char cwd[PATH_MAX];
    bool timerArmed[3];
    struct rlimit limits[kRowCount];
};

// Written from a signal handler, hence the type. The child has its own copy after the fork and
// passes it on through Observation.
volatile sig_atomic_t handlerRan = 0;
void NoteSignal(int) { handlerRan = 1; }

bool IsLibraryReservedSignal(int signal) {
#if defined(__SIGRTMIN)
    // With glibc, __SIGRTMIN is 32 and SIGRTMIN is 34, so signals 32 and 33 are the reserved ones.
    // SIGRTMIN is a run-time value, which is why this is a function and not a constant.
    return signal >= __SIGRTMIN && signal < SIGRTMIN;
#else
    (void)signal;
    return false;
#endif
}

// The C library refuses to change or block its own signals; the system calls do as they are told.
// Blocks and ignores go through the kernel's layout of the calls' arguments (x86-64 and arm64).
bool BlockBySystemCall(int signal) {
    // Signal n is bit n - 1: signal 33 sets bit 32, which is why the shifted one has to be 64 bits
    // wide.
    const uint64_t set = uint64_t{1} << (signal - 1);
    // The kernel compares the size with that of its own 8-byte set and refuses any other, so the
    // size of the library's larger sigset_t would fail here.
    return syscall(SYS_rt_sigprocmask, SIG_BLOCK, &set, nullptr, sizeof set) == 0;
}

// The order of the fields is part of the system call's interface. The library's struct sigaction
// has another layout and a wider mask, so the two cannot be exchanged.
struct KernelSignalAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
};

bool SetActionBySystemCall(int signal, void (*handler)(int)) {
    // No flags and no restorer are enough for SIG_IGN and SIG_DFL, which run no code in the
    // process. A real handler on x86-64 would need a restorer to return through.
    const KernelSignalAction action = {handler, 0, nullptr, 0};
    return syscall(SYS_rt_sigaction, signal, &action, nullptr, sizeof action.mask) == 0;
}

// Asks the kernel directly so that the library's reserved signals can be queried as well. A failed
// query counts as "not default", so it shows up as a changed signal and does not pass unnoticed.
bool HasDefaultAction(int signal) {
    KernelSignalAction action{};
    // A null new action makes the call a pure query.
    return syscall(SYS_rt_sigaction, signal, nullptr, &action, sizeof action.mask) == 0 &&
           action.handler == SIG_DFL && (action.flags & SA_SIGINFO) == 0;
}

// Open descriptors from 3 up, without allocating: after the reset the child lives under 6 MiB of data.
void ListOtherDescriptors(Observation &seen) {
    seen.otherOpenCount = 0;
    seen.firstOtherOpen = -1;
    // The listing occupies a descriptor of its own, which the loop below leaves out of the count
    // by its number.
    const int listing = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        // Reached when the descriptor table is full, for example: the call RunInChild makes before
        // the reset then stores -1 in otherOpenBefore. After the reset, -1 fails a test that
        // expects 0.
        seen.otherOpenCount = -1;
        return;
    }
    // The records are read in place through a cast, so the buffer needs the alignment of the
    // record type.
    alignas(struct dirent64) char buffer[4096];
    ssize_t length;
    // 0 marks the end of the directory and -1 an error; both end the loop.
    while ((length = getdents64(listing, buffer, sizeof buffer)) > 0) {
        for (ssize_t offset = 0; offset < length;) {
            const auto *entry = reinterpret_cast<const struct dirent64 *>(buffer + offset);
            // Advances before the checks below, because their continue would otherwise revisit the
            // same record forever.
            offset += entry->d_reclen;
            char *end = nullptr;
            const long fd = strtol(entry->d_name, &end, 10);
            // For "." and ".." strtol converts nothing and leaves end at the start of the name,
            // which drops them.
            if (end == entry->d_name || fd < 3 || fd == listing) continue;
            // Keeps the minimum, so the result does not depend on the order in which the directory
            // is listed.
            if (seen.firstOtherOpen < 0 || fd < seen.firstOtherOpen)
                seen.firstOtherOpen = static_cast<int>(fd);
            ++seen.otherOpenCount;
        }
    }
    close(listing);
}

// Runs in the child straight after the reset and fills the shared page. It works with fixed
// buffers and plain calls, since the data limit may already be in force.
void Observe(Observation &seen, char **argv, const char *originalArgv0) {
    seen.argv0Untouched = argv[0] == originalArgv0;
    // With a null argv[0] the field keeps the empty string the page was initialised with.
    if (argv[0] != nullptr) snprintf(seen.argv0, sizeof seen.argv0, "%s", argv[0]);
    seen.environmentNull = environ == nullptr;
    seen.environmentEntries = 0;
    while (environ != nullptr && environ[seen.environmentEntries] != nullptr) ++seen.environmentEntries;
    // Fetching the descriptor flags changes nothing and fails on a closed descriptor, so it serves
    // as a test for being open.
    for (int fd = 0; fd <= 2; ++fd) seen.standardOpen[fd] = fcntl(fd, F_GETFD) != -1;
    ListOtherDescriptors(seen);
    seen.firstChangedSignal = 0;
    for (int signal = 1; signal < NSIG && seen.firstChangedSignal == 0; ++signal) {
        // The action of these two cannot be changed, so they have nothing to report.
        if (signal == SIGKILL || signal == SIGSTOP) continue;
        if (!HasDefaultAction(signal)) seen.firstChangedSignal = signal;
    }
    sigset_t blocked, pending;
    // With a null new set the first argument is ignored and the call only reads the mask.
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    sigpending(&pending);
    seen.anyBlocked = seen.anyPending = false;
    for (int signal = 1; signal < NSIG; ++signal) {
        // Comparing with 1 keeps an error result of -1 from counting as membership.
        seen.anyBlocked |= sigismember(&blocked, signal) == 1;
        seen.anyPending |= sigismember(&pending, signal) == 1;
    }
    seen.handlerRan = handlerRan != 0;
    // The mask can only be read by replacing it. Leaving 0 behind does no harm, as the child exits
    // soon after.
    seen.umask = umask(0);
    // An empty string matches neither "/" nor a test folder, so a failed getcwd fails the
    // comparison.
    if (getcwd(seen.cwd, sizeof seen.cwd) == nullptr) seen.cwd[0] = '\0';
    const int timers[] = {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF};
    for (int i = 0; i < 3; ++i) {
        struct itimerval value {};
        getitimer(timers[i], &value);
        // A timer is disarmed when its remaining time is zero; the interval alone does not make it
        // run.
        seen.timerArmed[i] = value.it_value.tv_sec != 0 || value.it_value.tv_usec != 0;
    }
    for (size_t row = 0; row < kRowCount; ++row) getrlimit(kLimitRows[row].resource, &seen.limits[row]);
}

// Ends the child with a code of its own when its hostile state cannot be built.
void Require(bool done) {
    // _exit skips exit handlers and the flushing of stdio buffers, both of which the child copied
    // from the test process. ExpectFinished turns any non-zero code into the message about the
    // state that could not be built.
    if (!done) _exit(90);
}

using Action = std::function<OSStatus(char **argv)>;

// A set bit in the mask keeps that piece as inherited. The mask is captured by value because the
// returned action outlives this call.
Action ResetWith(UInt32 keepMask) {
    return [keepMask](char **argv) { return KestrinScrubInheritedState(keepMask, argv); };
}

// Holds a copy of the observation, as the shared page is unmapped before RunInChild returns.
struct ChildResult {
    int waitStatus;
    Observation seen;
};

// Forks, then in the child runs setup, the action under test, Observe and finally afterReset. Test
// assertions made in the child would be lost with its memory, so it reports only through the
// shared page and its exit code, and the parent does the judging.
ChildResult RunInChild(const std::function<void()> &setup, const Action &action,
                       const std::function<void(Observation &)> &afterReset = nullptr) {
    void *page =
        mmap(nullptr, sizeof(Observation), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(page, MAP_FAILED);
    auto *shared = new (page) Observation{};
    const pid_t pid = fork();
    if (pid == 0) {
        static char originalArgv0[] = "hostile-name";
        static char argument[] = "--hostile";
        char *argv[] = {originalArgv0, argument, nullptr};
        setup();
        // Taken between setup and action. The count has to be copied at once, because Observe
        // lists again into the same field.
        ListOtherDescriptors(*shared);
        shared->otherOpenBefore = shared->otherOpenCount;
        shared->status = action(argv);
        Observe(*shared, argv, originalArgv0);
        // Comes after Observe, so whatever the callback changes, such as a new environment
        // variable, is not part of the recorded state.
        if (afterReset) afterReset(*shared);
        shared->finished = true;
        _exit(0);
    }
    ChildResult result{};
    EXPECT_GT(pid, 0);
    // Without WUNTRACED a child stopped by a signal such as SIGTSTP would leave this wait hanging.
    EXPECT_EQ(waitpid(pid, &result.waitStatus, WUNTRACED), pid);
    if (WIFSTOPPED(result.waitStatus)) {  // a stop signal struck: report it, then end the child
        // SIGKILL also ends a stopped process. The second wait reaps it into a separate variable,
        // so waitStatus still says which signal stopped it.
        kill(pid, SIGKILL);
        int ignored;
        waitpid(pid, &ignored, 0);
    }
    result.seen = *shared;
    munmap(page, sizeof(Observation));
    return result;
}

// The checks go from stop to exit to code because each status macro is valid only for its own kind
// of ending. A failed ASSERT returns from this helper alone: the calling test goes on with its own
// expectations.
void ExpectFinished(const ChildResult &result) {
    ASSERT_FALSE(WIFSTOPPED(result.waitStatus)) << "child stopped by signal " << WSTOPSIG(result.waitStatus);
    ASSERT_TRUE(WIFEXITED(result.waitStatus)) << "child ended by signal " << WTERMSIG(result.waitStatus);
    ASSERT_EQ(WEXITSTATUS(result.waitStatus), 0) << "the child could not build its state";
    ASSERT_TRUE(result.seen.finished);
}

std::string OwnExecutable() {
    char path[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

// Reads the effective set of the test process, which a forked child starts with too. If the file
// cannot be read, the capability counts as absent.
bool HasCapability(int capability) {
    FILE *status = fopen("/proc/self/status", "r");
    if (status == nullptr) return false;
    char line[256];
    unsigned long long effective = 0;
    while (fgets(line, sizeof line, status) != nullptr) {
        if (sscanf(line, "CapEff: %llx", &effective) == 1) break;
    }
    fclose(status);
    // The shift binds tighter than the mask: for capability 24 and a set of 0x1000000, the shift
    // gives 1 and the result is true.
    return (effective >> capability & 1) != 0;
}

// The kernel refuses a hard RLIMIT_NOFILE above nr_open even to a process with CAP_SYS_RESOURCE.
// The kernel's usual default stands in when the file cannot be read.
rlim_t KernelDescriptorCeiling() {
    FILE *file = fopen("/proc/sys/fs/nr_open", "r");
    unsigned long long value = 1048576;
    if (file != nullptr) {
        if (fscanf(file, "%llu", &value) != 1) value = 1048576;
        fclose(file);
    }
    return value;
}

// The hard limit a row ends with: the row's own as root, unless the kernel refuses to raise to it;
// then the highest it accepts, which without CAP_SYS_RESOURCE is the inherited one.
rlim_t ExpectedHard(const LimitRow &row, rlim_t inherited, bool root) {
    if (!root) return inherited;
    const rlim_t ceiling = row.resource == RLIMIT_NOFILE ? KernelDescriptorCeiling() : kInfinity;
    // For RLIMIT_NOFILE the table asks for infinity, so with a ceiling of 1048576 the target
    // becomes 1048576.
    const rlim_t target = row.hard < ceiling ? row.hard : ceiling;
    // Lowering needs no capability. For the stack, an inherited hard limit of 33554432 is below
    // the target of 67108864, so it ends at 67108864 with the capability and stays at 33554432
    // without it.
    if (target <= inherited) return target;
    return HasCapability(kCapSysResource) ? target : inherited;
}

// For example, RLIMIT_CORE stays at 0 whatever its hard limit, while RLIMIT_CPU under a hard limit
// of 100000 gets a soft limit of 100000.
rlim_t ExpectedSoft(const LimitRow &row, rlim_t hard) { return row.soft == kInfinity ? hard : row.soft; }

// Descriptors a hostile invoker leaves open: a run from 3 up and one far above, under a limit then
// lowered below it.
constexpr int kHighDescriptor = 900;
constexpr rlim_t kLoweredDescriptorLimit = 64;

// Leaves at least 15 descriptors open: two pipe ends, twelve duplicates and the high one.
void OpenStrayDescriptors() {
    int ends[2];
    Require(pipe(ends) == 0);
    for (int i = 0; i < 12; ++i) Require(dup(ends[0]) >= 0);
    // Must come before the limit is lowered, since dup2 refuses a target at or above the soft
    // limit.
    Require(dup2(ends[1], kHighDescriptor) == kHighDescriptor);
    struct rlimit limit {};
    Require(getrlimit(RLIMIT_NOFILE, &limit) == 0);
    // Lowering the limit closes nothing: descriptor 900 stays open above a limit of 64, where a
    // loop that stops at the limit would miss it.
    limit.rlim_cur = kLoweredDescriptorLimit;
    Require(setrlimit(RLIMIT_NOFILE, &limit) == 0);
}

// Mixes handlers, ignored signals and blocked ones, in both the ordinary and the real-time range.
void UnsettleSignals() {
    struct sigaction handler {};
    handler.sa_handler = NoteSignal;
    Require(sigaction(SIGTERM, &handler, nullptr) == 0);
    Require(sigaction(SIGRTMIN + 2, &handler, nullptr) == 0);
    handler.sa_handler = SIG_IGN;
    Require(sigaction(SIGUSR2, &handler, nullptr) == 0);
    Require(sigaction(SIGHUP, &handler, nullptr) == 0);
    // The highest signal number, so a reset whose loop stops one short is noticed.
    Require(sigaction(SIGRTMAX, &handler, nullptr) == 0);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal : {SIGINT, SIGQUIT, SIGALRM, SIGCHLD, SIGRTMIN}) sigaddset(&blocked, signal);
    Require(sigprocmask(SIG_BLOCK, &blocked, nullptr) == 0);
}

// Interval timers are not inherited across fork, so they have to be armed in the child. At 100000
// seconds, more than a day, none of them fires while a test runs.
void ArmTimers() {
    struct itimerval longWait {};
    longWait.it_value.tv_sec = 100000;
    longWait.it_interval.tv_sec = 100000;
    for (int timer : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF})
        Require(setitimer(timer, &longWait, nullptr) == 0);
}

// Entries put straight into environ: some cannot be removed by name.
char *hostileEnvironment[] = {
    const_cast<char *>("PATH=/hostile"),
    const_cast<char *>("LD_PRELOAD=/hostile.so"),
    const_cast<char *>("NO_EQUALS_SIGN"),
    const_cast<char *>("=leading-equals"),
    const_cast<char *>("="),
    const_cast<char *>("TWICE=1"),
    const_cast<char *>("TWICE=2"),
    const_cast<char *>(""),
    const_cast<char *>("IFS= \t\n"),
    nullptr,
};

// Limits an invoker chose: soft ones moved, and hard ones lowered below the tool's own where a root
// without CAP_SYS_RESOURCE cannot raise them again.
constexpr rlim_t kLoweredHardCpu = 100000;
// 32 MiB, half of the table's hard limit, so that the reset has something to raise.
constexpr rlim_t kLoweredHardStack = 32 << 20;

// A lowered hard limit cannot be raised again without CAP_SYS_RESOURCE, so this belongs in a child
// only.
void UnsettleLimits() {
    struct rlimit limit {};
    Require(getrlimit(RLIMIT_CORE, &limit) == 0);
    // The soft limit may not exceed the hard one: with a hard limit of 0 it becomes 0, otherwise
    // at most 4096.
    limit.rlim_cur = limit.rlim_max < 4096 ? limit.rlim_max : 4096;
    Require(setrlimit(RLIMIT_CORE, &limit) == 0);
    Require(getrlimit(RLIMIT_CPU, &limit) == 0);
    // Both are lowered together, because setrlimit refuses a soft limit above the hard one.
    if (limit.rlim_max > kLoweredHardCpu) limit.rlim_max = limit.rlim_cur = kLoweredHardCpu;
    Require(setrlimit(RLIMIT_CPU, &limit) == 0);
    Require(getrlimit(RLIMIT_STACK, &limit) == 0);
    if (limit.rlim_max > kLoweredHardStack) limit.rlim_max = kLoweredHardStack;
    if (limit.rlim_cur > limit.rlim_max) limit.rlim_cur = limit.rlim_max;
    Require(setrlimit(RLIMIT_STACK, &limit) == 0);
}

// Called in the test process, whose limits a child starts with. A test whose setup alters limits
// has to apply the same change to this copy.
void InheritedLimits(struct rlimit (&limits)[kRowCount]) {
    for (size_t row = 0; row < kRowCount; ++row) getrlimit(kLimitRows[row].resource, &limits[row]);
}

// The expected soft limit is derived from the expected hard limit and not from the observed one,
// so an error in the hard limit cannot hide one in the soft.
void ExpectLimitsOfTheTable(const Observation &seen, const struct rlimit (&inherited)[kRowCount], bool root) {
    for (size_t row = 0; row < kRowCount; ++row) {
        const LimitRow &limit = kLimitRows[row];
        const rlim_t hard = ExpectedHard(limit, inherited[row].rlim_max, root);
        EXPECT_EQ(seen.limits[row].rlim_max, hard) << limit.name;
        EXPECT_EQ(seen.limits[row].rlim_cur, ExpectedSoft(limit, hard)) << limit.name;
    }
}

// Every piece as a hostile invoker might leave it.
void BuildHostileState(const std::string &folder) {
    environ = hostileEnvironment;
    OpenStrayDescriptors();
    UnsettleSignals();
    umask(0);
    Require(chdir(folder.c_str()) == 0);
    ArmTimers();
    UnsettleLimits();
}

TEST(ScrubInheritedState, KeepMaskWithEveryBitSetChangesNothing) {
    kestrin_test::TemporaryFolder folder("kestrin-scrub");
    ASSERT_TRUE(folder.ok());
    // The second mask also sets the bits above the lowest ten, which must have no effect either.
    for (UInt32 keepMask : {0x3FFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(keepMask);
        const ChildResult result = RunInChild([&] { BuildHostileState(folder.path()); }, ResetWith(keepMask));
        ExpectFinished(result);
        const Observation &seen = result.seen;
        EXPECT_EQ(seen.status, noErr);
        EXPECT_TRUE(seen.argv0Untouched);
        EXPECT_EQ(seen.environmentEntries, 9);
        // The strays from OpenStrayDescriptors are 2 + 12 + 1 = 15; the test process may have
        // passed on more.
        EXPECT_GE(seen.otherOpenBefore, 15);
        EXPECT_EQ(seen.otherOpenCount, seen.otherOpenBefore);
        EXPECT_NE(seen.firstChangedSignal, 0);
        EXPECT_TRUE(seen.anyBlocked);
        EXPECT_EQ(seen.umask, 0u);
        EXPECT_STREQ(seen.cwd, folder.path().c_str());
        EXPECT_TRUE(seen.timerArmed[0] && seen.timerArmed[1] && seen.timerArmed[2]);
        EXPECT_EQ(seen.limits[RowOf(RLIMIT_NOFILE)].rlim_cur, kLoweredDescriptorLimit);
        // Not an equality, because the test itself may already run under a lower hard limit.
        EXPECT_LE(seen.limits[RowOf(RLIMIT_CPU)].rlim_max, kLoweredHardCpu);
    }
}

TEST(ScrubInheritedState, ResetOfTheToolLeavesEveryPieceInItsKnownState) {
    kestrin_test::TemporaryFolder folder("kestrin-scrub");
    ASSERT_TRUE(folder.ok());
    // Decides whether the table's hard limits or the inherited ones are expected.
    const bool root = geteuid() == 0;
    const ChildResult result =
        RunInChild([&] { BuildHostileState(folder.path()); }, ResetWith(kKestrinKeepStandardDescriptors));
    ExpectFinished(result);
    const Observation &seen = result.seen;
    ASSERT_EQ(seen.status, noErr) << strerror(seen.status);
    EXPECT_EQ(seen.argv0, OwnExecutable());
    // The reset must leave an empty list and not a null pointer, so both are checked.
    EXPECT_FALSE(seen.environmentNull);
    EXPECT_EQ(seen.environmentEntries, 0);
    EXPECT_TRUE(seen.standardOpen[0] && seen.standardOpen[1] && seen.standardOpen[2]);
    EXPECT_EQ(seen.otherOpenCount, 0) << "descriptor " << seen.firstOtherOpen << " is open";
    EXPECT_EQ(seen.firstChangedSignal, 0);
    EXPECT_FALSE(seen.anyBlocked);
    EXPECT_EQ(seen.umask, 077u);
    EXPECT_STREQ(seen.cwd, "/");
    EXPECT_FALSE(seen.timerArmed[0] || seen.timerArmed[1] || seen.timerArmed[2]);

    // The limits the child started the reset with: the test's own, changed as UnsettleLimits does.
    struct rlimit inherited[kRowCount];
    InheritedLimits(inherited);
    rlim_t &hardCpu = inherited[RowOf(RLIMIT_CPU)].rlim_max;
    rlim_t &hardStack = inherited[RowOf(RLIMIT_STACK)].rlim_max;
    // Mirrors the lowering of the hard limits in UnsettleLimits. Its changes to soft limits need
    // no mirror, as the expectations use only rlim_max.
    if (hardCpu > kLoweredHardCpu) hardCpu = kLoweredHardCpu;
    if (hardStack > kLoweredHardStack) hardStack = kLoweredHardStack;
    ExpectLimitsOfTheTable(seen, inherited, root);
}

// Where the kernel will not raise a hard limit, as for a root without CAP_SYS_RESOURCE in a container,
// the reset keeps the inherited one and still succeeds: here the hard RLIMIT_MEMLOCK (8 MiB on this
// machine and in CI) stays, with the soft limit raised to it.
TEST(ScrubInheritedState, HardLimitTheKernelWillNotRaiseIsKept) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    struct rlimit memlock {};
    ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &memlock), 0);
    // With an infinite hard limit there is nothing to raise, and with the capability the raise
    // would succeed; neither shows the refusal this test is about.
    if (memlock.rlim_max == kInfinity || HasCapability(kCapSysResource)) {
        GTEST_SKIP() << "the hard RLIMIT_MEMLOCK can be raised here";
    }
    const ChildResult result = RunInChild([] {}, ResetWith(kKestrinKeepStandardDescriptors));
    ExpectFinished(result);
    ASSERT_EQ(result.seen.status, noErr) << strerror(result.seen.status);
    EXPECT_EQ(result.seen.limits[RowOf(RLIMIT_MEMLOCK)].rlim_max, memlock.rlim_max);
    EXPECT_EQ(result.seen.limits[RowOf(RLIMIT_MEMLOCK)].rlim_cur, memlock.rlim_max);
}

TEST(ScrubInheritedState, ClosedStandardDescriptorIsNoError) {
    const UInt32 keepAllButStandard = 0x3FF & ~kKestrinKeepStandardDescriptors;
    // The empty list leaves all three open, so there the reset has to close them itself.
    const std::vector<std::vector<int>> closedBefore = {{0}, {2}, {0, 1, 2}, {}};
    for (const std::vector<int> &closed : closedBefore) {
        SCOPED_TRACE(closed.size());
        const ChildResult result = RunInChild(
            [&] {
                // Gives the child a descriptor from 10 up that must survive the reset. It is a
                // copy of descriptor 2, so it has to be made before that one is closed.
                Require(fcntl(2, F_DUPFD, 10) >= 10);
                for (int fd : closed) Require(close(fd) == 0);
            },
            ResetWith(keepAllButStandard));
        ExpectFinished(result);
        EXPECT_EQ(result.seen.status, noErr);
        EXPECT_FALSE(result.seen.standardOpen[0] || result.seen.standardOpen[1] ||
                     result.seen.standardOpen[2]);
        EXPECT_EQ(result.seen.otherOpenCount, result.seen.otherOpenBefore) << "only 0 to 2 are closed";
    }
}

TEST(ScrubInheritedState, EnvironmentEndsEmptyWhateverItHolds) {
    static std::vector<std::string> many;
    for (int i = 0; i < 3000; ++i) many.push_back("VARIABLE_" + std::to_string(i) + "=value");
    struct Case {
        const char *name;
        std::vector<const char *> entries;
        bool nullEnviron;
    };
    std::vector<const char *> manyEntries;
    // Pointers are taken only once the vector is complete, because growing it can move the strings
    // and leave earlier pointers dangling.
    for (const std::string &entry : many) manyEntries.push_back(entry.c_str());
    const Case cases[] = {
        {"ordinary entries", {"HOME=/root", "PATH=/bin"}, false},
        {"an entry without an equals sign", {"A=1", "BARE", "B=2"}, false},
        {"entries that begin with an equals sign", {"=x", "=", "C=3"}, false},
        {"an empty entry", {"", "D=4"}, false},
        {"one name twice", {"E=1", "E=2", "E=3"}, false},
        {"more entries than are removed one by one", manyEntries, false},
        {"already empty", {}, false},
        {"no environment at all", {}, true},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        const ChildResult result = RunInChild(
            [&] {
                // Static because environ goes on pointing into it after setup has returned, when
                // the reset and Observe read it.
                static std::vector<char *> entries;
                entries.clear();
                for (const char *entry : test.entries) entries.push_back(const_cast<char *>(entry));
                entries.push_back(nullptr);
                environ = test.nullEnviron ? nullptr : entries.data();
            },
            ResetWith(0x3FF & ~kKestrinKeepEnvironment),
            [](Observation &seen) {
                // Runs after Observe, so the variable added here does not count in
                // environmentEntries.
                seen.environmentUsable = setenv("AFTER", "reset", 1) == 0 && getenv("AFTER") != nullptr &&
                                         strcmp(getenv("AFTER"), "reset") == 0;
            });
        ExpectFinished(result);
        EXPECT_EQ(result.seen.status, noErr);
        EXPECT_FALSE(result.seen.environmentNull);
        EXPECT_EQ(result.seen.environmentEntries, 0);
        EXPECT_TRUE(result.seen.environmentUsable);
    }
}

// With no argument at all argv[0] is the vector's terminator, and stays one.
TEST(ScrubInheritedState, EmptyArgumentVectorKeepsItsTerminator) {
    const ChildResult result =
        RunInChild([] {},
                   [](char **) {
                       char *empty[] = {nullptr, nullptr};
                       const OSStatus status = KestrinScrubInheritedState(0x3FF & ~kKestrinKeepArgv0, empty);
                       // A failure of the reset is passed on as it is; -1 reports a reset that
                       // succeeded but overwrote the terminator.
                       return status != noErr ? status : empty[0] == nullptr ? noErr : -1;
                   });
    ExpectFinished(result);
    EXPECT_EQ(result.seen.status, noErr);
}

// A signal blocked and already pending when the tool starts must not strike once the mask is cleared.
TEST(ScrubInheritedState, PendingBlockedSignalDoesNotEndTheProcess) {
    struct Case {
        const char *name;
        int signal;
        void (*action)(int);
        // Real-time signals queue, so three raises leave three instances pending, and a reset that
        // removes only one of them would still be struck.
        int raises;
    };
    const Case cases[] = {
        {"default action", SIGUSR1, SIG_DFL, 1},
        {"ignored", SIGUSR1, SIG_IGN, 1},
        {"with a handler", SIGUSR1, NoteSignal, 1},
        {"stop signal", SIGTSTP, SIG_DFL, 1},
        {"queued real-time signal", SIGRTMIN + 1, SIG_DFL, 3},
        // The C library's own two, blocked and raised through the system calls it does not filter.
        {"first library signal", 32, SIG_DFL, 1},
        {"second library signal, ignored", 33, SIG_IGN, 1},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        const ChildResult result = RunInChild(
            [&] {
                if (IsLibraryReservedSignal(test.signal)) {
                    Require(test.action == SIG_DFL || SetActionBySystemCall(test.signal, test.action));
                    Require(BlockBySystemCall(test.signal));
                } else {
                    struct sigaction action {};
                    action.sa_handler = test.action;
                    Require(sigaction(test.signal, &action, nullptr) == 0);
                    sigset_t blocked;
                    sigemptyset(&blocked);
                    sigaddset(&blocked, test.signal);
                    Require(sigprocmask(SIG_BLOCK, &blocked, nullptr) == 0);
                }
                // The signal is blocked by now, so raising it leaves it pending. That holds for
                // the ignored cases too: an unblocked ignored signal would be discarded at once.
                for (int i = 0; i < test.raises; ++i) Require(sigqueue(getpid(), test.signal, sigval{}) == 0);
                sigset_t pending;
                // Confirms the precondition; without a pending signal the case would pass without
                // testing anything.
                Require(sigpending(&pending) == 0 && sigismember(&pending, test.signal) == 1);
            },
            ResetWith(kKestrinKeepStandardDescriptors));
        ExpectFinished(result);
        EXPECT_EQ(result.seen.status, noErr);
        EXPECT_FALSE(result.seen.anyPending);
        EXPECT_FALSE(result.seen.anyBlocked);
        // The pending signal has to be dropped and not delivered, so even a harmless handler must
        // not have run.
        EXPECT_FALSE(result.seen.handlerRan);
        EXPECT_EQ(result.seen.firstChangedSignal, 0);
    }
}

// Without root only the soft limits change. A soft limit above the inherited hard one fails the reset
// with that errno, and the steps after it are not performed.
TEST(ScrubInheritedState, WithoutRootOnlySoftLimitsChange) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    kestrin_test::TemporaryFolder folder("kestrin-scrub");
    ASSERT_TRUE(folder.ok());
    struct Case {
        const char *name;
        rlim_t hardDescriptorLimit;  // 0: as inherited
        OSStatus status;
    };
    const Case cases[] = {
        {"inherited hard limits", 0, noErr},
        {"hard RLIMIT_NOFILE below the soft one of the table", 200, EINVAL},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        struct rlimit inherited[kRowCount];
        InheritedLimits(inherited);
        if (test.hardDescriptorLimit != 0) {
            // The same values serve twice: the child sets them through the captured array, and the
            // expectations are computed from them.
            inherited[RowOf(RLIMIT_NOFILE)].rlim_cur = test.hardDescriptorLimit;
            inherited[RowOf(RLIMIT_NOFILE)].rlim_max = test.hardDescriptorLimit;
        }
        const ChildResult result = RunInChild(
            [&] {
                if (test.hardDescriptorLimit != 0) {
                    Require(setrlimit(RLIMIT_NOFILE, &inherited[RowOf(RLIMIT_NOFILE)]) == 0);
                }
                Require(chdir(folder.path().c_str()) == 0);
                ArmTimers();
                // The group goes first, because the process loses the right to change it once the
                // user is no longer root.
                Require(setresgid(kNobody, kNobody, kNobody) == 0);
                Require(setresuid(kNobody, kNobody, kNobody) == 0);
            },
            ResetWith(kKestrinKeepStandardDescriptors));
        ExpectFinished(result);
        const Observation &seen = result.seen;
        EXPECT_EQ(seen.status, test.status) << strerror(seen.status);
        EXPECT_EQ(seen.umask, 077u) << "the steps before the limits are done";
        // RLIMIT_NPROC precedes RLIMIT_NOFILE in the table, so it is applied even in the case that
        // then fails.
        EXPECT_EQ(seen.limits[RowOf(RLIMIT_NPROC)].rlim_cur, 100u)
            << "the rows before RLIMIT_NOFILE are applied";
        if (test.status == noErr) {
            ExpectLimitsOfTheTable(seen, inherited, false);
            EXPECT_STREQ(seen.cwd, "/");
            EXPECT_FALSE(seen.timerArmed[0] || seen.timerArmed[1] || seen.timerArmed[2]);
        } else {
            // The table's soft limit of 256 exceeds the hard limit of 200, so the kernel refuses
            // the call and leaves 200 in place.
            EXPECT_EQ(seen.limits[RowOf(RLIMIT_NOFILE)].rlim_cur, test.hardDescriptorLimit);
            EXPECT_STREQ(seen.cwd, folder.path().c_str());
            EXPECT_TRUE(seen.timerArmed[0] && seen.timerArmed[1] && seen.timerArmed[2]);
        }
    }
}

// The walk of /proc/self/fd that stands in for close_range on kernels without it.
TEST(ScrubInheritedState, ListedDescriptorWalkClosesEveryDescriptorFromThreeUp) {
    struct Case {
        const char *name;
        bool fillTable;
    };
    for (const Case &test :
         {Case{"scattered, one above a lowered limit", false}, Case{"a full table", true}}) {
        SCOPED_TRACE(test.name);
        const ChildResult result = RunInChild(
            [&] {
                OpenStrayDescriptors();
                if (test.fillTable) {
                    // Ends soon, since OpenStrayDescriptors has lowered the soft limit to 64. A
                    // full table leaves no free descriptor for opening /proc/self/fd itself.
                    while (dup(0) >= 0) {
                    }
                    // Any other error would mean that the table is not full and the case not
                    // built.
                    Require(errno == EMFILE);
                }
            },
            [](char **) { return static_cast<OSStatus>(kestrin::CloseListedDescriptorsFrom(3)); });
        ExpectFinished(result);
        EXPECT_EQ(result.seen.status, noErr);
        EXPECT_TRUE(result.seen.standardOpen[0] && result.seen.standardOpen[1] &&
                    result.seen.standardOpen[2]);
        EXPECT_EQ(result.seen.otherOpenCount, 0) << "descriptor " << result.seen.firstOtherOpen << " is open";
    }
}

// The search for the highest hard limit the kernel accepts, against a kernel that accepts every value
// up to a ceiling.
TEST(ScrubInheritedState, SearchFindsTheHighestAcceptedLimit) {
    struct Case {
        const char *name;
        rlim_t accepted, refused, ceiling;
        rlim_t found;
        // Upper bound on the kernel calls. Halving a 64-bit range takes up to 64 probes and one
        // more is allowed, hence 65; a range of 100 takes up to 7, hence 8. With no privilege a
        // single probe has to settle it, as a refusal of 20001 does. Adjacent or equal bounds need
        // none.
        int mostProbes;
    };
    const Case cases[] = {
        {"no privilege to raise", 20000, kInfinity, 20000, 20000, 1},
        {"descriptor ceiling", 20000, kInfinity, 1048576, 1048576, 65},
        {"ceiling one above", 10, kInfinity, 11, 11, 65},
        {"ceiling just below the refused value", 0, 100, 99, 99, 8},
        {"nothing between", 5, 6, 5, 5, 0},
        {"refused value not above", 10, 10, 10, 10, 0},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        int probes = 0;
        const rlim_t found =
            kestrin::scrub::HighestAcceptedLimit(test.accepted, test.refused, [&](rlim_t value) {
                ++probes;
                // Everything up to the ceiling is accepted and everything above refused, which is
                // the property a search by halving depends on.
                return value <= test.ceiling;
            });
        EXPECT_EQ(found, test.found);
        EXPECT_LE(probes, test.mostProbes);
    }
}

}  // namespace
