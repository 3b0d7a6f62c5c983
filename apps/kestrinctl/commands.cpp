/*
 * Carries out kestrinctl's commands through the Kestrin interface and prints what came of them. A
 * command makes its request, hands a bad status to Fail, which prints the line and picks the exit
 * status, and otherwise prints its result and returns kExitSuccess. Cancel and List first read the
 * scheduled wake-ups into a WakeList, which frees them on whichever path the command returns. List
 * also reads the RTC alarm, but a failure there becomes part of its output instead of ending it.
 */
#include "commands.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <kestrin/kestrin.h>

#include "alarm_text.h"
#include "outcome.h"
#include "time_text.h"

namespace kestrinctl {

namespace {

// The list of wake-ups, freed with KestrinFreeWakes.
struct WakeList {
    // Null with a count of 0 until KestrinListWakes fills both through their addresses, so an
    // unfilled list iterates as empty.
    KestrinWake *wakes = nullptr;
    size_t count = 0;
    WakeList() = default;
    // A copy would hold the same pointer, and the two destructors would free it twice.
    WakeList(const WakeList &) = delete;
    WakeList &operator=(const WakeList &) = delete;
    ~WakeList() { KestrinFreeWakes(wakes); }
    // begin and end let a range-for walk the array; the entries are borrowed and end with the
    // list.
    const KestrinWake *begin() const { return wakes; }
    const KestrinWake *end() const { return wakes + count; }
};

int Fail(const std::string &what, KestrinStatus status, bool timeHasPassed = false) {
    std::fprintf(stderr, "%s\n", FailureLine(what, status, timeHasPassed).c_str());
    return ClassOf(status);
}

// Falls back to the number, such as "1234", when the uid has no entry or the lookup fails, also
// for an entry that does not fit the buffer. The name is returned as a std::string because pw_name
// points into that local buffer.
std::string UserName(uint32_t uid) {
    struct passwd entry {};
    struct passwd *found = nullptr;
    char buffer[1024];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        return found->pw_name;
    return std::to_string(uid);
}

std::string Describe(const char *type, time_t when) {
    return std::string(type) + " at " + FormatLocalTime(when);
}

std::string JsonString(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

int Schedule(time_t when, const std::string &type, const std::string &identifier) {
    // The distance shown is the one asked for, however long the request (or a consent) took.
    const time_t asked = time(nullptr);
    const KestrinStatus status = KestrinScheduleWake(when, identifier.c_str(), type.c_str());
    const std::string what = Describe(type.c_str(), when);
    // The clock is read again here: a time that was still ahead when the request began may have
    // passed by the time it failed, and the message can then take that into account.
    if (status != kKestrinStatusOK) return Fail("cannot schedule the " + what, status, when <= time(nullptr));
    std::printf("Scheduled %s (%s), as %s.\n", what.c_str(), FormatDistance(when, asked).c_str(),
                identifier.c_str());
    return kExitSuccess;
}

// A wake-up must pass every filter that is given, while within identifiers one match is enough.
// Matches are cancelled one by one and the first failure ends the run; those already cancelled
// stay cancelled.
int Cancel(const CancelFilter &filter) {
    WakeList list;
    if (KestrinStatus status = KestrinListWakes(&list.wakes, &list.count); status != kKestrinStatusOK) {
        return Fail("cannot read the scheduled wake-ups", status);
    }
    const uint32_t self = getuid();
    int cancelled = 0;
    std::string last;
    for (const KestrinWake &wake : list) {
        // The list holds other users' wake-ups too; these are passed over without a word, so
        // naming only theirs ends as not found.
        if (wake.owner != self) continue;
        if (filter.when && wake.when != *filter.when) continue;
        if (filter.type && *filter.type != wake.type) continue;
        // No identifiers means no restriction, not that nothing matches.
        if (!filter.identifiers.empty()) {
            bool named = false;
            for (const std::string &identifier : filter.identifiers)
                named = named || identifier == wake.identifier;
            if (!named) continue;
        }
        const std::string what = Describe(wake.type, wake.when);
        if (KestrinStatus status = KestrinCancelWake(wake.when, wake.identifier, wake.type);
            status != kKestrinStatusOK) {
            // Tells what was already done before reporting the failure: if the third of three
            // fails, this prints "Cancelled 2 wake-ups before the failure."
            if (cancelled > 0)
                std::printf("Cancelled %d wake-up%s before the failure.\n", cancelled,
                            cancelled == 1 ? "" : "s");
            return Fail("cannot cancel the " + what + " (" + wake.identifier + ")", status);
        }
        ++cancelled;
        last = what + " (" + wake.identifier + ")";
    }
    // Matching nothing is a failure, so a script can tell it from a real cancellation.
    if (cancelled == 0) {
        std::string what = "cannot cancel";
        if (filter.when) what += " at " + FormatLocalTime(*filter.when);
        return Fail(what, kKestrinStatusWakeNotFound);
    }
    if (cancelled == 1) {
        std::printf("Cancelled the %s.\n", last.c_str());
    } else {
        std::printf("Cancelled %d wake-ups.\n", cancelled);
    }
    return kExitSuccess;
}

int List(bool json) {
    WakeList list;
    if (KestrinStatus status = KestrinListWakes(&list.wakes, &list.count); status != kKestrinStatusOK) {
        return Fail("cannot read the scheduled wake-ups", status);
    }
    // Read once, so that all distances in one listing are measured from the same moment.
    const time_t now = time(nullptr);
    int32_t alarmState = kKestrinWakeAlarmNone;
    time_t alarmWhen = 0;
    const KestrinStatus alarmStatus = KestrinGetWakeAlarm(&alarmState, &alarmWhen);
    // Taking wakes[0] as the first wake-up relies on the list being ordered soonest first. An
    // unreadable alarm is passed on as a status, and ViewAlarm turns it into the state "unknown".
    const AlarmView alarm =
        ViewAlarm(alarmStatus, alarmState, alarmWhen,
                  list.count > 0 ? std::optional<time_t>(list.wakes[0].when) : std::nullopt);
    if (json) {
        std::printf("{\"wakes\": [");
        // Empty before the first entry and a comma after it, so no comma trails the last one.
        const char *separator = "";
        for (const KestrinWake &wake : list) {
            std::printf(
                "%s\n  {\"time\": %s, \"epoch\": %lld, \"seconds_ahead\": %lld, \"type\": %s, "
                "\"identifier\": %s, \"owner\": %u, \"user\": %s}",
                separator, JsonString(FormatIsoTime(wake.when)).c_str(), static_cast<long long>(wake.when),
                static_cast<long long>(wake.when - now), JsonString(wake.type).c_str(),
                JsonString(wake.identifier).c_str(), wake.owner, JsonString(UserName(wake.owner)).c_str());
            separator = ",";
        }
        // The line break belongs to the entries: an empty list closes as "[]" on one line.
        std::printf("%s],\n \"rtc_alarm\": {\"state\": %s, ", list.count == 0 ? "" : "\n",
                    JsonString(alarm.state).c_str());
        // Both keys are printed in either case, with null when there is no armed time to give, so
        // a reader of the JSON finds the same keys each time.
        if (alarmStatus == kKestrinStatusOK && alarmState == kKestrinWakeAlarmArmed) {
            std::printf("\"time\": %s, \"epoch\": %lld, ", JsonString(FormatIsoTime(alarmWhen)).c_str(),
                        static_cast<long long>(alarmWhen));
        } else {
            std::printf("\"time\": null, \"epoch\": null, ");
        }
        std::printf("\"armed_for_first\": %s, \"reason\": %s, \"description\": %s}}\n",
                    alarm.armedForFirst ? "true" : "false",
                    alarm.reason != nullptr ? JsonString(alarm.reason).c_str() : "null",
                    JsonString(alarm.sentence).c_str());
        return kExitSuccess;
    }
    if (list.count == 0) {
        std::printf("No wake-ups are scheduled.\n");
    } else {
        // The heading and the rows share their column widths, so a change to one format string
        // must be made in the other. The unnamed second column is the distance from now.
        std::printf("%-25s  %-12s  %-11s  %-12s  %s\n", "WHEN", "", "TYPE", "OWNER", "IDENTIFIER");
        for (const KestrinWake &wake : list) {
            std::printf("%-25s  %-12s  %-11s  %-12s  %s\n", FormatLocalTime(wake.when).c_str(),
                        FormatDistance(wake.when, now).c_str(), wake.type, UserName(wake.owner).c_str(),
                        wake.identifier);
        }
    }
    std::printf("RTC alarm: %s.\n", alarm.sentence.c_str());
    return kExitSuccess;
}

int Install() {
    if (KestrinStatus status = KestrinInstall(); status != kKestrinStatusOK) {
        return Fail("cannot make Kestrin's helper ready", status);
    }
    std::printf("Kestrin's helper is ready: scheduling needs no password.\n");
    return kExitSuccess;
}

int ShowAlarm() {
    int32_t state = kKestrinWakeAlarmNone;
    time_t when = 0;
    if (KestrinStatus status = KestrinGetWakeAlarm(&state, &when); status != kKestrinStatusOK) {
        return Fail("cannot read the RTC alarm", status);
    }
    // A machine without an RTC alarm also prints "alarm: off" and succeeds; only a failed read is
    // an error.
    if (state != kKestrinWakeAlarmArmed) {
        std::printf("alarm: off\n");
        return kExitSuccess;
    }
    struct tm tm {};
    // Starts empty so that a time localtime_r cannot convert still prints a valid string.
    // Otherwise it reads like "Thu Dec 24 07:30:00 2026", with a one-digit day padded by a space.
    char text[64] = "";
    if (localtime_r(&when, &tm) != nullptr) (void)strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &tm);
    std::printf("alarm: on  %s\n", text);
    return kExitSuccess;
}

}  // namespace kestrinctl
