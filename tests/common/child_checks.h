// Checks in a forked child that report in words. gtest's assertions do not reach the parent from a
// child, so a child collects what went wrong as text and the parent asserts on that text:
//
//     EXPECT_EQ("", kestrin_test::CheckInChild([&](kestrin_test::ChildChecks &checks) {
//         if (!checks.Expect(setresuid(65534, 65534, 65534) == 0, "becoming 65534")) return;
//         checks.ExpectStatus(noErr, CallUnderTest(), "the call");
//     }));
//
// A child that blocks is ended by an alarm; one that does not end normally (a signal, an exit of its
// own) is reported as such, with its wait status in words.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace kestrin_test {

inline constexpr uid_t kNobody = 65534;
inline constexpr unsigned kChildAlarmSeconds = 60;

// Collects failures inside a forked child, and the bytes it hands to the parent.
class ChildChecks {
  public:
    // Records what when condition is false; gives back condition, so that a step can end the child.
    bool expect(bool condition, const std::string &what);
    bool expectStatus(int32_t expected, int32_t actual, const std::string &what);
    // Records a failure already described (nothing when empty).
    void fail(const std::string &what);
    // Bytes for the parent, handed back in ChildReport::output.
    void send(const void *bytes, size_t size);
    void send(const std::string &bytes) { send(bytes.data(), bytes.size()); }

    const std::string &failures() const { return failures_; }
    const std::string &output() const { return output_; }

  private:
    std::string failures_;
    std::string output_;
};

struct ChildReport {
    std::string failures;  // empty when every check passed and the child ended normally
    std::string output;    // what the child sent
};

// Runs body in a forked child, for anything that changes process-wide state (users, limits, signal
// dispositions, descriptors). The report comes back over a pipe that is not on 0, 1 or 2, so the
// body may close or replace the standard descriptors.
ChildReport RunInChild(const std::function<void(ChildChecks &)> &body);

// The failures of RunInChild(body), for children that send nothing.
std::string CheckInChild(const std::function<void(ChildChecks &)> &body);

// For a body that describes its own failures: returns them, empty when there were none.
std::string InChild(const std::function<std::string()> &body);

// A wait status in words: "exit 0", "signal 9", ...
std::string DescribeWaitStatus(int waitStatus);

// All ids of the calling (forked) process become user, with its group of the same number and no
// supplementary groups.
bool BecomeUser(uid_t user);

}  // namespace kestrin_test
