// Inherited-state reset benchmark: the reset main performs (keep-mask 4), timed around the call alone in
// a fresh forked child per run, in four states: the default one (the limits this process started with,
// nothing extra open); RLIMIT_NOFILE raised to 1,048,576 (or as near as the hard limit allows); the same
// with 1,000 descriptors open from 3 up; and the same with the last of them at the top of the table.
// Each state lives in a launcher process; the launchers take turns, so that a busy machine weighs on
// all alike. Prints the median of each in microseconds and its ratio to the default state.
//
// Target: 1,000 descriptors open under the raised limit <= 1.2x the default state. `--check` makes a
// missed target exit with status 1.
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tool/kestrin_tool.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr rlim_t kCrowdedLimit = 1048576;
constexpr int kCrowdedDescriptors = 1000;
constexpr int kWarmUpRuns = 20;
constexpr int kRuns = 400;
constexpr double kTarget = 1.2;

// What one measuring child leaves behind for its launcher.
struct Run {
    int64_t nanoseconds;
    OSStatus status;
};

// Forks a child that runs the reset and times the call; returns -1 when the run failed.
int64_t TimeOneReset(Run *shared) {
    *shared = Run{-1, -1};
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        static char name[] = "reset_bench";
        char *argv[] = {name, nullptr};
        const auto begin = Clock::now();
        const OSStatus status = KestrinScrubInheritedState(kKestrinKeepStandardDescriptors, argv);
        const auto end = Clock::now();
        shared->status = status;
        shared->nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(end - begin).count();
        _exit(0);
    }
    int waitStatus = 0;
    if (waitpid(pid, &waitStatus, 0) != pid || !WIFEXITED(waitStatus) || shared->status != noErr) return -1;
    return shared->nanoseconds;
}

// One state a launcher keeps for its measuring children.
struct State {
    const char *name;
    bool raiseLimit;    // RLIMIT_NOFILE towards kCrowdedLimit
    int descriptors;    // extra descriptors open from 3 up
    bool lastAtTheTop;  // the last of them at the top of the table instead
    double target;      // at most this many times the default state's time; 0: no target
};

constexpr State kStates[] = {
    {"default (inherited limits, nothing extra open)", false, 0, false, 0},
    {"RLIMIT_NOFILE raised, nothing extra open", true, 0, false, 0},
    {"RLIMIT_NOFILE raised, 1000 descriptors open from 3 up", true, kCrowdedDescriptors, false, kTarget},
    {"the same, the last descriptor at the top of the table", true, kCrowdedDescriptors, true, 0},
};
constexpr int kStateCount = sizeof kStates / sizeof kStates[0];

// Raises RLIMIT_NOFILE as far towards kCrowdedLimit as this process may. Returns the limit in effect.
rlim_t RaiseDescriptorLimit() {
    struct rlimit limit {};
    (void)getrlimit(RLIMIT_NOFILE, &limit);
    struct rlimit wanted = {kCrowdedLimit, kCrowdedLimit};
    if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
        // Raising the hard limit needs CAP_SYS_RESOURCE: go as far as the inherited hard limit.
        wanted = {std::min(limit.rlim_max, kCrowdedLimit), limit.rlim_max};
        (void)setrlimit(RLIMIT_NOFILE, &wanted);
    }
    (void)getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

// Builds a state in the calling launcher. Returns its RLIMIT_NOFILE, or 0 when it cannot.
rlim_t EnterState(const State &state) {
    const rlim_t limit = state.raiseLimit ? RaiseDescriptorLimit() : 0;
    struct rlimit inEffect {};
    (void)getrlimit(RLIMIT_NOFILE, &inEffect);
    if (state.descriptors == 0) return inEffect.rlim_cur;
    int ends[2];
    if (pipe(ends) != 0) return 0;
    for (int open = 2; open < state.descriptors; ++open) {
        if (dup(ends[0]) < 0) return 0;
    }
    if (!state.lastAtTheTop) return inEffect.rlim_cur;
    const int top = static_cast<int>(limit - 1);
    return dup2(ends[1], top) == top && close(ends[1]) == 0 ? inEffect.rlim_cur : 0;
}

// A process that keeps one state and times a reset in a fresh child of it for every byte it reads,
// answering with the nanoseconds (or -1).
struct Launcher {
    pid_t pid = -1;
    int command = -1;
    int reply = -1;
    rlim_t descriptorLimit = 0;
};

// Starts a launcher; `earlier` are the launchers started before it, whose ends it must not hold.
Launcher StartLauncher(const State &state, Run *shared, const Launcher *earlier, int earlierCount) {
    int commands[2], replies[2];
    Launcher launcher;
    if (pipe(commands) != 0 || pipe(replies) != 0) return launcher;
    launcher.pid = fork();
    if (launcher.pid == 0) {
        close(commands[1]);
        close(replies[0]);
        for (int other = 0; other < earlierCount; ++other) {
            close(earlier[other].command);
            close(earlier[other].reply);
        }
        const int64_t limit = static_cast<int64_t>(EnterState(state));
        if (write(replies[1], &limit, sizeof limit) != sizeof limit) _exit(1);
        char byte;
        while (read(commands[0], &byte, 1) == 1) {
            const int64_t nanoseconds = TimeOneReset(shared);
            if (write(replies[1], &nanoseconds, sizeof nanoseconds) != sizeof nanoseconds) _exit(1);
        }
        _exit(0);
    }
    close(commands[0]);
    close(replies[1]);
    launcher.command = commands[1];
    launcher.reply = replies[0];
    int64_t limit = 0;
    if (read(launcher.reply, &limit, sizeof limit) != sizeof limit || limit <= 0) launcher.pid = -1;
    launcher.descriptorLimit = static_cast<rlim_t>(limit);
    return launcher;
}

int64_t RunOnce(const Launcher &launcher) {
    const char byte = 'r';
    int64_t nanoseconds = -1;
    if (write(launcher.command, &byte, 1) != 1) return -1;
    if (read(launcher.reply, &nanoseconds, sizeof nanoseconds) != sizeof nanoseconds) return -1;
    return nanoseconds;
}

double MedianMicroseconds(std::vector<int64_t> &samples) {
    std::sort(samples.begin(), samples.end());
    return static_cast<double>(samples[samples.size() / 2]) / 1000.0;
}

}  // namespace

int main(int argc, char **argv) {
    const bool check = argc > 1 && std::strcmp(argv[1], "--check") == 0;
    void *pages =
        mmap(nullptr, kStateCount * sizeof(Run), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) return 2;
    Run *shared = static_cast<Run *>(pages);
    Launcher launchers[kStateCount];
    std::vector<int64_t> samples[kStateCount];
    for (int state = 0; state < kStateCount; ++state) {
        launchers[state] = StartLauncher(kStates[state], &shared[state], launchers, state);
        if (launchers[state].pid <= 0) {
            std::fprintf(stderr, "reset_bench: could not build the state \"%s\"\n", kStates[state].name);
            return 2;
        }
    }
    for (int run = 0; run < kWarmUpRuns + kRuns; ++run) {
        for (int state = 0; state < kStateCount; ++state) {
            const int64_t nanoseconds = RunOnce(launchers[state]);
            if (nanoseconds < 0) {
                std::fprintf(stderr, "reset_bench: a reset failed in the state \"%s\"\n",
                             kStates[state].name);
                return 2;
            }
            if (run >= kWarmUpRuns) samples[state].push_back(nanoseconds);
        }
    }
    for (const Launcher &launcher : launchers) close(launcher.command);
    for (const Launcher &launcher : launchers) (void)waitpid(launcher.pid, nullptr, 0);

    const rlim_t raised = launchers[kStateCount - 1].descriptorLimit;
    const double reference = MedianMicroseconds(samples[0]);
    bool allMet = true;
    std::printf("%-56s %10s %8s  %s\n", "state", "median us", "ratio", "target");
    for (int state = 0; state < kStateCount; ++state) {
        const double median = MedianMicroseconds(samples[state]);
        const double ratio = median / reference;
        const State &row = kStates[state];
        char goal[32] = "";
        if (row.target > 0) {
            const bool met = ratio <= row.target;
            allMet = allMet && met;
            (void)std::snprintf(goal, sizeof goal, "<= %.1fx %s", row.target, met ? "met" : "MISSED");
        }
        std::printf("%-56s %10.1f %7.2fx  %s\n", row.name, median, ratio, goal);
    }
    std::printf("(RLIMIT_NOFILE raised to %llu", static_cast<unsigned long long>(raised));
    if (raised < kCrowdedLimit) std::printf(", the hard limit: raising it needs CAP_SYS_RESOURCE");
    std::printf("; median of %d runs each, a fresh child per run, the states taking turns)\n", kRuns);
    return check && !allMet ? 1 : 0;
}
