/*
 * Sets up and inspects the world of the self-repair tests: files and processes of an unprivileged
 * user, the launcher's mode and decision, and the owner, mode and bytes a file ends up with. The
 * calls that change owners or user IDs need root, so a test sets things up as root and then forks
 * children that give root up through BecomeUser. CopyFolder makes the files that FileHolder
 * processes hold open, and StateOf reads back what became of them. FileHolder talks to its child
 * over two pipes, one carrying texts to write and the other the child's answers.
 */
#include "self_repair_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "platform/common/wait_child.h"
#include "stream_io.h"

namespace repairtest {
namespace {

constexpr char kLauncher[] = KESTRIN_TEST_LAUNCHER;
constexpr char kDecisionFile[] = KESTRIN_TEST_LAUNCHER_DECISION;
constexpr char kSandboxRoot[] = KESTRIN_SANDBOX_ROOT;

// A folder that statvfs cannot examine counts as one that does not honour the bit.
bool HonoursSetUserId(const std::string &folder) {
    struct statvfs info;
    return ::statvfs(folder.c_str(), &info) == 0 && (info.f_flag & ST_NOSUID) == 0;
}

using kestrin_test::WriteAll;

// The set-user-ID bit that a test program set stays only while it runs: at its exit (not a forked
// child's) the launcher goes back to mode 0755. A bit that was there already (the ctest fixture's)
// stays, since suites that run later rely on it.
pid_t launcherPreparer = 0;

// fork passes the atexit handler on to children, so the process ID tells the preparer's exit from
// that of a child which calls exit().
void WithdrawLauncher() {
    if (::getpid() == launcherPreparer) (void)::chmod(kLauncher, 0755);
}

bool GiveToUser(const std::string &path) {
    return ::chown(path.c_str(), kUser, kUser) == 0 && ::chmod(path.c_str(), 0755) == 0;
}

}  // namespace

// The order matters: changing groups needs the privilege that setresuid gives up, so the user IDs
// go last. Setting real, effective and saved IDs together leaves none to switch back to.
bool BecomeUser() {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(kUser, kUser, kUser) == 0 &&
           ::setresuid(kUser, kUser, kUser) == 0;
}

bool PrepareLauncher() {
    struct stat info;
    // Holds only before this process has prepared the launcher itself. On a later call
    // launcherPreparer is set, so the owner and mode are applied again and the exit handler is not
    // registered twice.
    if (launcherPreparer == 0 && ::stat(kLauncher, &info) == 0 && info.st_uid == 0 && info.st_gid == 0 &&
        (info.st_mode & 07777) == 04755) {
        return true;
    }
    if (launcherPreparer == 0 && ::atexit(WithdrawLauncher) != 0) return false;
    launcherPreparer = ::getpid();
    // The owner comes first, because chown clears the set-user-ID bit of an executable file.
    return ::chown(kLauncher, 0, 0) == 0 && ::chmod(kLauncher, 04755) == 0;
}

bool SetLauncherDecision(const char *decision) {
    const int fd = ::open(kDecisionFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // The umask can narrow the mode given to open, and a file that existed already keeps its old
    // one, so fchmod sets it in either case.
    const bool done =
        ::fchown(fd, 0, 0) == 0 && ::fchmod(fd, 0644) == 0 && WriteAll(fd, decision, strlen(decision));
    return ::close(fd) == 0 && done;
}

FileState StateOf(const std::string &path) {
    FileState state;
    struct stat info;
    // On failure the default state is returned, with exists false. lstat describes a symbolic link
    // itself, while the stream below would read the link's target.
    if (::lstat(path.c_str(), &info) != 0) return state;
    state.exists = true;
    state.owner = info.st_uid;
    state.group = info.st_gid;
    // Drops the file type: 0104755, a regular file, becomes 04755.
    state.mode = info.st_mode & 07777;
    state.inode = info.st_ino;
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    state.content = bytes.str();
    return state;
}

std::string Describe(const FileState &state) {
    if (!state.exists) return "no file";
    char text[160];
    (void)snprintf(text, sizeof text, "uid %u gid %u mode %o inode %llu (%zu bytes)",
                   static_cast<unsigned>(state.owner), static_cast<unsigned>(state.group),
                   static_cast<unsigned>(state.mode), static_cast<unsigned long long>(state.inode),
                   state.content.size());
    return text;
}

bool IsSetUserIdRoot(const FileState &state) {
    return state.exists && state.owner == 0 && (state.mode & S_ISUID) != 0;
}

CopyFolder::CopyFolder() {
    std::string base = "/tmp";
    if (!HonoursSetUserId(base)) {
        base = kSandboxRoot;
        (void)::mkdir(base.c_str(), 0755);
        if (!HonoursSetUserId(base)) return;
    }
    folder_.emplace("kestrin-repair", base);
    // path_ is set only when every step worked, so ready() is false after any failure, while
    // folder_ still owns whatever was created.
    if (folder_->ok() && GiveToUser(folder_->path())) path_ = folder_->path();
}

// Immutable and append-only files cannot be removed: their attributes go first, then the folder
// removes everything.
CopyFolder::~CopyFolder() {
    if (path_.empty()) return;
    if (DIR *dir = ::opendir(path_.c_str())) {
        while (dirent *entry = ::readdir(dir)) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                (void)SetAttribute(pathOf(entry->d_name), FS_IMMUTABLE_FL | FS_APPEND_FL, false);
        }
        (void)::closedir(dir);
    }
}

std::string CopyFolder::copy(const std::string &source, const std::string &name) const {
    std::ifstream in(source, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // A source that could not be opened has failbit set without eofbit and ends here.
    if (!in.good() && !in.eof()) return {};
    const std::string copied = write(name, bytes.str());
    // The same version as the source: the tool refuses to take root in a copy of another time.
    return !copied.empty() && kestrin_test::TakeTimesOf(source, copied) ? copied : std::string();
}

std::string CopyFolder::write(const std::string &name, const std::string &content) const {
    const std::string target = pathOf(name);
    // O_EXCL makes a second write under the same name fail instead of replacing the first file.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd < 0) return {};
    const bool written = WriteAll(fd, content.data(), content.size());
    // The descriptor is closed before the file is handed over, since a repair refuses a file that
    // is still open for writing.
    if (::close(fd) != 0 || !written || !GiveToUser(target)) return {};
    return target;
}

bool SetAttribute(const std::string &path, unsigned attribute, bool on) {
    // Opened for reading because an immutable file refuses to be opened for writing, even by root.
    // O_NONBLOCK keeps the open from waiting on a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    unsigned flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        // The other flags must survive, as SETFLAGS replaces the whole set: clearing 0x30 from
        // 0x80020 leaves 0x80000.
        flags = on ? (flags | attribute) : (flags & ~attribute);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    (void)::close(fd);
    return done;
}

bool SetImmutable(const std::string &path, bool immutable) {
    return SetAttribute(path, FS_IMMUTABLE_FL, immutable);
}

UserProcesses::UserProcesses(int count) {
    for (int i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (BecomeUser()) ::pause();
            ::_exit(0);
        }
        if (pid > 0) pids_.push_back(pid);
    }
    // A child that could not become the user exits and is not counted, so the wait is bounded at
    // 5000 rounds of about 1 ms.
    for (int i = 0; i < 5000 && running() < count; ++i) ::usleep(1000);
}

int UserProcesses::running() const {
    int count = 0;
    for (pid_t pid : pids_) {
        struct stat info;
        // The owner of /proc/<pid> is the process's effective user, so a child still running as
        // root is not counted yet.
        if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0 && info.st_uid == kUser) ++count;
    }
    return count;
}

void UserProcesses::end() {
    for (pid_t pid : pids_) (void)::kill(pid, SIGKILL);
    for (pid_t pid : pids_) (void)kestrin::WaitForChild(pid, nullptr);
    // Emptying the list lets the destructor call end() again without signalling process IDs that
    // may have been reused.
    pids_.clear();
}

bool FileHolder::start(const std::string &path, bool forWriting, bool mapped) {
    int commands[2];
    int answers[2];
    if (::pipe2(commands, O_CLOEXEC) != 0) return false;
    if (::pipe2(answers, O_CLOEXEC) != 0) {
        (void)::close(commands[0]);
        (void)::close(commands[1]);
        return false;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        (void)::close(commands[1]);
        (void)::close(answers[0]);
        int err = BecomeUser() ? 0 : EPERM;
        int fd = -1;
        char *map = nullptr;
        if (err == 0) {
            // Opened after BecomeUser, so the kernel checks the user's rights and not root's.
            fd = ::open(path.c_str(), forWriting ? O_RDWR : O_RDONLY);
            if (fd < 0) err = errno;
        }
        if (err == 0 && mapped) {
            // A shared writable mapping needs a descriptor open for reading and writing, so mapped
            // without forWriting ends in EACCES.
            void *address = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (address == MAP_FAILED)
                err = errno;
            else
                map = static_cast<char *>(address);
            (void)::close(fd);
            fd = -1;
        }
        (void)WriteAll(answers[1], &err, sizeof err);
        // Each command is a text to write.
        char text[256];
        // One read takes one command, because writeThroughIt waits for the answer before it
        // returns; a text has to fit the 256 bytes.
        for (ssize_t n; (n = ::read(commands[0], text, sizeof text)) > 0;) {
            if (map != nullptr) {
                memcpy(map, text, static_cast<size_t>(n));
                (void)::msync(map, 4096, MS_SYNC);
            }
            if (fd >= 0) (void)!::pwrite(fd, text, static_cast<size_t>(n), 8);
            (void)WriteAll(answers[1], "w", 1);
        }
        ::_exit(0);
    }
    (void)::close(commands[0]);
    (void)::close(answers[1]);
    // Stored before the fork's result is checked, so that the destructor closes both ends even
    // when no child was started.
    command_ = commands[1];
    answer_ = answers[0];
    if (pid_ < 0) return false;
    int err = -1;
    // True from start() means only that the child reported; whether it holds the file is in
    // openError.
    if (::read(answer_, &err, sizeof err) != sizeof err) return false;
    openError = err;
    return true;
}

bool FileHolder::writeThroughIt(const std::string &text) {
    char done = 0;
    return command_ >= 0 && WriteAll(command_, text.data(), text.size()) && ::read(answer_, &done, 1) == 1;
}

FileHolder::~FileHolder() {
    if (command_ >= 0) (void)::close(command_);
    if (answer_ >= 0) (void)::close(answer_);
    if (pid_ > 0) {
        // Holders forked later hold this one's command pipe too, so its end never comes: it is killed.
        (void)::kill(pid_, SIGKILL);
        (void)kestrin::WaitForChild(pid_, nullptr);
    }
}

}  // namespace repairtest
