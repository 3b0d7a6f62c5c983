// kestrin-test-launcher: the sandbox builds' privileged launcher. It plays pkexec's part without
// asking anyone: started as `kestrin-test-launcher <trampoline> <arguments...>`, set-user-ID root in the
// build tree, it grants, refuses or dismisses as the decision file of the build tree says
// (docs/privileged-launch.md).
//
// Invariants:
// - The decision comes from one file at a path fixed at build time, owned by root and writable by root
//   only; a missing file refuses. Neither the environment nor the arguments can change it.
// - It grants only for the build tree's sandbox trampolines (sandbox_trampolines.h, generated), as the
//   polkit action does for the installed one, and execs it as full root with an empty environment,
//   standard input and output untouched.
// - Refused and dismissed end with pkexec's statuses, 127 and 126; anything that goes wrong in the
//   launcher itself ends with 1, which reads as neither.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../common/exact_io.h"
#include "../common/unique_fd.h"
#include "privileged_launch.h"
#include "sandbox_trampolines.h"

#ifndef KESTRIN_LAUNCHER_DECISION_PATH
#error "KESTRIN_LAUNCHER_DECISION_PATH must name the sandbox launcher's decision file"
#endif

namespace {

constexpr int kLauncherFailed = 1;
enum class Decision { kGrant, kRefuse, kDismiss, kUnreadable };

// "grant", "refuse" or "dismiss", with or without one final newline.
Decision DecisionFromText(const char *text, size_t length) {
    if (length > 0 && text[length - 1] == '\n') --length;
    struct Word {
        const char *text;
        Decision decision;
    };
    constexpr Word kWords[] = {
        {"grant", Decision::kGrant}, {"refuse", Decision::kRefuse}, {"dismiss", Decision::kDismiss}};
    for (const Word &word : kWords) {
        if (length == strlen(word.text) && memcmp(text, word.text, length) == 0) return word.decision;
    }
    return Decision::kUnreadable;
}

Decision ReadDecision() {
    kestrin::UniqueFd file(open(KESTRIN_LAUNCHER_DECISION_PATH, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) return errno == ENOENT ? Decision::kRefuse : Decision::kUnreadable;
    // A decision that someone besides root could have written would make this launcher anyone's root.
    struct stat status;
    if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != 0 ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Decision::kUnreadable;
    }
    char text[16];
    const kestrin::Transfer got = kestrin::ReadExactly(file.get(), text, sizeof text);
    if (got.error != 0) return Decision::kUnreadable;
    return DecisionFromText(text, got.moved);
}

bool NamesSandboxTrampoline(int argc, char **argv) {
    if (argc < 2) return false;
    for (const char *trampoline : kSandboxTrampolines) {
        if (strcmp(argv[1], trampoline) == 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    if (!auth::TakeFullRootIdentity()) return kLauncherFailed;
    switch (ReadDecision()) {
        case Decision::kRefuse:
            return auth::kLauncherRefusedStatus;
        case Decision::kDismiss:
            return auth::kLauncherDismissedStatus;
        case Decision::kUnreadable:
            return kLauncherFailed;
        case Decision::kGrant:
            break;
    }
    if (!NamesSandboxTrampoline(argc, argv)) return auth::kLauncherRefusedStatus;
    execve(argv[1], argv + 1, auth::kEmptyEnvironment);
    return kLauncherFailed;
}
