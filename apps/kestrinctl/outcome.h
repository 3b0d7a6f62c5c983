// What a person sees when a command fails: one line that says what failed and why, naming the code,
// and an exit status per class of failure.
#pragma once

#include <kestrin/kestrin.h>

#include <string>

namespace kestrinctl {

// Exit statuses, one per class of failure (documented in kestrinctl(1)).
enum ExitStatus : int {
    kExitSuccess = 0,
    kExitRefused = 1,        // the service refused the request (a past time, the limit, the store busy, ...)
    kExitUsage = 2,          // the command line is wrong
    kExitAuthorization = 3,  // consent was refused or dismissed, or the helper was denied
    kExitToolFailure = 4,    // the helper could not run, failed or was ended by a signal
};

// The class of a status that a call of the application interface returned.
ExitStatus ClassOf(KestrinStatus status);

// The status's constant name from kestrin/kestrin.h, the errno name, or its number: "kKestrinStatusBusy,
// 0xE00002D5", "ENOENT", "status 5399".
std::string StatusName(KestrinStatus status);

// Why, in words: the interface's description, made more precise where kestrinctl knows more (a time
// that has passed).
std::string Reason(KestrinStatus status, bool timeHasPassed);

// "kestrinctl: <what>: <reason> (<name>)".
std::string FailureLine(const std::string &what, KestrinStatus status, bool timeHasPassed = false);

}  // namespace kestrinctl
