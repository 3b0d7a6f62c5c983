#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "../common/unique_fd.h"
#include "power_event_store.h"

namespace kestrin::iokit {

namespace {

// The longest text an alarm attribute holds: a sign and the seconds up to the year 9999, with room.
constexpr size_t kLongestAlarmText = 31;

// Reads the few bytes of an attribute (or of the plain file standing in for it), without following a
// link at its last component; a FIFO without a writer gives nothing rather than hanging. `info` is
// filled when it is not null. Returns 0 or an errno value; EFBIG when there is more than an alarm holds.
int ReadAttribute(const char *path, char (&text)[kLongestAlarmText + 1], size_t &length,
                  struct stat *info) noexcept {
    UniqueFd file(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) return errno;
    if (info != nullptr && ::fstat(file.get(), info) != 0) return errno;
    ssize_t got;
    do {
        got = ::read(file.get(), text, sizeof text);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return errno;
    if (static_cast<size_t>(got) > kLongestAlarmText) return EFBIG;
    length = static_cast<size_t>(got);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == ' ')) --length;
    text[length] = '\0';
    return 0;
}

// The seconds since the epoch of 9999-12-31T23:59:59Z: no alarm reading is larger.
constexpr long long kLatestSeconds = 253402300799;

// A whole decimal number of seconds, with an optional leading '+'.
bool ParseSeconds(std::string_view text, long long &value) noexcept {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value <= kLatestSeconds;
}

// The folder of `path` followed by `name`, when it fits `out`.
bool SiblingPath(const char *path, const char *name, char (&out)[4096]) noexcept {
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr) return false;
    const size_t folder = static_cast<size_t>(slash - path) + 1;
    const size_t nameLength = std::strlen(name);
    if (folder + nameLength >= sizeof out) return false;
    std::memcpy(out, path, folder);
    std::memcpy(out + folder, name, nameLength + 1);
    return true;
}

}  // namespace

int ReadAlarmFile(const char *alarmPath, CFAbsoluteTime now, WakeAlarmReading *reading) noexcept {
    if (alarmPath == nullptr || reading == nullptr) return EINVAL;
    char text[kLongestAlarmText + 1];
    size_t length = 0;
    struct stat info {};
    int error = ReadAttribute(alarmPath, text, length, &info);
    if (error == ENOENT || error == ENOTDIR) {
        *reading = {WakeAlarmReading::State::kNoAlarm, 0};
        return 0;
    }
    if (error != 0) return error;

    long long seconds = 0;
    const std::string_view value(text, length);
    if (value.empty() || value == "0") {
        *reading = {WakeAlarmReading::State::kOff, 0};
        return 0;
    }
    if (!ParseSeconds(value, seconds)) return EINVAL;

    const CFAbsoluteTime second = std::floor(now);
    CFAbsoluteTime firesAt;
    if (value.front() == '+') {
        // A plain file standing in for the attribute keeps what was written: seconds after its writing.
        firesAt =
            static_cast<CFAbsoluteTime>(info.st_mtim.tv_sec + seconds) - kCFAbsoluteTimeIntervalSince1970;
    } else {
        // The kernel shows the alarm in the RTC's own seconds; the RTC's reading beside it turns that
        // into a distance, whatever time the RTC keeps. Without that reading, the RTC is taken as UTC.
        char sincePath[4096];
        char sinceText[kLongestAlarmText + 1];
        size_t sinceLength = 0;
        long long rtcNow = 0;
        if (SiblingPath(alarmPath, "since_epoch", sincePath) &&
            ReadAttribute(sincePath, sinceText, sinceLength, nullptr) == 0 &&
            ParseSeconds(std::string_view(sinceText, sinceLength), rtcNow)) {
            firesAt = second + static_cast<CFAbsoluteTime>(seconds - rtcNow);
        } else {
            firesAt = static_cast<CFAbsoluteTime>(seconds) - kCFAbsoluteTimeIntervalSince1970;
        }
    }
    // An alarm that has gone off no longer wakes anything.
    if (firesAt <= second) {
        *reading = {WakeAlarmReading::State::kOff, 0};
    } else {
        *reading = {WakeAlarmReading::State::kArmed, firesAt};
    }
    return 0;
}

}  // namespace kestrin::iokit
