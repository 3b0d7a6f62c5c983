// _NSGetExecutablePath: the size-query protocol on the test binary itself, and the paths a copied probe
// reports from a plain folder, after its file was unlinked, and from a folder deeper than PATH_MAX.
#include <mach-o/dyld.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks _NSGetExecutablePath on the running test binary, whose path realpath supplies, and
// through a small probe program copied to places where a path is long, deleted or beyond naming.
// For the probe tests the fixture owns a temporary folder and a descriptor of it; CopyProbeTo
// writes the copy relative to a folder descriptor, RunProbe executes it by descriptor and captures
// its output, and RemoveTreeAt clears the tree at the end. Going through descriptors lets the
// tests work in folders whose full path is too long to pass to a call.
std::string TestBinaryPath() {
    char *resolved = realpath(program_invocation_name, nullptr);
    std::string path = resolved != nullptr ? resolved : "";
    // free accepts null, so a failed realpath needs no branch of its own.
    free(resolved);
    return path;
}

TEST(ExecutablePath, SizeQueriesAndCopy) {
    const std::string expected = TestBinaryPath();
    ASSERT_FALSE(expected.empty());
    const uint32_t needed = static_cast<uint32_t>(expected.size() + 1);

    // On failure the size becomes the needed one; on success it stays as offered. With a path of
    // 40 bytes `needed` is 41: offering 40 gives -1 and 41, offering 105 gives 0 and leaves 105.
    struct Case {
        const char *name;
        uint32_t offered;
        bool withBuffer;
        int result;
        uint32_t sizeAfter;
        bool copied;
    };
    const Case cases[] = {
        {"size query without a buffer", 0, false, -1, needed, false},
        {"size 0 with a buffer", 0, true, -1, needed, false},
        {"one byte short (no room for the NUL)", needed - 1, true, -1, needed, false},
        {"exact size", needed, true, 0, needed, true},
        {"larger buffer keeps its size", needed + 64, true, 0, needed + 64, true},
        {"no buffer but a large size", needed + 64, false, -1, needed, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // As long as the largest size on offer, so no case promises more room than there is; the
        // '#' fill reveals a write.
        std::string buffer(needed + 64, '#');
        uint32_t size = c.offered;
        EXPECT_EQ(_NSGetExecutablePath(c.withBuffer ? buffer.data() : nullptr, &size), c.result);
        EXPECT_EQ(size, c.sizeAfter);
        if (c.copied) {
            EXPECT_STREQ(buffer.c_str(), expected.c_str());
        } else {
            EXPECT_EQ(buffer, std::string(needed + 64, '#')) << "buffer written on failure";
        }
    }
    EXPECT_EQ(_NSGetExecutablePath(nullptr, nullptr), -1);
}

// Removes a tree that the test built; recursion follows the test's own nesting.
void RemoveTreeAt(int parent, const char *name) {
    // O_DIRECTORY makes the open fail for a plain file and O_NOFOLLOW for a link. Both are then
    // unlinked as they are, and a link's target is never entered.
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        (void)unlinkat(parent, name, 0);
        return;
    }
    // From here the descriptor belongs to the DIR and closedir closes it; only a failed fdopendir
    // leaves it to be closed by hand.
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return;
    }
    // The names are copied before the first removal, since deleting while readdir is running could
    // disturb the listing and a later readdir may overwrite the entry.
    std::vector<std::string> entries;
    while (const dirent *entry = readdir(dir)) {
        const std::string entryName = entry->d_name;
        if (entryName != "." && entryName != "..") entries.push_back(entryName);
    }
    // Each step is relative to the open folder, so trees deeper than PATH_MAX can be removed. One
    // descriptor per level stays open meanwhile.
    for (const std::string &entry : entries) RemoveTreeAt(dirfd(dir), entry.c_str());
    closedir(dir);
    (void)unlinkat(parent, name, AT_REMOVEDIR);
}

bool CopyProbeTo(int folder, const char *name) {
    const int in = open(KESTRIN_EXECUTABLE_PATH_PROBE, O_RDONLY | O_CLOEXEC);
    const int out = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    bool ok = in >= 0 && out >= 0;
    char chunk[65536];
    // A read of 0 ends the copy; a read error or a short write makes `ok` false and stops it.
    for (ssize_t n; ok && (n = read(in, chunk, sizeof chunk)) != 0;) {
        ok = n > 0 && write(out, chunk, static_cast<size_t>(n)) == n;
    }
    if (in >= 0) close(in);
    // Closed before any exec, or the kernel refuses to run a file open for writing.
    if (out >= 0 && close(out) != 0) ok = false;
    return ok;
}

// Runs the probe file opened as `executable` and returns its standard output; empty on failure.
std::string RunProbe(int executable, const std::vector<std::string> &arguments) {
    int out[2];
    // Both ends close by themselves when the probe starts. The copy that dup2 puts on descriptor 1
    // does not inherit the flag and stays open as standard output.
    if (pipe2(out, O_CLOEXEC) != 0) return "";
    std::vector<char *> argv{const_cast<char *>("probe")};
    for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    char *noEnvironment[] = {nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        // fexecve returns only on failure. _exit then leaves without running the exit handlers or
        // flushing the buffers copied from the test process.
        if (dup2(out[1], 1) == 1) fexecve(executable, argv.data(), noEnvironment);
        _exit(127);
    }
    // While the parent held this end, the read loop would never see the end of the output.
    close(out[1]);
    std::string output;
    char chunk[4096];
    // Reading comes before waiting: a child blocked on a full pipe would never exit.
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;)
        output.append(chunk, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    // A failed fork is caught only here; until then the read loop has ended at once, as no writer
    // was left.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "";
    return output;
}

class ExecutablePathProbe : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kestrin-dyld-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        // The kernel reports a path free of links, so the expected one must be resolved as well.
        char *resolved = realpath(pattern, nullptr);
        ASSERT_NE(resolved, nullptr);
        folder_ = resolved;
        free(resolved);
        folderFd_ = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folderFd_, 0);
    }
    // gtest calls this after a failed SetUp too, hence the checks for what was really opened and
    // made.
    void TearDown() override {
        if (folderFd_ >= 0) close(folderFd_);
        if (!folder_.empty()) RemoveTreeAt(AT_FDCWD, folder_.c_str());
    }

    std::string folder_;
    int folderFd_ = -1;
};

// The probe copied into folders of 200-character names below a folder of the case's own, until its path
// is at least `length` long: the probe reports the path the kernel names.
TEST_F(ExecutablePathProbe, ReportsItsCopyWhateverThePathsLength) {
    // The shortest path fits the lookup's stack buffer; past 255 characters a heap buffer grows,
    // doubling, up to PATH_MAX.
    const std::string component(200, 'l');
    // The final path overshoots `length` by at most 200 characters, so the last case still ends
    // below PATH_MAX.
    for (const size_t length : {size_t{0}, size_t{300}, size_t{1000}, size_t{PATH_MAX - 300}}) {
        SCOPED_TRACE(length);
        const std::string caseName = "case-" + std::to_string(length);
        ASSERT_EQ(mkdirat(folderFd_, caseName.c_str(), 0700), 0) << strerror(errno);
        std::vector<int> folders{openat(folderFd_, caseName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        std::string path = folder_ + "/" + caseName;
        // The 6 stands for "/probe". From 33 characters and a length of 300, one folder gives 234,
        // still short at 240; a second gives 435, and the probe's path ends at 441.
        while (path.size() + 6 < length) {
            ASSERT_EQ(mkdirat(folders.back(), component.c_str(), 0700), 0) << strerror(errno);
            folders.push_back(openat(folders.back(), component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_GE(folders.back(), 0);
            path += "/" + component;
        }
        ASSERT_TRUE(CopyProbeTo(folders.back(), "probe"));
        const int executable = openat(folders.back(), "probe", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(executable, 0);
        path += "/probe";
        EXPECT_EQ(RunProbe(executable, {}), "-1 " + std::to_string(path.size() + 1) + "\n" + path + "\n");
        close(executable);
        for (int fd : folders) close(fd);
    }
}

TEST_F(ExecutablePathProbe, UnlinkedExecutableReportsTheKernelsDeletedMark) {
    ASSERT_TRUE(CopyProbeTo(folderFd_, "probe"));
    const int executable = openat(folderFd_, "probe", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(executable, 0);
    // Linux adds " (deleted)" to the name of a removed executable; the reported size counts those
    // ten characters too.
    const std::string path = folder_ + "/probe (deleted)";
    EXPECT_EQ(RunProbe(executable, {"--unlink", folder_ + "/probe"}),
              "-1 " + std::to_string(path.size() + 1) + "\n" + path + "\n");
    close(executable);
}

TEST_F(ExecutablePathProbe, PathBeyondWhatTheKernelNamesGivesSizeZero) {
    // Built one component at a time through descriptors: the whole path is longer than PATH_MAX.
    const std::string component(200, 'd');
    // A duplicate, so the closing loop at the end can close the whole list without taking
    // folderFd_ from TearDown.
    std::vector<int> folders{dup(folderFd_)};
    size_t depth = folder_.size();
    // depth follows the length of the whole path, 201 per folder, and the loop ends only when it
    // is past PATH_MAX by more than 200.
    while (depth <= PATH_MAX + component.size()) {
        ASSERT_EQ(mkdirat(folders.back(), component.c_str(), 0700), 0) << strerror(errno);
        folders.push_back(openat(folders.back(), component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(folders.back(), 0);
        depth += component.size() + 1;
    }
    ASSERT_TRUE(CopyProbeTo(folders.back(), "probe"));
    const int executable = openat(folders.back(), "probe", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(executable, 0);
    // Size 0 means that there is no path to fetch, so the probe stops after its first line.
    EXPECT_EQ(RunProbe(executable, {}), "-1 0\n");
    close(executable);
    for (int fd : folders) close(fd);
}

}  // namespace
