// kestrinctl schedule as an ordinary user (uid 65534) with a trusted copy of the helper in place, the
// whole process, against `sudo -n /bin/true`: the least a user would pay to do the same job through
// sudo. Both sides take turns round by round; medians are reported, and the ratio sudo / kestrinctl
// (target: at least 2). The store's durable write (write, fsync, rename, fsync) is kept.
//
// sudo runs as root: a drop-in that let uid 65534 run it without a password would have to go into
// /etc/sudoers.d, and the benchmark touches no system path. Root's sudo asks nobody either, and pays
// the same start, policy and PAM session.
//
// Where kestrinctl's time goes, measured in the same rounds:
// - its own start: kestrinctl --version, the whole process;
// - the placement search: finding uid 65534's trusted copy (the call the interface makes first), timed
//   inside a process of that user;
// - the helper: kestrinctl install (a request that changes nothing) less the two above;
// - the change: schedule less install, and in it the store's durable write, timed on its own as the
//   store writes it (a one-event document replaced in a root-owned folder beside the sandbox store).
//
// Runs as root over the build tree's sandbox: the sandbox launcher is made set-user-ID for the first
// request, whose consent makes uid 65534's copy trusted, and is given back its plain mode at once.
//
// --stored N (at most 1000): N events of root's stay in the store through the rounds, so that every
// change reads and writes them all; the store is put back as it was afterwards.
#include <CoreFoundation/CoreFoundation.h>
#include <fcntl.h>
#include <grp.h>
#include <kestrin/kestrin.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../common/bench_support.h"
#include "client/tool_copy.h"
#include "platform/common/cf_owner.h"
#include "store_file.h"

namespace {

constexpr uid_t kNobody = 65534;

double Microseconds(const timeval &time) {
    return static_cast<double>(time.tv_sec) * 1e6 + static_cast<double>(time.tv_usec);
}

bool BecomeUser(uid_t user) { return setgroups(0, nullptr) == 0 && setgid(user) == 0 && setuid(user) == 0; }

// Runs `argv` as `user` (root when 0) with standard output and error discarded; the wall time in
// microseconds, or -1 when it did not exit with 0. `cpu`, when given, receives the processor time
// (user and system) of the process and of every process it waited for: on a loaded machine the
// wall time mostly counts the waits for a processor, this what the work itself costs.
double RunTimed(uid_t user, const std::vector<const char *> &argv, double *cpu = nullptr) {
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
        if (user != 0 && !BecomeUser(user)) _exit(126);
        char path[] = "PATH=/usr/bin:/bin";
        char *environment[] = {path, nullptr};
        execve(args[0], args.data(), environment);
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (child < 0 || wait4(child, &status, 0, &usage) != child) return -1;
    const double elapsed = NowMicroseconds() - start;
    if (cpu != nullptr) *cpu = Microseconds(usage.ru_utime) + Microseconds(usage.ru_stime);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

// The placement search as uid 65534 does it: the microseconds it takes, in a child of that user, or -1.
double TimeSearch() {
    int channel[2];
    if (pipe(channel) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        double elapsed = -1;
        if (BecomeUser(kNobody)) {
            CFURLRef tool = nullptr;
            const double start = NowMicroseconds();
            const OSStatus status = kestrin::api::CopyTrustedTool(&tool);
            elapsed = NowMicroseconds() - start;
            if (status != 0) elapsed = -1;
            if (tool != nullptr) CFRelease(tool);
        }
        _exit(write(channel[1], &elapsed, sizeof elapsed) == sizeof elapsed ? 0 : 1);
    }
    close(channel[1]);
    double elapsed = -1;
    if (child < 0 || read(channel[0], &elapsed, sizeof elapsed) != sizeof elapsed) elapsed = -1;
    close(channel[0]);
    int status = 0;
    if (child > 0) (void)waitpid(child, &status, 0);
    return elapsed;
}

// A root-owned folder beside the sandbox store, holding a one-event document that each call replaces
// the way the store is replaced: the durable write alone.
class DurableWrite {
  public:
    DurableWrite() {
        std::string store = KESTRIN_SANDBOX_EVENT_STORE;
        path_ = store.substr(0, store.rfind('/')) + "-bench/power-events.plist";
        const char *event =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST "
            "1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n"
            "<array>\n\t<dict>\n\t\t<key>eventtype</key>\n\t\t<string>wake</string>\n\t\t<key>owner</key>\n"
            "\t\t<integer>65534</integer>\n\t\t<key>scheduledby</key>\n\t\t<string>org.kestrin.kestrinctl</"
            "string>\n"
            "\t\t<key>time</key>\n\t\t<date>2026-12-18T12:00:00Z</date>\n\t</dict>\n</array>\n</plist>\n";
        document_.reset(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(event),
                                     static_cast<CFIndex>(std::strlen(event))));
        ready_ = document_ && kestrin::iokit::OpenStoreFolder(path_.c_str(), true, folder_) == 0;
    }
    ~DurableWrite() {
        if (!ready_) return;
        (void)unlinkat(folder_.fd.get(), folder_.fileName, 0);
        (void)rmdir(path_.substr(0, path_.rfind('/')).c_str());
    }
    DurableWrite(const DurableWrite &) = delete;
    DurableWrite &operator=(const DurableWrite &) = delete;

    double time() {
        if (!ready_) return -1;
        const double start = NowMicroseconds();
        const IOReturn status = kestrin::iokit::ReplaceStoreFile(folder_, document_.get());
        const double elapsed = NowMicroseconds() - start;
        return status == 0 ? elapsed : -1;
    }

  private:
    std::string path_;
    kestrin::iokit::StoreFolder folder_;
    kestrin::CFOwner<CFDataRef> document_;
    bool ready_ = false;
};

// uid 65534's home in the sandbox, which holds its copy of the helper: set-user-ID once trusted, so it
// does not outlive the run.
class SandboxHome {
  public:
    SandboxHome() { Clear(); }
    ~SandboxHome() { Clear(); }
    SandboxHome(const SandboxHome &) = delete;
    SandboxHome &operator=(const SandboxHome &) = delete;

  private:
    static void Clear() {
        std::error_code ignored;
        std::filesystem::remove_all(KESTRIN_SANDBOX_ROOT "/home/65534", ignored);
    }
};

// N events of root's, a minute apart two days ahead, scheduled through the interface; the store file as
// it was comes back when this ends.
class StoredEvents {
  public:
    explicit StoredEvents(int count) {
        std::ifstream before(kStore, std::ios::binary);
        existed_ = before.is_open();
        if (existed_) {
            std::ostringstream bytes;
            bytes << before.rdbuf();
            saved_ = bytes.str();
        }
        const time_t base = time(nullptr) + 2 * 86400;
        for (int i = 0; i < count; ++i) {
            if (KestrinScheduleWake(base + 60 * i, "org.kestrin.bench.stored", nullptr) != kKestrinStatusOK) {
                std::fprintf(stderr, "scheduling stored event %d failed\n", i + 1);
                ok_ = false;
                return;
            }
        }
    }
    ~StoredEvents() {
        if (!existed_) {
            (void)unlink(kStore);
            return;
        }
        const std::string temporary = std::string(kStore) + ".bench";
        std::ofstream copy(temporary, std::ios::binary | std::ios::trunc);
        copy << saved_;
        copy.close();
        // Only a whole copy replaces the store; otherwise the events stay, and the copy goes.
        if (!copy || chmod(temporary.c_str(), 0644) != 0 || rename(temporary.c_str(), kStore) != 0) {
            std::fprintf(stderr, "the sandbox store could not be put back as it was\n");
            (void)unlink(temporary.c_str());
        }
    }
    StoredEvents(const StoredEvents &) = delete;
    StoredEvents &operator=(const StoredEvents &) = delete;

    bool ok() const { return ok_; }

  private:
    static constexpr const char *kStore = KESTRIN_SANDBOX_EVENT_STORE;
    bool existed_ = false, ok_ = true;
    std::string saved_;
};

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
    // --stored is this benchmark's own; the rest are every benchmark's.
    int stored = 0;
    std::vector<char *> shared{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--stored") == 0 && i + 1 < argc) {
            stored = std::atoi(argv[++i]);
            if (stored < 0 || stored > 1000) {
                std::fprintf(stderr, "%s: --stored takes 0 to 1000 events\n", argv[0]);
                return 2;
            }
        } else {
            shared.push_back(argv[i]);
        }
    }
    if (!ParseBenchOptions(static_cast<int>(shared.size()), shared.data(), options)) return 2;
    if (geteuid() != 0) {
        std::fprintf(stderr, "%s: run as root (it runs kestrinctl as uid 65534 and sudo as root)\n", argv[0]);
        return 2;
    }
    const char *sudo = access("/usr/bin/sudo", X_OK) == 0 ? "/usr/bin/sudo" : nullptr;
    if (sudo == nullptr) {
        std::fprintf(stderr, "%s: sudo is not installed (bash scripts/deps.sh installs it)\n", argv[0]);
        return 2;
    }
    if (RunTimed(0, {sudo, "-n", "/bin/true"}) < 0) {
        std::fprintf(stderr, "%s: sudo -n /bin/true fails here\n", argv[0]);
        return 2;
    }
    // The first request of uid 65534 places its copy and has the sandbox launcher make it trusted.
    const SandboxHome home;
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
    DurableWrite durable;
    const StoredEvents storedEvents(stored);
    if (!storedEvents.ok()) return 1;

    // Each schedule names a second of its own, a day ahead, and is cancelled (untimed) afterwards, so
    // that the store stays as small as a person's.
    const long long base = static_cast<long long>(time(nullptr)) + 86400;
    int round = 0;
    std::vector<double> starts, searches, installs, writes, ourCpu, theirCpu;
    auto ours = [&]() -> double {
        const std::string t = std::to_string(base + round++);
        const double start = RunTimed(kNobody, {KESTRINCTL, "--version"});
        const double search = TimeSearch();
        const double install = RunTimed(kNobody, {KESTRINCTL, "install"});
        const double written = durable.time();
        double cpu = 0;
        const double schedule = RunTimed(kNobody, {KESTRINCTL, "-m", "no", "-t", t.c_str()}, &cpu);
        if (start < 0 || search < 0 || install < 0 || written < 0 || schedule < 0) return -1;
        if (RunTimed(kNobody, {KESTRINCTL, "-m", "disable"}) < 0) return -1;
        starts.push_back(start);
        searches.push_back(search);
        installs.push_back(install);
        writes.push_back(written);
        ourCpu.push_back(cpu);
        return schedule;
    };
    auto theirs = [&]() -> double {
        double cpu = 0;
        const double elapsed = RunTimed(0, {sudo, "-n", "/bin/true"}, &cpu);
        theirCpu.push_back(cpu);
        return elapsed;
    };

    InterleavedFigures figures;
    if (!CompareInInterleavedRounds(3, options.runs, ours, theirs, figures)) {
        std::fprintf(stderr, "%s: a run failed\n", argv[0]);
        return 1;
    }
    const double start = Median(starts), search = Median(searches), install = Median(installs);
    const double durableWrite = Median(writes);
    const double speedup = figures.ratio > 0 ? 1 / figures.ratio : 0;
    std::printf("kestrinctl schedule (uid 65534, trusted copy): %8.2f ms   median of %d rounds\n",
                figures.ours / 1000, figures.rounds);
    if (stored > 0) std::printf("  with %d events of root's stored beside it\n", stored);
    std::printf("sudo -n /bin/true (as root):                   %8.2f ms\n", figures.theirs / 1000);
    std::printf("ratio sudo / kestrinctl (median of rounds):    %8.2f   target >= 2.00\n", speedup);
    // The warm-up rounds' values are left out, as CompareInInterleavedRounds leaves them out.
    const size_t warmUp = ourCpu.size() - static_cast<size_t>(figures.rounds);
    const double ourProcessor = Median({ourCpu.begin() + static_cast<long>(warmUp), ourCpu.end()});
    const double theirProcessor = Median({theirCpu.begin() + static_cast<long>(warmUp), theirCpu.end()});
    std::printf("processor time, user + system (medians):       %8.2f ms vs %.2f ms, ratio %.2f\n",
                ourProcessor / 1000, theirProcessor / 1000,
                ourProcessor > 0 ? theirProcessor / ourProcessor : 0);
    std::printf("where kestrinctl's time goes (medians):\n");
    std::printf("  its own start (kestrinctl --version)          %8.2f ms\n", start / 1000);
    std::printf("  the placement search (in process)             %8.2f ms\n", search / 1000);
    std::printf("  the helper: start, authorization, exchange    %8.2f ms   (install - start - search)\n",
                (install - start - search) / 1000);
    std::printf("  the change                                    %8.2f ms   (schedule - install)\n",
                (figures.ours - install) / 1000);
    std::printf("    of which the store's durable write          %8.2f ms   (timed alone)\n",
                durableWrite / 1000);
    return options.check && speedup < 2.0 ? 1 : 0;
}
