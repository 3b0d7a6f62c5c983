// Helpers for the wire-protocol tests: descriptor owners and counting, streams to test against, and a
// harness that interrupts a blocked call with a signal. Status names in assertions (EXPECT_STATUS)
// come from tests/common.
#pragma once

#include <gtest/gtest.h>

#include "stream_io.h"

#include <CoreFoundation/CoreFoundation.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plist/pl_utilities.h"
#include "protocol/kestrin_protocol.h"
#include "protocol/kestrin_status.h"
#include "status_names.h"

namespace kestrin_test {

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) (void)close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

struct FdPair {
    Fd first;
    Fd second;
};

inline FdPair MakeSocketPair(int type = SOCK_STREAM) {
    int fds[2] = {-1, -1};
    EXPECT_EQ(0, socketpair(AF_UNIX, type, 0, fds)) << strerror(errno);
    return {Fd(fds[0]), Fd(fds[1])};
}

// first: read end, second: write end.
inline FdPair MakePipe() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(0, pipe(fds)) << strerror(errno);
    return {Fd(fds[0]), Fd(fds[1])};
}

inline bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

inline int OpenDescriptorCount() {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (readdir(dir) != nullptr) ++count;
    (void)closedir(dir);
    return count - 3;  // ".", ".." and the directory's own descriptor
}

// Writes all of bytes, or fails the test.
inline void WriteAllOrFail(int fd, const std::string &bytes) {
    ASSERT_TRUE(WriteAll(fd, bytes)) << strerror(errno);
}

inline std::string LengthWord(uint32_t length) {
    return std::string(reinterpret_cast<const char *>(&length), 4);
}

inline std::string CFDataToString(CFDataRef data) {
    return std::string(reinterpret_cast<const char *>(CFDataGetBytePtr(data)),
                       static_cast<size_t>(CFDataGetLength(data)));
}

inline std::string XmlOf(CFPropertyListRef plist) {
    CFDataRef data = CFPropertyListCreateXMLData(kCFAllocatorDefault, plist);
    EXPECT_NE(nullptr, data);
    if (data == nullptr) return {};
    std::string text = CFDataToString(data);
    CFRelease(data);
    return text;
}

inline CFStringRef MakeString(const std::string &text) {
    return CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
}

inline CFNumberRef MakeInt(int value) {
    return CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &value);
}

// A dictionary built from (key, value) pairs; the values are consumed.
inline CFDictionaryRef MakeDictionary(std::vector<std::pair<CFStringRef, CFTypeRef>> entries) {
    CFMutableDictionaryRef dictionary = CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    for (auto &[key, value] : entries) {
        CFDictionarySetValue(dictionary, key, value);
        CFRelease(value);
    }
    return dictionary;
}

// An array built from values that are consumed.
inline CFArrayRef MakeArray(std::vector<CFTypeRef> values) {
    CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    for (CFTypeRef value : values) {
        CFArrayAppendValue(array, value);
        CFRelease(value);
    }
    return array;
}

inline CFArrayRef MakeDescriptorList(std::vector<int> fds) {
    std::vector<CFTypeRef> numbers;
    for (int fd : fds) numbers.push_back(MakeInt(fd));
    return MakeArray(numbers);
}

// Whether two descriptors refer to the same file.
inline bool SameFile(int a, int b) {
    struct stat sa {};
    struct stat sb {};
    if (fstat(a, &sa) != 0 || fstat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Ignores SIGPIPE for the test, as the tool does, and checks that the test closed every descriptor
// it opened.
class ProtocolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ASSERT_EQ(0, sigaction(SIGPIPE, &ignore, &savedPipeAction_));
        openAtStart_ = OpenDescriptorCount();
    }
    void TearDown() override {
        EXPECT_EQ(openAtStart_, OpenDescriptorCount()) << "descriptors leaked";
        (void)sigaction(SIGPIPE, &savedPipeAction_, nullptr);
    }

  private:
    struct sigaction savedPipeAction_ {};
    int openAtStart_ = 0;
};

// Interrupts a blocking call with a signal whose handler is installed without SA_RESTART, so that the
// system call fails with EINTR: a helper thread waits until the calling thread sleeps in the given
// system call, signals it, waits until it sleeps there again (the call was resumed), then runs unblock.
class Interrupter {
  public:
    Interrupter() {
        handledCount = 0;
        struct sigaction action {};
        action.sa_handler = [](int) { handledCount.fetch_add(1); };
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        EXPECT_EQ(0, sigaction(SIGUSR1, &action, &saved_));
    }
    ~Interrupter() { (void)sigaction(SIGUSR1, &saved_, nullptr); }

    template <class Call, class Unblock>
    OSStatus run(long systemCall, Call call, Unblock unblock) {
        pthread_t caller = pthread_self();
        pid_t callerTid = static_cast<pid_t>(syscall(SYS_gettid));
        std::atomic<bool> done{false};
        std::thread helper([&] {
            if (WaitUntilBlockedIn(callerTid, systemCall, done)) {
                (void)pthread_kill(caller, SIGUSR1);
                for (int i = 0; i < 10000 && handledCount.load() == 0 && !done.load(); ++i) Pause();
                (void)WaitUntilBlockedIn(callerTid, systemCall, done);
            }
            unblock();
        });
        OSStatus status = call();
        done = true;
        helper.join();
        return status;
    }

    int handled() const { return handledCount.load(); }

  private:
    static void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

    // The number of the system call the thread sleeps in, or -1 while it runs.
    static long CurrentSystemCall(pid_t tid) {
        std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
        std::string first;
        file >> first;
        if (first.empty() || first == "running") return -1;
        return strtol(first.c_str(), nullptr, 10);
    }

    static bool WaitUntilBlockedIn(pid_t tid, long systemCall, const std::atomic<bool> &done) {
        for (int i = 0; i < 10000 && !done.load(); ++i) {
            if (CurrentSystemCall(tid) == systemCall) return true;
            Pause();
        }
        return false;
    }

    static inline std::atomic<int> handledCount{0};
    struct sigaction saved_ {};
};

}  // namespace kestrin_test
