#include "test_mount.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/common/unique_fd.h"
#include "platform/common/wait_child.h"

namespace kestrin_test {
namespace {

// Enters a mount namespace of this program's own, once, with every mount private, so that nothing
// mounted here reaches the rest of the system or outlives the program.
bool EnterPrivateMountNamespace(std::string &whyNot) {
    static int entered = -1;  // -1 not tried, else the errno of the attempt (0: done)
    if (entered < 0) {
        entered = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                      ? 0
                      : errno;
    }
    if (entered != 0) whyNot = std::string("no mount namespace of our own: ") + strerror(entered);
    return entered == 0;
}

bool MayMount(std::string &whyNot) {
    if (geteuid() != 0) {
        whyNot = "mounting needs root";
        return false;
    }
    return EnterPrivateMountNamespace(whyNot);
}

bool RunProgram(const char *program, const char *argument) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            (void)dup2(null, 1);
            (void)dup2(null, 2);
        }
        execlp(program, program, argument, static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    return kestrin::WaitForChild(pid, &status) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Attaches image to a free loop device that detaches itself once nothing uses it: its path, and the
// descriptor that keeps it attached until the file system is mounted (closing the last one detaches
// it). An empty path when none could be had.
std::string AttachLoopDevice(const std::string &image, kestrin::UniqueFd &loop, std::string &whyNot) {
    kestrin::UniqueFd control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control.valid()) {
        whyNot = std::string("no loop devices: /dev/loop-control: ") + strerror(errno);
        return "";
    }
    kestrin::UniqueFd file(open(image.c_str(), O_RDWR | O_CLOEXEC));
    if (!file.valid()) {
        whyNot = "cannot open the image";
        return "";
    }
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int number = ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (number < 0) {
            whyNot = std::string("no free loop device: ") + strerror(errno);
            return "";
        }
        const std::string device = "/dev/loop" + std::to_string(number);
        loop.reset(open(device.c_str(), O_RDWR | O_CLOEXEC));
        if (!loop.valid()) {
            whyNot = device + ": " + strerror(errno);
            return "";
        }
        loop_config config{};
        config.fd = static_cast<__u32>(file.get());
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (ioctl(loop.get(), LOOP_CONFIGURE, &config) == 0) return device;
        if (errno != EBUSY) {  // EBUSY: another program took it first
            whyNot = device + ": LOOP_CONFIGURE: " + strerror(errno);
            return "";
        }
    }
    whyNot = "every loop device was taken";
    return "";
}

}  // namespace

std::unique_ptr<TestMount> TestMount::Tmpfs(unsigned long flags, std::string &whyNot) {
    if (!MayMount(whyNot)) return nullptr;
    std::unique_ptr<TestMount> made(new TestMount);
    if (!made->point_.ok()) {
        whyNot = "no temporary folder";
        return nullptr;
    }
    if (mount("kestrin-test", made->path().c_str(), "tmpfs", flags, "size=16m,mode=0755") != 0) {
        whyNot = std::string("mounting a tmpfs: ") + strerror(errno);
        return nullptr;
    }
    made->mounted_ = true;
    return made;
}

std::unique_ptr<TestMount> TestMount::Fat(const std::string &options, std::string &whyNot) {
    if (!MayMount(whyNot)) return nullptr;
    std::unique_ptr<TestMount> made(new TestMount);
    if (!made->point_.ok() || !made->image_.ok()) {
        whyNot = "no temporary folder";
        return nullptr;
    }
    const std::string image = made->image_ / "fat.img";
    kestrin::UniqueFd file(open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file.valid() || ftruncate(file.get(), 16 << 20) != 0) {
        whyNot = "cannot make the image";
        return nullptr;
    }
    file.reset();
    if (!RunProgram("/usr/sbin/mkfs.vfat", image.c_str()) && !RunProgram("mkfs.vfat", image.c_str())) {
        whyNot = "mkfs.vfat is missing or failed (dosfstools)";
        return nullptr;
    }
    kestrin::UniqueFd loop;
    const std::string device = AttachLoopDevice(image, loop, whyNot);
    if (device.empty()) return nullptr;
    // Once mounted, the file system holds the device; closing `loop` then leaves it to autoclear.
    if (mount(device.c_str(), made->path().c_str(), "vfat", 0, options.c_str()) != 0) {
        const int error = errno;
        (void)ioctl(loop.get(), LOOP_CLR_FD, 0);
        whyNot = std::string("mounting FAT: ") + strerror(error) +
                 (error == ENODEV ? " (this kernel has no vfat file system)" : "");
        return nullptr;
    }
    made->mounted_ = true;
    return made;
}

TestMount::~TestMount() {
    // Lazily, so that a test that left something open there cannot keep it; the loop device of a FAT
    // mount detaches itself once the file system is gone.
    if (mounted_) (void)umount2(path().c_str(), MNT_DETACH);
}

}  // namespace kestrin_test
