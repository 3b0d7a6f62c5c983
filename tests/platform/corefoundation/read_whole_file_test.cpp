// kestrin::ReadToEnd, the one whole-file read behind CFURLCreateDataAndPropertiesFromResource and
// kestrin-plutil: whatever size it is told to expect, it returns exactly the bytes from the offset to
// the end, and on failure an errno value with the contents left empty.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "../common/read_whole_file.h"
#include "url_test_support.h"

namespace {

using urltest::TemporaryFolder;
using urltest::WriteFile;

// Runs kestrin::ReadToEnd over regular files, a pipe and descriptors that cannot be read, with an
// expected size that is right, missing, too small or too large. Each test opens its source, reads
// it into a FileContents and compares the bytes with what was written. Pattern supplies content in
// which misplaced blocks show: i * 131 alone repeats every 256 bytes, and i / 4096 adds one more
// per page, so byte 0 is 0 and byte 4096 is 1.
std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    return bytes;
}

// Empty contents have a null data pointer, so no string is built from it.
std::string Bytes(const kestrin::FileContents &contents) {
    return contents.size() == 0
               ? std::string()
               : std::string(reinterpret_cast<const char *>(contents.data()), contents.size());
}

constexpr size_t kMiB = 1024 * 1024;

// The expected size is what fstat said, 0 for none, or a stale figure: the file may have grown or
// shrunk since.
struct RegularCase {
    const char *name;
    // The file's real length, and so the length the result must have.
    size_t size;
    // What ReadToEnd is told, which may differ from `size`; it is a hint and must not change the
    // result.
    size_t expectedSize;
};

// The sizes sit on and just past the edges where a buffer is full. A file that exactly fills the
// buffer still needs the end of file noticed, and one more byte forces the buffer to grow.
const RegularCase kRegularCases[] = {
    {"empty file, no size", 0, 0},
    {"one byte, exact", 1, 1},
    {"one page, exact", 4096, 4096},
    {"first unknown block exactly, no size", 64 * 1024, 0},
    {"past the first unknown block, no size", 64 * 1024 + 1, 0},
    {"grew by one byte since fstat", 10000, 9999},
    {"grew past twice its size", 300000, 100000},
    {"shrank since fstat", 5000, 10000},
    {"huge-page block, exact", 3 * kMiB + 17, 3 * kMiB + 17},
    {"huge-page block, grew", 2 * kMiB + 4096, 2 * kMiB},
    {"huge-page block, shrank", 2 * kMiB + 5, 3 * kMiB},
};

TEST(ReadWholeFile, RegularFilesWhateverTheExpectedSize) {
    TemporaryFolder folder;
    ASSERT_TRUE(folder.ok());
    for (const RegularCase &c : kRegularCases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder / "file";
        const std::string expected = Pattern(c.size);
        // The path is reused in each round, so a shorter file must fully replace the longer one
        // before it.
        ASSERT_TRUE(WriteFile(path, expected));
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        kestrin::FileContents contents;
        EXPECT_EQ(kestrin::ReadToEnd(fd, c.expectedSize, contents), 0) << std::strerror(errno);
        (void)close(fd);
        EXPECT_EQ(contents.size(), c.size);
        // EXPECT_TRUE keeps a mismatch from printing up to 3 MiB of bytes.
        EXPECT_TRUE(Bytes(contents) == expected);
        EXPECT_EQ(contents.data() == nullptr, c.size == 0);
        // release() gives up ownership, so the caller must free the block and `contents` is left
        // empty. For the empty file it yields null, which free accepts.
        free(contents.release());  // the block is malloc's, for owners that free it
        EXPECT_EQ(contents.data(), nullptr);
    }
}

TEST(ReadWholeFile, StartsAtTheCurrentOffset) {
    TemporaryFolder folder;
    ASSERT_TRUE(folder.ok());
    const std::string path = folder / "file";
    const std::string bytes = Pattern(9000);
    ASSERT_TRUE(WriteFile(path, bytes));
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 1000, SEEK_SET), 1000);
    struct stat status {};
    ASSERT_EQ(fstat(fd, &status), 0);
    kestrin::FileContents contents;
    // fstat reports all 9000 bytes although only 8000 remain after the offset, so the expected
    // size is 1000 too large and the read must stop at the end of file.
    EXPECT_EQ(kestrin::ReadToEnd(fd, kestrin::ExpectedReadSize(status), contents), 0);
    (void)close(fd);
    EXPECT_TRUE(Bytes(contents) == bytes.substr(1000));
}

// A pipe has no size: what a writer sends in pieces, more than a pipe holds, arrives whole.
TEST(ReadWholeFile, PipeWithoutSize) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    const std::string bytes = Pattern(200 * 1024 + 3);
    // Writing needs its own thread: a full pipe blocks the writer until someone reads, so one
    // thread doing both would hang. Closing the write end afterwards is what gives ReadToEnd its
    // end of file.
    std::thread writer([&] {
        for (size_t at = 0; at < bytes.size();) {
            const size_t piece = std::min<size_t>(7000, bytes.size() - at);
            // write may take less than the piece offered, so the position moves by what was really
            // written.
            const ssize_t n = write(ends[1], bytes.data() + at, piece);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        (void)close(ends[1]);
    });
    struct stat status {};
    ASSERT_EQ(fstat(ends[0], &status), 0);
    EXPECT_EQ(kestrin::ExpectedReadSize(status), 0u);
    kestrin::FileContents contents;
    const int error = kestrin::ReadToEnd(ends[0], kestrin::ExpectedReadSize(status), contents);
    writer.join();
    (void)close(ends[0]);
    EXPECT_EQ(error, 0) << std::strerror(error);
    EXPECT_TRUE(Bytes(contents) == bytes);
}

struct FailureCase {
    const char *name;
    int flags;
    // Opens the folder itself instead of the file in it.
    bool directory;
    size_t expectedSize;
    // The errno value that ReadToEnd must return.
    int error;
};

// On Linux a directory can be opened for reading, and only read itself fails with EISDIR. The
// write-only rows fail with EBADF both when a size is known and when it is not.
const FailureCase kFailureCases[] = {
    {"a directory", O_RDONLY, true, 4096, EISDIR},
    {"a write-only descriptor, size known", O_WRONLY, false, 100, EBADF},
    {"a write-only descriptor, no size", O_WRONLY, false, 0, EBADF},
};

TEST(ReadWholeFile, FailureReturnsTheErrorAndLeavesNothing) {
    TemporaryFolder folder;
    ASSERT_TRUE(folder.ok());
    const std::string file = folder / "file";
    ASSERT_TRUE(WriteFile(file, Pattern(100)));
    for (const FailureCase &c : kFailureCases) {
        SCOPED_TRACE(c.name);
        const int fd = open(c.directory ? folder.path().c_str() : file.c_str(), c.flags | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        kestrin::FileContents contents;
        // Gives ReadToEnd something to discard: after a failure the old 8 bytes must not pass for
        // a result.
        contents.reset(static_cast<unsigned char *>(malloc(8)), 8);  // left over from an earlier read
        EXPECT_EQ(kestrin::ReadToEnd(fd, c.expectedSize, contents), c.error);
        (void)close(fd);
        EXPECT_EQ(contents.data(), nullptr);
        EXPECT_EQ(contents.size(), 0u);
    }
}

TEST(ReadWholeFile, ExpectedSizeOnlyForRegularFiles) {
    // Only mode and size are filled in by hand, so no file is needed.
    struct stat status {};
    status.st_mode = S_IFREG | 0644;
    status.st_size = 12345;
    EXPECT_EQ(kestrin::ExpectedReadSize(status), 12345u);
    status.st_size = 0;  // files in /proc and /sys
    EXPECT_EQ(kestrin::ExpectedReadSize(status), 0u);
    // The size is nonzero here, so the 0 must come from the file type.
    status.st_mode = S_IFIFO | 0644;
    status.st_size = 12345;
    EXPECT_EQ(kestrin::ExpectedReadSize(status), 0u);
}

}  // namespace
