// The reset of the process state a set-user-ID tool inherits from its invoker.
//
// Invariants:
// - The steps run in the order of their keep-mask bits; the first failure ends the reset with its
//   error, and the steps after it are not performed.
// - No step takes a value from the environment or reads a file the invoker names: the environment is
//   only removed, and the only files read are the kernel's own view of this process: /proc/self/status
//   for the signals whose action is not the default, and /proc/self/fd where close_range is missing.
// - Every loop is bounded: by the signal count, the row count, the environment's size at entry, or
//   the descriptors actually open.
#include <CoreServices/MacErrors.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/common/descriptors.h"
#include "platform/common/exact_io.h"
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

// The signals whose action is not the default, as the kernel reports them (SigIgn and SigCgt of
// /proc/self/status): signal n is bit n - 1. Only those need a system call each, which keeps the
// reset's cost near a handful of calls instead of one per signal. False when the report cannot be
// read; the caller then changes every signal.
bool ReadChangedSignals(uint64_t &changed) {
    const kestrin::UniqueFd status(open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (!status.valid()) return false;
    char text[8192];
    // A failed read keeps what came before it; the fields below then decide.
    const size_t length = kestrin::ReadExactly(status.get(), text, sizeof text - 1).moved;
    text[length] = '\0';
    int fields = 0;
    changed = 0;
    static const char *const kFields[] = {"\nSigIgn:", "\nSigCgt:"};
    for (const char *name : kFields) {
        const char *at = strstr(text, name);
        if (at == nullptr) return false;
        char *end = nullptr;
        errno = 0;
        unsigned long long mask = strtoull(at + strlen(name), &end, 16);
        if (errno != 0 || end == at + strlen(name)) return false;
        changed |= mask;
        ++fields;
    }
    return fields == 2;
}

OSStatus ResetSignals(char **) {
    // A blocked signal already pending would strike as soon as the mask is cleared, and with its default
    // action most signals end the process. Ignoring a pending signal discards it, so pending ones are
    // ignored before they get their default action.
    sigset_t pending;
    if (sigpending(&pending) != 0) return errno;
    uint64_t changed = 0;
    bool known = ReadChangedSignals(changed);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) continue;  // their action cannot change
        bool isPending = sigismember(&pending, signal) == 1;
        bool isChanged = !known || signal > 64 || ((changed >> (signal - 1)) & 1) != 0;
        if (!isPending && !isChanged) continue;  // already the default, nothing to discard
        if (IsLibraryReservedSignal(signal)) {
            if (int error = ResetLibraryReservedSignal(signal, isPending)) return error;
            continue;
        }
        if (isPending && sigaction(signal, &ignore, nullptr) != 0) return errno;
        if (sigaction(signal, &byDefault, nullptr) != 0) return errno;
    }
    sigset_t none;
    sigemptyset(&none);
    if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) return errno;
    return noErr;
}

OSStatus ResetUmask(char **) {
    (void)umask(077);
    return noErr;
}

OSStatus ResetPriority(char **) {
    errno = 0;  // -1 is also a valid priority
    if (nice(0) == -1 && errno != 0) return errno;
    return noErr;
}

// An unlimited soft limit asks for no limit below the hard one, so under a finite hard limit it
// becomes that limit; a finite soft limit above it stays and fails.
rlim_t SoftLimitUnder(rlim_t soft, rlim_t hard) { return soft == RLIM_INFINITY ? hard : soft; }

OSStatus ApplyLimitRow(const LimitRow &row) {
    struct rlimit inherited {};
    if (getrlimit(row.resource, &inherited) != 0) return errno;
    const bool root = geteuid() == 0;
    struct rlimit wanted {};
    wanted.rlim_max = root ? row.hard : inherited.rlim_max;
    wanted.rlim_cur = SoftLimitUnder(row.soft, wanted.rlim_max);
    if (setrlimit(row.resource, &wanted) == 0) return noErr;
    // Raising a hard limit needs CAP_SYS_RESOURCE, which a container's root lacks, and the kernel never
    // takes a hard RLIMIT_NOFILE above fs.nr_open. Keep the highest hard limit it accepts instead.
    if (errno != EPERM || !root || row.hard <= inherited.rlim_max) return errno;
    wanted.rlim_max = HighestAcceptedLimit(inherited.rlim_max, row.hard, [&](rlim_t hard) {
        const struct rlimit probe = {inherited.rlim_cur, hard};
        return setrlimit(row.resource, &probe) == 0;
    });
    wanted.rlim_cur = SoftLimitUnder(row.soft, wanted.rlim_max);
    if (setrlimit(row.resource, &wanted) != 0) return errno;
    return noErr;
}

OSStatus ResetResourceLimits(char **) {
    for (const LimitRow &row : kLimitRows) {
        if (OSStatus error = ApplyLimitRow(row)) return error;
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
