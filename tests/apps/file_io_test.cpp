// WriteWholeFile of kestrin-plutil: the replacement survives a crash once success is reported (the
// folder is synced after the rename), and a symbolic link at the target is replaced, not written
// through. This program brings its own fsync, which records what each sync found.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "file_io.h"
#include "temporary_folder.h"

namespace {

struct SyncRecord {
    bool folder;       // the descriptor was a folder's
    ino_t inode;       // of what the descriptor names
    std::string held;  // what the watched path held at that moment
};

std::string watchedPath;
std::vector<SyncRecord> syncs;

std::string Contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return in ? bytes.str() : "<unreadable>";
}

}  // namespace

extern "C" int fsync(int fd) {
    struct stat info {};
    (void)fstat(fd, &info);
    syncs.push_back({S_ISDIR(info.st_mode), info.st_ino, Contents(watchedPath)});
    return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace {

class WriteWholeFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        target_ = folder_ / "list.plist";
        watchedPath = target_;
        syncs.clear();
    }
    bool write(const std::string &bytes) {
        reason_.clear();
        return WriteWholeFile(target_, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(),
                              reason_);
    }
    static void Put(const std::string &path, const std::string &bytes, mode_t mode) {
        std::ofstream(path, std::ios::binary) << bytes;
        ASSERT_EQ(0, chmod(path.c_str(), mode));
    }

    kestrin_test::TemporaryFolder folder_{"kestrin-plutil-io"};
    std::string target_;
    std::string reason_;
};

TEST_F(WriteWholeFileTest, TheFolderIsSyncedAfterTheRename) {
    Put(target_, "old", 0640);
    ASSERT_TRUE(write("new")) << reason_;
    EXPECT_EQ("new", Contents(target_));
    struct stat info {};
    ASSERT_EQ(0, stat(target_.c_str(), &info));
    EXPECT_EQ(0640u, info.st_mode & 07777);

    struct stat folder {};
    ASSERT_EQ(0, stat(folder_.path().c_str(), &folder));
    ASSERT_FALSE(syncs.empty());
    // The file's own sync comes while the target still holds the old bytes; the folder's comes last,
    // once the rename has put the new ones in place.
    EXPECT_FALSE(syncs.front().folder);
    EXPECT_EQ("old", syncs.front().held);
    EXPECT_TRUE(syncs.back().folder);
    EXPECT_EQ(folder.st_ino, syncs.back().inode);
    EXPECT_EQ("new", syncs.back().held);
    EXPECT_EQ(std::set<std::string>{"list.plist"}, kestrin_test::NamesIn(folder_.path()));
}

// A link at the target, whether it points at a file or at nothing: the link makes way for a regular
// file with a new file's mode, and what it pointed to stays as it was.
TEST_F(WriteWholeFileTest, ALinkAtTheTargetIsReplacedNotWrittenThrough) {
    const mode_t mask = umask(022);
    const struct {
        const char *name;
        bool pointsAtFile;
    } cases[] = {{"a link to a file", true}, {"a dangling link", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pointed = folder_ / "elsewhere";
        (void)unlink(pointed.c_str());
        (void)unlink(target_.c_str());
        if (c.pointsAtFile) Put(pointed, "not to be touched", 0604);
        ASSERT_EQ(0, symlink(pointed.c_str(), target_.c_str()));

        ASSERT_TRUE(write("new")) << reason_;
        struct stat info {};
        ASSERT_EQ(0, lstat(target_.c_str(), &info));
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(0644u, info.st_mode & 07777);
        EXPECT_EQ("new", Contents(target_));
        if (c.pointsAtFile) {
            EXPECT_EQ("not to be touched", Contents(pointed));
            ASSERT_EQ(0, stat(pointed.c_str(), &info));
            EXPECT_EQ(0604u, info.st_mode & 07777);
        } else {
            EXPECT_NE(0, access(pointed.c_str(), F_OK));
        }
    }
    (void)umask(mask);
}

TEST_F(WriteWholeFileTest, AFolderThatIsNotThereLeavesNothing) {
    target_ = folder_ / "missing/list.plist";
    EXPECT_FALSE(write("new"));
    EXPECT_FALSE(reason_.empty());
    EXPECT_TRUE(syncs.empty());
    EXPECT_EQ(std::set<std::string>{}, kestrin_test::NamesIn(folder_.path()));
}

}  // namespace
