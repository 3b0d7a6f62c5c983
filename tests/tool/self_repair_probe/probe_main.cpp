// tool_self_repair_probe: kestrin-tool's main and core, with a command procedure that shows what the
// privileged instance sent and how it ended, and a hold between the serving routine's lookup of its
// own path and the repair, so that a test can swap the file at that path in between.
//
// Commands:
// - "Describe": a response with "Payload" echoed, "RealUser" (the process's real user ID), "UserIds"
//   (real, effective and saved user IDs at the command's entry, "r,e,s"), "AuthorizationUser" (the user
//   the authorization names), "PtraceError" and "MemError" (the errno with which a child of the process,
//   its user IDs all the real user's, failed to PTRACE_SEIZE the process and to open its
//   /proc/<pid>/mem; 0 when it succeeded) and, for "DescriptorCount" n, n pipe read ends, the i-th
//   holding the text "descriptor i" and then its end.
// - "Exit": ends the process without a response, with _exit("Status"), or by SIGKILL when "Signal"
//   is true.
// - anything else: HandlePowerCommand.
//
// The hold: when the serving routine of a "--self-repair" process looks up its path and a file named
// "impostor" lies beside it, the probe creates "swap-ready" there and waits (up to 30 s) until the
// file at its path is another than the one it runs from.
#include <CoreFoundation/CoreFoundation.h>
#include <CoreServices/MacErrors.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <mach-o/dyld.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commands/power_command.h"
#include "protocol/kestrin_protocol.h"
#include "protocol/kestrin_status.h"
#include "tool/kestrin_tool.h"

namespace {

bool holdServingLookup = false;

void HoldUntilSwapped(const char *path) {
    char folder[PATH_MAX];
    (void)snprintf(folder, sizeof folder, "%s", path);
    char *slash = strrchr(folder, '/');
    if (slash == nullptr) return;
    *slash = '\0';
    char name[PATH_MAX + 16];
    (void)snprintf(name, sizeof name, "%s/impostor", folder);
    if (access(name, F_OK) != 0) return;
    (void)snprintf(name, sizeof name, "%s/swap-ready", folder);
    const int ready = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (ready >= 0) (void)close(ready);
    struct stat running;
    if (stat("/proc/self/exe", &running) != 0) return;
    for (int i = 0; i < 30000; ++i) {
        struct stat atPath;
        if (stat(path, &atPath) == 0 && (atPath.st_ino != running.st_ino || atPath.st_dev != running.st_dev))
            return;
        (void)usleep(1000);
    }
}

SInt32 Int32Value(CFDictionaryRef request, CFStringRef key) {
    SInt32 value = 0;
    CFTypeRef number = CFDictionaryGetValue(request, key);
    if (number != nullptr && CFGetTypeID(number) == CFNumberGetTypeID())
        (void)CFNumberGetValue(static_cast<CFNumberRef>(number), kCFNumberSInt32Type, &value);
    return value;
}

void SetInt32(CFMutableDictionaryRef dictionary, CFStringRef key, SInt32 value) {
    CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &value);
    CFDictionarySetValue(dictionary, key, number);
    CFRelease(number);
}

// A pipe's read end holding text, its write end closed; -1 when that fails.
int PipeHolding(const char *text) {
    int ends[2];
    if (pipe(ends) != 0) return -1;
    const ssize_t length = static_cast<ssize_t>(strlen(text));
    const bool written = write(ends[1], text, static_cast<size_t>(length)) == length;
    (void)close(ends[1]);
    if (written) return ends[0];
    (void)close(ends[0]);
    return -1;
}

// What the real user can do to this process: a child that takes the real user's IDs for good tries to
// seize it with ptrace and to open its memory. Yama's restriction to descendants is lifted for the
// moment, so that only the kernel's checks of credentials and dumpability answer.
void ProbeFromRealUser(int *ptraceError, int *memError) {
    *ptraceError = *memError = -1;
    int results[2];
    if (pipe(results) != 0) return;
    (void)prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);  // EINVAL without Yama
    const pid_t instance = getpid();
    const pid_t child = fork();
    if (child == 0) {
        const uid_t user = getuid();
        int errors[2] = {EPERM, EPERM};
        if (setresuid(user, user, user) == 0) {
            errors[0] = ptrace(PTRACE_SEIZE, instance, nullptr, nullptr) == 0 ? 0 : errno;
            char path[64];
            (void)snprintf(path, sizeof path, "/proc/%d/mem", static_cast<int>(instance));
            const int mem = open(path, O_RDONLY | O_CLOEXEC);
            errors[1] = mem >= 0 ? 0 : errno;
        }
        _exit(write(results[1], errors, sizeof errors) == static_cast<ssize_t>(sizeof errors) ? 0 : 1);
    }
    (void)close(results[1]);
    int errors[2];
    if (child > 0 && read(results[0], errors, sizeof errors) == static_cast<ssize_t>(sizeof errors)) {
        *ptraceError = errors[0];
        *memError = errors[1];
    }
    (void)close(results[0]);
    if (child > 0) (void)waitpid(child, nullptr, 0);
    (void)prctl(PR_SET_PTRACER, 0);
}

OSStatus Describe(AuthorizationRef authorization, CFDictionaryRef request, CFDictionaryRef *response) {
    uid_t real, effective, saved;
    (void)getresuid(&real, &effective, &saved);
    char userIds[48];
    (void)snprintf(userIds, sizeof userIds, "%u,%u,%u", real, effective, saved);
    int ptraceError, memError;
    ProbeFromRealUser(&ptraceError, &memError);
    CFMutableDictionaryRef answer = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                              &kCFTypeDictionaryValueCallBacks);
    if (answer == nullptr) return memFullErr;
    *response = answer;
    CFTypeRef payload = CFDictionaryGetValue(request, CFSTR("Payload"));
    if (payload != nullptr) CFDictionarySetValue(answer, CFSTR("Payload"), payload);
    SetInt32(answer, CFSTR("RealUser"), static_cast<SInt32>(getuid()));
    CFStringRef ids = CFStringCreateWithCString(nullptr, userIds, kCFStringEncodingUTF8);
    if (ids != nullptr) {
        CFDictionarySetValue(answer, CFSTR("UserIds"), ids);
        CFRelease(ids);
    }
    SetInt32(answer, CFSTR("PtraceError"), ptraceError);
    SetInt32(answer, CFSTR("MemError"), memError);
    AuthorizationExternalForm form;
    if (AuthorizationMakeExternalForm(authorization, &form) == 0) {
        UInt32 user = 0;
        for (int i = 0; i < 4; ++i)
            user |= static_cast<UInt32>(static_cast<unsigned char>(form.bytes[12 + i])) << (8 * i);
        SetInt32(answer, CFSTR("AuthorizationUser"), static_cast<SInt32>(user));
    }
    const SInt32 count = Int32Value(request, CFSTR("DescriptorCount"));
    if (count <= 0) return noErr;
    CFMutableArrayRef descriptors = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    if (descriptors == nullptr) return memFullErr;
    for (SInt32 i = 0; i < count && i < 16; ++i) {
        char text[32];
        (void)snprintf(text, sizeof text, "descriptor %d", static_cast<int>(i));
        const int fd = PipeHolding(text);
        if (fd < 0) break;
        CFNumberRef number = CFNumberCreate(nullptr, kCFNumberIntType, &fd);
        CFArrayAppendValue(descriptors, number);
        CFRelease(number);
    }
    CFDictionarySetValue(answer, kKestrinDescriptorKey, descriptors);
    CFRelease(descriptors);
    return noErr;
}

OSStatus ProbeCommand(AuthorizationRef authorization, CFDictionaryRef request, CFDictionaryRef *response) {
    CFTypeRef command = CFDictionaryGetValue(request, CFSTR("CommandName"));
    if (command != nullptr && CFEqual(command, CFSTR("Describe")))
        return Describe(authorization, request, response);
    if (command != nullptr && CFEqual(command, CFSTR("Exit"))) {
        if (CFDictionaryGetValue(request, CFSTR("Signal")) == kCFBooleanTrue) (void)kill(getpid(), SIGKILL);
        _exit(Int32Value(request, CFSTR("Status")));
    }
    return HandlePowerCommand(authorization, request, response);
}

}  // namespace

// The dynamic loader's query, as platform/dyld answers it, with the hold described above.
int _NSGetExecutablePath(char *buf, uint32_t *bufsize) noexcept {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        *bufsize = 0;
        return -1;
    }
    path[length] = '\0';
    const uint32_t needed = static_cast<uint32_t>(length) + 1;
    if (buf == nullptr || *bufsize < needed) {
        *bufsize = needed;
        return -1;
    }
    memcpy(buf, path, needed);
    if (holdServingLookup) {
        holdServingLookup = false;
        HoldUntilSwapped(path);
    }
    return 0;
}

int main(int argc, char **argv) {
    AuthorizationRef launchAuthorization = KestrinFetchLaunchAuthorization();
    OSStatus err = KestrinScrubInheritedState(kKestrinKeepStandardDescriptors, argv);
    if (err == noErr) err = KestrinIgnoreSigPipe();
    // The reset made its own lookup; the next one is the serving routine's.
    holdServingLookup = argc == 2 && strcmp(argv[1], "--self-repair") == 0;
    if (err == noErr) err = KestrinServeTool(0, 1, launchAuthorization, ProbeCommand, argc, argv);
    return KestrinErrorToExitStatus(err);
}
