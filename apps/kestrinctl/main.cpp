// kestrinctl: schedule, cancel and list this machine's wake-ups from a terminal. Each command is a call
// of the application interface (kestrin/kestrin.h); kestrinctl itself holds no privilege. It also
// accepts rtcwake's spelling of the same jobs (-m no with -t, -s or --date; -m show; -m disable), so
// that a script moves over by changing the command's name and dropping sudo.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "outcome.h"
#include "time_text.h"

#ifndef KESTRINCTL_VERSION
#error "KESTRINCTL_VERSION must be defined by the build"
#endif

namespace {

using kestrinctl::kExitUsage;

int UsageError(const std::string &message) {
    std::fprintf(stderr, "kestrinctl: %s\n", message.c_str());
    return kExitUsage;
}

// The time that --at or --in names; nullopt after printing the usage error.
std::optional<time_t> TimeFrom(const std::string &at, const std::string &in, int &exitStatus) {
    // A non-empty at decides both the parser here and the meaning of the number below: ParseTime
    // gives seconds since the epoch, ParseDuration a count to add to the present. With in as "90s"
    // the result is 90 seconds from now.
    const kestrinctl::Parsed parsed = !at.empty() ? kestrinctl::ParseTime(at) : kestrinctl::ParseDuration(in);
    if (!parsed.value) {
        exitStatus = UsageError(parsed.error);
        return std::nullopt;
    }
    return static_cast<time_t>(!at.empty() ? *parsed.value : time(nullptr) + *parsed.value);
}

// Runs a parse, turning CLI11's outcome into kestrinctl's exit statuses: 0 after --help or --version,
// kExitUsage for any error.
template <class Parse>
std::optional<int> Parsing(CLI::App &app, Parse parse) {
    // Subcommand callbacks run inside parse, so the RequiredError they throw is caught here like
    // any other parse error. An empty result means that the parse succeeded and the caller should
    // go on.
    try {
        parse();
    } catch (const CLI::ParseError &error) {
        // exit prints the help, version or error text itself and returns CLI11's own code, of
        // which only the zero is kept.
        const int code = app.exit(error);
        return code == 0 ? 0 : kExitUsage;
    }
    return std::nullopt;
}

// rtcwake's command line: -m no with -t TIME_T, -s SECONDS or --date DATE; -m show; -m disable.
int RunRtcwake(int argc, char **argv) {
    CLI::App app{"rtcwake's spelling of kestrinctl's jobs: schedule (-m no), show and disable wake-ups",
                 "kestrinctl"};
    // Stays in place when -m is not given, so such a command line ends in the unsupported-mode
    // error below and schedules nothing.
    std::string mode = "standby";
    long long timeT = -1, seconds = -1;
    std::string date, device;
    bool dryRun = false;
    app.add_option("-m,--mode", mode, "no, show or disable");
    auto *timeOption = app.add_option("-t,--time", timeT, "wake at this time, in seconds since the epoch");
    auto *secondsOption = app.add_option("-s,--seconds", seconds, "wake this many seconds from now");
    auto *dateOption = app.add_option("--date", date, "wake at this ISO 8601 time, or +DURATION from now");
    // Two exclusions here and one on the next line cover all three pairs, so at most one time
    // option gets through.
    timeOption->excludes(secondsOption)->excludes(dateOption);
    secondsOption->excludes(dateOption);
    // This and the flags marked as ignored are declared only so that existing command lines still
    // parse; their values are not used.
    app.add_option("-d,--device", device, "ignored: Kestrin keeps the system's RTC alarm");
    app.add_flag("-u,--utc,-l,--local,-a,--auto")->description("ignored: the alarm follows the RTC's own clock");
    app.add_flag("-v,--verbose")->description("ignored");
    app.add_flag("-n,--dry-run", dryRun, "say what would be done, and do nothing");
    if (auto done = Parsing(app, [&] { app.parse(argc, argv); })) return *done;

    // Answered before dryRun is looked at, since showing the alarm changes nothing.
    if (mode == "show") return kestrinctl::ShowAlarm();
    if (mode == "disable") {
        kestrinctl::CancelFilter filter;
        // Limits the cancelling to the identifier that -m no schedules under; wake-ups made with
        // another --id stay.
        filter.identifiers.push_back(kestrinctl::kDefaultIdentifier);
        if (dryRun) {
            std::printf("Would cancel your wake-ups scheduled with kestrinctl.\n");
            return 0;
        }
        return kestrinctl::Cancel(filter);
    }
    if (mode != "no") {
        return UsageError(
            "rtcwake's mode '" + mode +
            "' is not supported: kestrinctl schedules wake-ups (-m no) and leaves suspending to "
            "systemctl suspend");
    }
    time_t when;
    // The choice goes by which option was given, not by its value, so -t 0 counts as a time and
    // the -1 defaults are never used as one.
    if (*timeOption) {
        when = static_cast<time_t>(timeT);
    } else if (*secondsOption) {
        when = time(nullptr) + static_cast<time_t>(seconds);
    } else if (*dateOption) {
        // A leading "+" marks a duration: "+10m" is parsed as "10m" and added to the present
        // below, while anything else must be a full time.
        const kestrinctl::Parsed parsed =
            date[0] == '+' ? kestrinctl::ParseDuration(date.substr(1)) : kestrinctl::ParseTime(date);
        if (!parsed.value) return UsageError(parsed.error);
        when = static_cast<time_t>(date[0] == '+' ? time(nullptr) + *parsed.value : *parsed.value);
    } else {
        return UsageError("-m no needs a time: -t TIME_T, -s SECONDS or --date DATE");
    }
    // Comes after the time is worked out, so a dry run still reports a missing or malformed time.
    if (dryRun) {
        std::printf("Would schedule a wake at %s.\n", kestrinctl::FormatLocalTime(when).c_str());
        return 0;
    }
    return kestrinctl::Schedule(when, "wake", kestrinctl::kDefaultIdentifier);
}

// Decides by the first argument alone. "-m no -s 60" is rtcwake's spelling, while "list --json"
// starts with a subcommand and is not. The three options in the loop start with a dash but belong
// to kestrinctl itself, and no arguments at all leaves the main parser to complain.
bool IsRtcwakeCommandLine(int argc, char **argv) {
    if (argc < 2 || argv[1][0] != '-') return false;
    for (const char *own : {"-h", "--help", "--version"}) {
        if (std::strcmp(argv[1], own) == 0) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    // Must come before the parser below, which insists on a subcommand and would reject rtcwake's
    // options.
    if (IsRtcwakeCommandLine(argc, argv)) return RunRtcwake(argc, argv);

    CLI::App app{"Schedule, cancel and list this machine's wake-ups (RTC alarms), as an ordinary user.",
                 "kestrinctl"};
    app.set_version_flag("--version", "kestrinctl " KESTRINCTL_VERSION);
    app.require_subcommand(1);
    app.footer(
        "Times are ISO 8601, local unless they carry a zone: 2026-12-24T07:30, 2026-12-24 07:30+01:00.\n"
        "Durations: 90s, 10m, 1h30m, 2d. See kestrinctl(1).");

    // Shared by schedule and cancel, so both accept the same types.
    const std::vector<std::string> types = {"wake", "poweron", "wakepoweron"};

    std::string scheduleAt, scheduleIn, scheduleType = "wake", scheduleId = kestrinctl::kDefaultIdentifier;
    CLI::App *schedule = app.add_subcommand("schedule", "Schedule a wake-up at a time or after a duration");
    auto *atOption = schedule->add_option("--at", scheduleAt, "when, as an ISO 8601 time");
    auto *inOption = schedule->add_option("--in", scheduleIn, "when, as a duration from now");
    atOption->excludes(inOption);
    schedule->add_option("--type", scheduleType, "what the RTC alarm does")
        ->check(CLI::IsMember(types))
        ->capture_default_str();
    schedule->add_option("--id", scheduleId, "the identifier the wake-up is scheduled under")
        ->capture_default_str();
    // excludes rules out giving both options; this rules out giving neither. Together they leave
    // exactly one for TimeFrom.
    schedule->callback([&] {
        if (!*atOption && !*inOption) throw CLI::RequiredError("--at or --in");
    });

    std::string cancelAt, cancelIn, cancelType;
    std::vector<std::string> cancelIds;
    CLI::App *cancel = app.add_subcommand("cancel", "Cancel your own wake-ups at a time or of identifiers");
    auto *cancelAtOption = cancel->add_option("--at", cancelAt, "those at this ISO 8601 time");
    auto *cancelInOption = cancel->add_option("--in", cancelIn, "those this duration from now");
    cancelAtOption->excludes(cancelInOption);
    auto *cancelIdOption = cancel->add_option("--id", cancelIds, "those of these identifiers");
    auto *cancelTypeOption =
        cancel->add_option("--type", cancelType, "only those of this type")->check(CLI::IsMember(types));
    // --type alone is refused: it only narrows a choice made by time or identifier, and by itself
    // would cancel all of the caller's wake-ups of that type.
    cancel->callback([&] {
        if (!*cancelAtOption && !*cancelInOption && !*cancelIdOption)
            throw CLI::RequiredError("--at, --in or --id");
    });

    bool json = false;
    CLI::App *list = app.add_subcommand("list", "List every scheduled wake-up, soonest first");
    list->add_flag("--json", json, "as JSON");

    CLI::App *install = app.add_subcommand(
        "install", "Make Kestrin's helper ready for you (an administrator is asked once, if needed)");

    // Parsing fills the variables bound above, so all options must be declared by now and none of
    // the variables read earlier.
    if (auto done = Parsing(app, [&] { app.parse(argc, argv); })) return *done;

    int exitStatus = 0;
    if (*schedule) {
        const std::optional<time_t> when = TimeFrom(scheduleAt, scheduleIn, exitStatus);
        if (!when) return exitStatus;
        return kestrinctl::Schedule(*when, scheduleType, scheduleId);
    }
    if (*cancel) {
        kestrinctl::CancelFilter filter;
        // Without this test, a cancel by --id alone would send two empty strings to TimeFrom. When
        // both a time and identifiers are given, a wake-up must match both.
        if (*cancelAtOption || *cancelInOption) {
            filter.when = TimeFrom(cancelAt, cancelIn, exitStatus);
            if (!filter.when) return exitStatus;
        }
        filter.identifiers = cancelIds;
        // Set only when the option was given; an unset type lets wake-ups of every type through.
        if (*cancelTypeOption) filter.type = cancelType;
        return kestrinctl::Cancel(filter);
    }
    if (*list) return kestrinctl::List(json);
    if (*install) return kestrinctl::Install();
    // require_subcommand(1) already makes the parse fail when no subcommand is named, so this only
    // completes the function.
    return kExitUsage;
}
