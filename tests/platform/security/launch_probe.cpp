// Stands in for a tool started through a privileged launch. It looks at its descriptors and asks for
// the launch authorization first, as kestrin-tool does, then reads its standard input to the end and
// reports on standard output, one "name=value" line each, what it found. First thing it creates the
// file "<its path as started>.ran" as its real user, so that a test can tell whether it ran at all.
#include <Security/Authorization.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "launch_handoff.h"

extern char **environ;

namespace {

std::string DescribeDescriptor3() {
    char link[256];
    const ssize_t n = readlink("/proc/self/fd/3", link, sizeof link - 1);
    if (n < 0) return "closed";
    link[n] = '\0';
    if (strcmp(link, "/memfd:kestrin-launch-authorization (deleted)") != 0) return "other";
    return fcntl(3, F_GETFD) == 0 ? "handoff" : "handoff-close-on-exec";
}

int CountDescriptorsAbove3() {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = atoi(entry->d_name);
        if (fd > 3 && fd != dirfd(dir)) ++count;
    }
    closedir(dir);
    return count;
}

bool StandardIoIsOneSocket() {
    struct stat in;
    struct stat out;
    return fstat(0, &in) == 0 && fstat(1, &out) == 0 && S_ISSOCK(in.st_mode) && in.st_dev == out.st_dev &&
           in.st_ino == out.st_ino;
}

std::string ReadToEnd(int fd) {
    std::string all;
    char chunk[256];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) all.append(chunk, n);
    return all;
}

std::string Triple(unsigned a, unsigned b, unsigned c) {
    return std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c);
}

}  // namespace

int main(int argc, char **argv) {
    // As the real user: a path the user named must not make root create a file.
    const uid_t rootOrNot = setfsuid(getuid());
    if (argc > 0)
        (void)close(open((std::string(argv[0]) + ".ran").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    (void)setfsuid(rootOrNot);
    const std::string descriptor3 = DescribeDescriptor3();
    const int descriptorsAbove3 = CountDescriptorsAbove3();
    AuthorizationRef authorization = nullptr;
    const OSStatus copyStatus =
        AuthorizationCopyPrivilegedReference(&authorization, kAuthorizationFlagDefaults);
    long authorizationUser = -1;
    if (authorization != nullptr) {
        AuthorizationExternalForm form;
        uid_t user = 0;
        if (AuthorizationMakeExternalForm(authorization, &form) == 0 &&
            KestrinGetExternalFormUser(&form, &user) == 0) {
            authorizationUser = user;
        }
        (void)AuthorizationFree(authorization, kAuthorizationFlagDefaults);
    }

    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    (void)getresuid(&ruid, &euid, &suid);
    (void)getresgid(&rgid, &egid, &sgid);
    struct rlimit processes {};
    (void)getrlimit(RLIMIT_NPROC, &processes);
    int environmentCount = 0;
    while (environ != nullptr && environ[environmentCount] != nullptr) ++environmentCount;

    std::string report = "uids=" + Triple(ruid, euid, suid) + "\n";
    report += "gids=" + Triple(rgid, egid, sgid) + "\n";
    report += "groups=" + std::to_string(getgroups(0, nullptr)) + "\n";
    report += "dumpable=" + std::to_string(prctl(PR_GET_DUMPABLE)) + "\n";
    for (int i = 0; i < argc; ++i) report += std::string("arg=") + argv[i] + "\n";
    report += "environment=" + std::to_string(environmentCount) + "\n";
    report += "descriptor3=" + descriptor3 + "\n";
    report += "descriptors_above_3=" + std::to_string(descriptorsAbove3) + "\n";
    report += "authorization_status=" + std::to_string(copyStatus) + "\n";
    report += "authorization_user=" + std::to_string(authorizationUser) + "\n";
    report += "process_limit=" + std::to_string(processes.rlim_cur) + "\n";
    report += std::string("standard_io=") + (StandardIoIsOneSocket() ? "one socket" : "other") + "\n";
    report += "input=" + ReadToEnd(0) + "\n";
    return write(1, report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 1;
}
