// Helpers for the tests that run self-repair with real processes: a folder of uid 65534 holding tool
// copies, the sandbox launcher's decision, file states, and forked children that report back.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "child_checks.h"
#include "temporary_folder.h"

namespace repairtest {

// The user who owns a fresh copy and runs it.
constexpr uid_t kUser = 65534;

// Becomes kUser for good: supplementary groups, group IDs and user IDs. For forked children.
bool BecomeUser();

// Makes the sandbox launcher root-owned and set-user-ID, as the ctest fixture does, so that a suite
// also runs on its own, until the test program exits; a launcher that is so already (the fixture's)
// is left as it is, then and at the exit. As root.
bool PrepareLauncher();
// Writes the sandbox launcher's decision ("grant", "refuse" or "dismiss"), root-owned, mode 0644.
bool SetLauncherDecision(const char *decision);

struct FileState {
    bool exists = false;
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;  // permission bits with set-user-ID, set-group-ID and sticky
    ino_t inode = 0;
    std::string content;
    bool operator==(const FileState &) const = default;
};
FileState StateOf(const std::string &path);
std::string Describe(const FileState &state);  // "uid 0 gid 65534 mode 4555 inode 12 (8 bytes)"
bool IsSetUserIdRoot(const FileState &state);

// A temporary folder owned by kUser (mode 0755) on a file system that honours set-user-ID (checked
// with statvfs: /tmp, or the build tree's sandbox folder when /tmp is mounted nosuid). Everything in it
// is removed at the end, immutable files included.
class CopyFolder {
  public:
    CopyFolder();
    ~CopyFolder();
    CopyFolder(const CopyFolder &) = delete;
    CopyFolder &operator=(const CopyFolder &) = delete;

    bool ready() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    std::string pathOf(const std::string &name) const { return path_ + "/" + name; }
    // A copy of source named name, owned by kUser and its group, mode 0755; empty on failure.
    std::string copy(const std::string &source, const std::string &name) const;
    // A file named name holding content, owned by kUser and its group, mode 0755; empty on failure.
    std::string write(const std::string &name, const std::string &content) const;

  private:
    std::optional<kestrin_test::TemporaryFolder> folder_;
    std::string path_;
};

// Sets or clears the file's immutable attribute (as root); false when the file system has none.
bool SetImmutable(const std::string &path, bool immutable);
// The same for any of the file attributes of FS_IOC_SETFLAGS (FS_APPEND_FL, ...).
bool SetAttribute(const std::string &path, unsigned attribute, bool on);

// The wait status as words: "exit 4", "signal 31".
using kestrin_test::DescribeWaitStatus;

// Processes of kUser that sleep, started by the constructor, which waits (a few seconds at most) until
// they have become the user, and killed and reaped by end() or the destructor.
class UserProcesses {
  public:
    explicit UserProcesses(int count);
    ~UserProcesses() { end(); }
    UserProcesses(const UserProcesses &) = delete;
    UserProcesses &operator=(const UserProcesses &) = delete;
    int running() const;  // how many of them run as kUser
    void end();

  private:
    std::vector<pid_t> pids_;
};

// A process of kUser that holds the file open, started by start() and ended by the destructor. With
// forWriting the descriptor is open for reading and writing; with mapped as well, the first page is
// mapped shared and writable and the descriptor closed (the mapping keeps the file open for writing).
// openError is 0 once the file is held, else the errno of the failed open or mapping.
class FileHolder {
  public:
    FileHolder() = default;
    ~FileHolder();
    FileHolder(const FileHolder &) = delete;
    FileHolder &operator=(const FileHolder &) = delete;
    bool start(const std::string &path, bool forWriting, bool mapped);
    // Writes text through the mapping at offset 0 when mapped, else with pwrite at offset 8; true once
    // the holder reports it done.
    bool writeThroughIt(const std::string &text);
    int openError = -1;

  private:
    pid_t pid_ = -1;
    int command_ = -1;
    int answer_ = -1;
};

}  // namespace repairtest
