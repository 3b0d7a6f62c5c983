// kestrinctl schedule as an ordinary user (uid 65534) with a trusted copy of the helper in place, the
// whole process, against `sudo -n /bin/true`: the least a user would pay to do the same job through
// sudo. Both sides take turns round by round; medians are reported, and the ratio sudo / kestrinctl
// (target: at least 2). The store's durable write (write, fsync, rename, fsync) is kept.
//
// Where kestrinctl's time goes, from the same rounds: its own start (kestrinctl --version), the
// placement search and the helper's round trip without a change (kestrinctl install), and the change
// itself, the store's durable write included (schedule minus install).
//
// Runs as root over the build tree's sandbox: the sandbox launcher is made set-user-ID for the first
// request, which makes uid 65534's copy trusted, and is given back its plain mode at the end.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "../common/bench_support.h"

namespace {

constexpr uid_t kNobody = 65534;

// Runs `argv` as `user` (root when 0) with standard output and error discarded; the wall time in
// microseconds, or -1 when it did not exit with 0.
double RunTimed(uid_t user, const std::vector<const char *> &argv) {
    std::vector<char *> args;
    for (const char *arg : argv) args.push_back(const_cast<char *>(arg));
    args.push_back(nullptr);
    const double start = NowMicroseconds();
    const pid_t child = fork();
    if (child == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        if (user != 0 && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)) _exit(126);
        char path[] = "PATH=/usr/bin:/bin";
        char *environment[] = {path, nullptr};
        execve(args[0], args.data(), environment);
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    const double elapsed = NowMicroseconds() - start;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

bool WriteDecision(const char *word) {
    const int fd = open(KESTRIN_LAUNCHER_DECISION, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    const bool written = write(fd, word, std::strlen(word)) == static_cast<ssize_t>(std::strlen(word));
    return close(fd) == 0 && written && chmod(KESTRIN_LAUNCHER_DECISION, 0644) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    BenchOptions options;
    options.runs = 41;
    if (!ParseBenchOptions(argc, argv, options)) return 2;
    if (geteuid() != 0) {
        std::fprintf(stderr, "%s: run as root (it runs kestrinctl as uid 65534 and sudo as root)\n", argv[0]);
        return 2;
    }
    const char *sudo = access("/usr/bin/sudo", X_OK) == 0 ? "/usr/bin/sudo" : nullptr;
    if (sudo == nullptr) {
        std::fprintf(stderr, "%s: sudo is not installed (apt-get install sudo)\n", argv[0]);
        return 2;
    }
    // The first request of uid 65534 places its copy and has the sandbox launcher make it trusted.
    if (chown(KESTRIN_TEST_LAUNCHER, 0, 0) != 0 || chmod(KESTRIN_TEST_LAUNCHER, 04755) != 0 ||
        !WriteDecision("grant\n")) {
        std::perror("preparing the sandbox launcher");
        return 1;
    }
    const bool ready = RunTimed(kNobody, {KESTRINCTL, "install"}) >= 0;
    (void)chmod(KESTRIN_TEST_LAUNCHER, 0755);
    (void)unlink(KESTRIN_LAUNCHER_DECISION);
    if (!ready) {
        std::fprintf(stderr, "%s: uid 65534's copy of the helper could not be made trusted\n", argv[0]);
        return 1;
    }

    // Each schedule names a second of its own, a day ahead, and is cancelled (untimed) afterwards, so
    // that the store stays as small as a person's.
    const long long base = static_cast<long long>(time(nullptr)) + 86400;
    int round = 0;
    std::vector<double> starts, installs;
    auto ours = [&]() -> double {
        const std::string t = std::to_string(base + round++);
        const double start = RunTimed(kNobody, {KESTRINCTL, "--version"});
        const double install = RunTimed(kNobody, {KESTRINCTL, "install"});
        const double schedule = RunTimed(kNobody, {KESTRINCTL, "-m", "no", "-t", t.c_str()});
        if (start < 0 || install < 0 || schedule < 0) return -1;
        if (RunTimed(kNobody, {KESTRINCTL, "-m", "disable"}) < 0) return -1;
        starts.push_back(start);
        installs.push_back(install);
        return schedule;
    };
    auto theirs = [&]() -> double { return RunTimed(0, {sudo, "-n", "/bin/true"}); };

    InterleavedFigures figures;
    if (!CompareInInterleavedRounds(3, options.runs, ours, theirs, figures)) {
        std::fprintf(stderr, "%s: a run failed\n", argv[0]);
        return 1;
    }
    const double start = Median(starts), install = Median(installs);
    const double speedup = figures.ratio > 0 ? 1 / figures.ratio : 0;
    std::printf("kestrinctl schedule (uid 65534, trusted copy): %8.2f ms   median of %d rounds\n",
                figures.ours / 1000, figures.rounds);
    std::printf("sudo -n /bin/true (root):                      %8.2f ms\n", figures.theirs / 1000);
    std::printf("ratio sudo / kestrinctl (median of rounds):    %8.2f   target >= 2.00\n", speedup);
    std::printf("where kestrinctl's time goes:\n");
    std::printf("  its own start (kestrinctl --version)          %8.2f ms\n", start / 1000);
    std::printf("  placement search and helper round trip        %8.2f ms   (install - start)\n",
                (install - start) / 1000);
    std::printf("  the change: the store's durable write, alarm  %8.2f ms   (schedule - install)\n",
                (figures.ours - install) / 1000);
    return options.check && speedup < 2.0 ? 1 : 0;
}
