/*
 * Turns a KestrinStatus into what the user gets: an exit status, a name, a reason and the finished
 * line. ClassOf and StatusName both look the status up in one constant table through Find, and
 * fall back to tests on its numeric range when no row matches. FailureLine joins the words from
 * Reason to the code from StatusName. Nothing here keeps state, so the functions can be called in
 * any order.
 */
#include "outcome.h"

#include <string.h>

#include <cstdio>

namespace kestrinctl {

namespace {

struct Named {
    KestrinStatus status;
    const char *name;
    ExitStatus exit;
};

// Each row ties a constant to its printed name and its exit class. A status without a row still
// works, but gets a name and a class from its number alone, so a new status that needs its own
// class needs a row here.
constexpr Named kNamed[] = {
    {kKestrinStatusOK, "kKestrinStatusOK", kExitSuccess},
    {kKestrinStatusBadParameter, "kKestrinStatusBadParameter", kExitUsage},
    {kKestrinStatusNoMemory, "kKestrinStatusNoMemory", kExitToolFailure},
    {kKestrinStatusToolNotFound, "kKestrinStatusToolNotFound", kExitToolFailure},
    {kKestrinStatusUnsafeFolder, "kKestrinStatusUnsafeFolder", kExitToolFailure},
    {kKestrinStatusAuthorizationDenied, "kKestrinStatusAuthorizationDenied", kExitAuthorization},
    {kKestrinStatusAuthorizationCanceled, "kKestrinStatusAuthorizationCanceled", kExitAuthorization},
    {kKestrinStatusToolDenied, "kKestrinStatusToolDenied", kExitAuthorization},
    {kKestrinStatusToolCanceled, "kKestrinStatusToolCanceled", kExitAuthorization},
    {kKestrinStatusToolFailed, "kKestrinStatusToolFailed", kExitToolFailure},
    {kKestrinStatusBadArgument, "kKestrinStatusBadArgument", kExitRefused},
    {kKestrinStatusUnsupportedType, "kKestrinStatusUnsupportedType", kExitRefused},
    {kKestrinStatusTooManyWakes, "kKestrinStatusTooManyWakes", kExitRefused},
    {kKestrinStatusWakeNotFound, "kKestrinStatusWakeNotFound", kExitRefused},
    {kKestrinStatusBusy, "kKestrinStatusBusy", kExitRefused},
    {kKestrinStatusStoreNotPermitted, "kKestrinStatusStoreNotPermitted", kExitRefused},
    {kKestrinStatusStoreError, "kKestrinStatusStoreError", kExitRefused},
    {kKestrinStatusNotPrivileged, "kKestrinStatusNotPrivileged", kExitToolFailure},
};

// The pointer leads into the static table, so it stays valid and nobody frees it. Null means that
// no row matches, and both callers then go on to their fallbacks.
const Named *Find(KestrinStatus status) {
    for (const Named &named : kNamed) {
        if (named.status == status) return &named;
    }
    return nullptr;
}

// Authorization Services' codes lie from -60001 to -60033.
bool IsAuthorizationStatus(KestrinStatus status) { return status <= -60001 && status >= -60033; }

}  // namespace

ExitStatus ClassOf(KestrinStatus status) {
    // The table comes first, so a listed status keeps its row's class even if its number lies in
    // the authorization range.
    if (const Named *named = Find(status)) return named->exit;
    if (IsAuthorizationStatus(status)) return kExitAuthorization;
    return kExitToolFailure;
}

std::string StatusName(KestrinStatus status) {
    char number[16];
    std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(status));
    // Clearing the low byte accepts 0xE0000200 to 0xE00002FF: 0xE00002D5 becomes 0xE0000200 and
    // matches. These codes are shown in hexadecimal, since as signed integers they would print as
    // large negative numbers.
    const bool ioReturn = (static_cast<unsigned>(status) & 0xFFFFFF00u) == 0xE0000200u;
    if (const Named *named = Find(status)) {
        return ioReturn ? std::string(named->name) + ", " + number : named->name;
    }
    if (status > 0 && status < 4096) {
        // strerrorname_np, a GNU extension, returns null for a number that is no errno, and such a
        // status goes on to the numeric form below.
        if (const char *name = strerrorname_np(status); name != nullptr) return name;
    }
    return ioReturn ? std::string("status ") + number : "status " + std::to_string(status);
}

std::string Reason(KestrinStatus status, bool timeHasPassed) {
    // The flag changes the text for this one status; with any other it has no effect.
    if (status == kKestrinStatusBadArgument && timeHasPassed) return "that time has already passed";
    if (status == kKestrinStatusToolFailed)
        return "the Kestrin helper could not run, failed or was ended by a signal";
    return KestrinStatusDescription(status);
}

std::string FailureLine(const std::string &what, KestrinStatus status, bool timeHasPassed) {
    return "kestrinctl: " + what + ": " + Reason(status, timeHasPassed) + " (" + StatusName(status) + ")";
}

}  // namespace kestrinctl
