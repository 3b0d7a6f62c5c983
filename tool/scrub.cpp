// The reset of the process state a set-user-ID tool inherits from its invoker.
//
// Invariants:
// - The steps run in the order of their keep-mask bits; the first failure ends the reset with its
//   error, and the steps after it are not performed.
// - No step takes a value from the environment or reads a file the invoker names: the environment is
//   only removed, and the only files read are the kernel's own view of this process: /proc/self/status
//   for the signals whose action is not the default, that are pending or blocked, and /proc/self/fd
//   where close_range is missing.
// - The outcome is the same whatever the process inherited, but the calls are few: what is already in
//   its known state, as far as a read the reset makes anyway shows, is not set again (signals at their
//   default action, an empty mask, a limit row at its target).
// - Every loop is bounded: by the signal count, the row count, the environment's size at entry, or
//   the descriptors actually open.
#include <CoreServices/MacErrors.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/common/descriptors.h"
#include "tool/kestrin_tool.h"
#include "tool/scrub_internal.h"

namespace {

using kestrin::CloseTolerant;
using kestrin::scrub::HighestAcceptedLimit;

// Beyond this many entries the environment is dropped as a whole: glibc's unsetenv scans every entry,
// so removing a huge environment name by name would cost time in the square of its size.
constexpr size_t kMaxUnsetRounds = 1024;

// What environ points to once emptied: an array that nothing frees or writes, unlike the null
// clearenv leaves, which code walking environ would not expect.
char *emptyEnvironment[1] = {nullptr};

struct LimitRow {
    int resource;
    rlim_t soft;
    rlim_t hard;  // applied only with effective user ID 0
};

// RLIMIT_AS stands for the address-space row that other platforms call RLIMIT_RSS.
constexpr LimitRow kLimitRows[] = {
    {RLIMIT_CPU, RLIM_INFINITY, RLIM_INFINITY},
    {RLIMIT_FSIZE, RLIM_INFINITY, RLIM_INFINITY},
    {RLIMIT_DATA, 6291456, RLIM_INFINITY},
    {RLIMIT_STACK, 524288, 67108864},
    {RLIMIT_CORE, 0, RLIM_INFINITY},
    {RLIMIT_AS, RLIM_INFINITY, RLIM_INFINITY},
    {RLIMIT_MEMLOCK, RLIM_INFINITY, RLIM_INFINITY},
    {RLIMIT_NPROC, 100, RLIM_INFINITY},
    {RLIMIT_NOFILE, 256, RLIM_INFINITY},
};

OSStatus ReplaceArgv0(char **argv) {
    // With no arguments at all argv[0] is the vector's terminator: writing there would make the
    // environment strings that follow it look like arguments.
    if (argv == nullptr || argv[0] == nullptr) return noErr;
    char *path = nullptr;
    if (OSStatus error = KestrinLocateOwnExecutable(&path)) return error;
    argv[0] = path;  // lives until the process ends; the old string belongs to the process start-up
    return noErr;
}

OSStatus EmptyEnvironment(char **) {
    size_t entries = 0;
    if (environ != nullptr) {
        while (environ[entries] != nullptr) ++entries;
    }
    const size_t rounds = entries < kMaxUnsetRounds ? entries : kMaxUnsetRounds;
    for (size_t round = 0; round < rounds && environ != nullptr && environ[0] != nullptr; ++round) {
        const char *entry = environ[0];
        const char *equals = strchr(entry, '=');
        char *name = strndup(entry, equals != nullptr ? static_cast<size_t>(equals - entry) : strlen(entry));
        if (name == nullptr) break;
        // unsetenv refuses an empty name and never matches an entry without "="; both show below as
        // a first entry that is still there.
        (void)unsetenv(name);
        free(name);
        if (environ != nullptr && environ[0] == entry) break;
    }
    if (environ == nullptr || environ[0] != nullptr) (void)clearenv();
    environ = emptyEnvironment;
    return noErr;
}

OSStatus CloseStandardDescriptors(char **) {
    for (int fd = 0; fd <= 2; ++fd) {
        if (int error = CloseTolerant(fd)) return error;
    }
    return noErr;
}

// Every descriptor from 3 up, also those above the current limit, which an invoker leaves behind by
// opening a high descriptor and then lowering RLIMIT_NOFILE. close_range is one system call however
// large the table: the kernel walks its slots for some 15 ns each, where a close call per slot up to a
// limit of 1,048,576 takes over a second. It is missing before Linux 5.9, and some container filters
// refuse it with EPERM.
OSStatus CloseOtherDescriptors(char **) { return kestrin::CloseDescriptorsFrom(3); }

// The C library keeps the numbers between the kernel's first real-time signal and its own SIGRTMIN
// (32 and 33 with glibc: thread cancellation, set*id broadcast) for itself: its sigaction refuses them
// and its sigprocmask never blocks them. An invoker can still block and raise them through the system
// calls, and the emptied mask would then deliver them, most often to their default action, which ends
// the process. They are reset with the system call itself.
bool IsLibraryReservedSignal(int signal) {
#if defined(__SIGRTMIN)
    return signal >= __SIGRTMIN && signal < SIGRTMIN;
#else
    (void)signal;
    return false;
#endif
}

#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__)
// The kernel's own layout of rt_sigaction's argument on these architectures.
struct KernelSignalAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
};

int KernelSigaction(int signal, const KernelSignalAction *action, KernelSignalAction *old) {
    return syscall(SYS_rt_sigaction, signal, action, old, sizeof(uint64_t)) == 0 ? 0 : errno;
}

// Discards a pending one by ignoring it, then gives the default action, unless the C library of this
// very process has installed its own handler there (an invoker's handler never survives exec; only
// "ignore" does), which stays.
int ResetLibraryReservedSignal(int signal, bool isPending) {
    KernelSignalAction current{};
    if (int error = KernelSigaction(signal, nullptr, &current)) return error;
    if (isPending) {
        KernelSignalAction ignore{};
        ignore.handler = SIG_IGN;
        if (int error = KernelSigaction(signal, &ignore, nullptr)) return error;
    }
    const bool libraryHandler = current.handler != SIG_DFL && current.handler != SIG_IGN;
    KernelSignalAction byDefault{};
    byDefault.handler = SIG_DFL;
    return KernelSigaction(signal, libraryHandler ? &current : &byDefault, nullptr);
}
#else
int ResetLibraryReservedSignal(int, bool) { return 0; }
#endif

// What the kernel reports of this process's signals in /proc/self/status, each a mask where signal n
// is bit n - 1: those whose action is not the default (SigIgn, SigCgt), those pending for the thread and
// for the process (SigPnd, ShdPnd) and those blocked (SigBlk).
struct SignalReport {
    uint64_t changed = 0;
    uint64_t pending = 0;  // pending and blocked: what sigpending gives
    uint64_t blocked = 0;
};

// One field's mask; false unless the whole field, up to its line's end, is in the text.
bool ReadMaskField(const char *text, const char *name, uint64_t &mask) {
    const char *at = strstr(text, name);
    if (at == nullptr) return false;
    const char *digits = at + strlen(name);
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = strtoull(digits, &end, 16);
    if (errno != 0 || end == digits || *end != '\n') return false;
    mask = value;
    return true;
}

// Only the signals whose action is not the default, or that are pending, need a system call each, which
// keeps the reset's cost near a handful of calls instead of one per signal. False when the report cannot
// be read whole; the caller then asks sigpending and changes every signal.
bool ReadSignalReport(SignalReport &report) {
    const kestrin::UniqueFd status(open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (!status.valid()) return false;
    // The kernel hands the whole report (about 1.5 KiB) to one read of this size; a short one leaves out
    // a field, or the end of its line, and is refused below.
    char text[4096];
    const ssize_t length = read(status.get(), text, sizeof text - 1);
    if (length <= 0) return false;
    text[length] = '\0';
    uint64_t ignored = 0;
    uint64_t caught = 0;
    uint64_t threadPending = 0;
    uint64_t processPending = 0;
    if (!ReadMaskField(text, "\nSigIgn:", ignored) || !ReadMaskField(text, "\nSigCgt:", caught) ||
        !ReadMaskField(text, "\nSigPnd:", threadPending) ||
        !ReadMaskField(text, "\nShdPnd:", processPending) ||
        !ReadMaskField(text, "\nSigBlk:", report.blocked)) {
        return false;
    }
    report.changed = ignored | caught;
    report.pending = (threadPending | processPending) & report.blocked;
    return true;
}

OSStatus ResetSignals(char **) {
    // A blocked signal already pending would strike as soon as the mask is cleared, and with its default
    // action most signals end the process. Ignoring a pending signal discards it, so pending ones are
    // ignored before they get their default action.
    SignalReport report;
    const bool known = ReadSignalReport(report);
    sigset_t pending;
    sigemptyset(&pending);
    if (!known && sigpending(&pending) != 0) return errno;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) continue;  // their action cannot change
        const bool inReport = known && signal <= 64;
        const uint64_t bit = inReport ? uint64_t{1} << (signal - 1) : 0;
        const bool isPending = inReport ? (report.pending & bit) != 0 : sigismember(&pending, signal) == 1;
        const bool isChanged = !inReport || (report.changed & bit) != 0;
        if (!isPending && !isChanged) continue;  // already the default, nothing to discard
        if (IsLibraryReservedSignal(signal)) {
            if (int error = ResetLibraryReservedSignal(signal, isPending)) return error;
            continue;
        }
        if (isPending && sigaction(signal, &ignore, nullptr) != 0) return errno;
        if (sigaction(signal, &byDefault, nullptr) != 0) return errno;
    }
    if (known && report.blocked == 0 && NSIG <= 65) return noErr;  // nothing is blocked already
    sigset_t none;
    sigemptyset(&none);
    if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) return errno;
    return noErr;
}

OSStatus ResetUmask(char **) {
    (void)umask(077);
    return noErr;
}

// nice(0): an increment of 0 leaves the priority as it is, so of the C library's nice only the read of the
// priority remains, and with it the only failure the step can meet.
OSStatus ResetPriority(char **) {
    errno = 0;  // -1 is also a valid priority
    if (getpriority(PRIO_PROCESS, 0) == -1 && errno != 0) return errno;
    return noErr;
}

// An unlimited soft limit asks for no limit below the hard one, so under a finite hard limit it
// becomes that limit; a finite soft limit above it stays and fails.
rlim_t SoftLimitUnder(rlim_t soft, rlim_t hard) { return soft == RLIM_INFINITY ? hard : soft; }

// Whether the kernel can let this process raise a hard limit: CAP_SYS_RESOURCE in its effective set.
// Asked once per reset, by a root, at its first row. Without the capability in the
// process's own user namespace it has none in the initial one either, where the kernel checks it, so
// every raise would be refused. A failed question answers "maybe", and the raise is tried.
class HardLimitRaises {
  public:
    bool impossible() {
        if (!asked_) {
            asked_ = true;
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
            impossible_ =
                syscall(SYS_capget, &header, data) == 0 &&
                (data[CAP_TO_INDEX(CAP_SYS_RESOURCE)].effective & CAP_TO_MASK(CAP_SYS_RESOURCE)) == 0;
        }
        return impossible_;
    }

  private:
    bool asked_ = false;
    bool impossible_ = false;
};

bool SameLimits(const struct rlimit &one, const struct rlimit &other) {
    return one.rlim_cur == other.rlim_cur && one.rlim_max == other.rlim_max;
}

// Sets the row's soft limit under the hard limit `hard`; a row already so is left alone.
OSStatus SetRowUnder(const LimitRow &row, const struct rlimit &inherited, rlim_t hard) {
    const struct rlimit wanted = {SoftLimitUnder(row.soft, hard), hard};
    if (SameLimits(wanted, inherited)) return noErr;
    if (setrlimit(row.resource, &wanted) != 0) return errno;
    return noErr;
}

// The row's limits in the fewest calls: as a root that can raise hard limits one setrlimit; as anyone
// else a getrlimit and, unless the row is at its target already, a setrlimit.
OSStatus ApplyLimitRow(const LimitRow &row, bool root, HardLimitRaises &raises) {
    struct rlimit inherited {};
    if (!root || raises.impossible()) {
        if (getrlimit(row.resource, &inherited) != 0) return errno;
        // Without root only the soft limit changes; a root that cannot raise a hard limit keeps the
        // inherited one wherever the row's is higher, which is all the kernel would accept.
        return SetRowUnder(row, inherited,
                           root ? std::min(row.hard, inherited.rlim_max) : inherited.rlim_max);
    }
    const struct rlimit wanted = {SoftLimitUnder(row.soft, row.hard), row.hard};
    if (setrlimit(row.resource, &wanted) == 0) return noErr;
    const int error = errno;
    if (error != EPERM) return error;
    if (getrlimit(row.resource, &inherited) != 0) return errno;
    if (row.hard <= inherited.rlim_max) return error;
    // Raising the hard limit was refused although the capability is there: the kernel never takes a
    // hard RLIMIT_NOFILE above fs.nr_open, and a container's root may hold the capability only in its
    // own user namespace. Keep the highest hard limit it accepts instead.
    const rlim_t hard = HighestAcceptedLimit(inherited.rlim_max, row.hard, [&](rlim_t candidate) {
        const struct rlimit probe = {inherited.rlim_cur, candidate};
        return setrlimit(row.resource, &probe) == 0;
    });
    const struct rlimit highest = {SoftLimitUnder(row.soft, hard), hard};
    if (setrlimit(row.resource, &highest) != 0) return errno;
    return noErr;
}

OSStatus ResetResourceLimits(char **) {
    // The effective user ID decides the hard limits; nothing in the reset changes it.
    const bool root = geteuid() == 0;
    HardLimitRaises raises;
    for (const LimitRow &row : kLimitRows) {
        if (OSStatus error = ApplyLimitRow(row, root, raises)) return error;
    }
    return noErr;
}

OSStatus ResetWorkingDirectory(char **) {
    if (chdir("/") != 0) return errno;
    return noErr;
}

OSStatus DisarmTimers(char **) {
    const struct itimerval disarmed {};
    constexpr int kTimers[] = {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF};
    for (int timer : kTimers) {
        if (setitimer(timer, &disarmed, nullptr) != 0) return errno;
    }
    return noErr;
}

struct ResetStep {
    UInt32 keepBit;
    OSStatus (*reset)(char **argv);
};

// In the order of their bits.
constexpr ResetStep kResetSteps[] = {
    {kKestrinKeepArgv0, ReplaceArgv0},
    {kKestrinKeepEnvironment, EmptyEnvironment},
    {kKestrinKeepStandardDescriptors, CloseStandardDescriptors},
    {kKestrinKeepOtherDescriptors, CloseOtherDescriptors},
    {kKestrinKeepSignals, ResetSignals},
    {kKestrinKeepUmask, ResetUmask},
    {kKestrinKeepPriority, ResetPriority},
    {kKestrinKeepResourceLimits, ResetResourceLimits},
    {kKestrinKeepWorkingDirectory, ResetWorkingDirectory},
    {kKestrinKeepTimers, DisarmTimers},
};

}  // namespace

OSStatus KestrinScrubInheritedState(UInt32 keepMask, char **argv) noexcept {
    for (const ResetStep &step : kResetSteps) {
        if ((keepMask & step.keepBit) != 0) continue;
        if (OSStatus error = step.reset(argv)) return error;
    }
    return noErr;
}
