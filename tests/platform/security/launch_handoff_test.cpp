// The launch hand-off: the launcher's side places a sealed memfd at descriptor 3, and
// AuthorizationCopyPrivilegedReference believes it only in a process started as the trampoline starts
// the tool (effective uid 0, real uid the form's user) and only when descriptor 3 is exactly that memfd,
// made by root. Every case runs in a forked child: they all change descriptor 3 or the ids.
#include <Security/Authorization.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fsuid.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "launch_handoff.h"
#include "security_test_support.h"

namespace {

using kestrin_test::BecomeUser;
using kestrin_test::CheckInChild;
using kestrin_test::ChildChecks;
using kestrin_test::kNobody;
using kestrin_test::RunInChild;

// Patches a real authorization's exported form instead of building one by hand, so everything but
// the user stays well formed. The user id fills bytes 12 to 15, lowest byte first: user 258
// (0x102) gives 2, 1, 0, 0. The form outlives its authorization, which is freed here.
AuthorizationExternalForm FormNaming(uid_t user) {
    AuthorizationRef authorization = nullptr;
    AuthorizationExternalForm form;
    EXPECT_STATUS(errAuthorizationSuccess,
                  AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization));
    EXPECT_STATUS(errAuthorizationSuccess, AuthorizationMakeExternalForm(authorization, &form));
    (void)AuthorizationFree(authorization, kAuthorizationFlagDefaults);
    // A launch carries the client's form, not root's: the copy must not ask for the caller's uid.
    for (int i = 0; i < 4; ++i) form.bytes[12 + i] = static_cast<char>(user >> (8 * i));  // little-endian
    return form;
}

// The ids the trampoline gives the tool it starts for nobody.
bool AsLaunchedForNobody() { return setresuid(kNobody, 0, 0) == 0; }

// Takes ownership of fd: whether the move works or not, the original number is closed, so the
// descriptor is not left open twice. A negative fd, as from a failed open, is reported as false.
bool MoveToDescriptor3(int fd) {
    if (fd < 0) return false;
    // With fd already 3, dup2 would change nothing and the close below would then close the very
    // descriptor wanted.
    if (fd == 3) return true;
    const bool moved = dup2(fd, 3) == 3;
    close(fd);
    return moved;
}

// EBADF means that nothing was open at 3, which is the state wanted, so it counts as success.
bool CloseDescriptor3() { return close(3) == 0 || errno == EBADF; }

// The reading end of an empty pipe at descriptor 3, its writing end left open.
bool PipeAt3() {
    // A read from this pipe would block, as nothing is written to it, so a callee that read
    // descriptor 3 before looking at its kind would hang here.
    int fds[2];
    return pipe(fds) == 0 && MoveToDescriptor3(fds[0]);
}

// A memfd at descriptor 3 holding bytes, with the given name, creation flags and seals.
bool MemfdAt3(const char *name, const std::string &bytes, unsigned creationFlags, int seals) {
    const int fd = memfd_create(name, creationFlags);
    // The bytes must be written before the seals go on, because F_SEAL_WRITE makes later writes
    // fail.
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return false;
    // Without MFD_ALLOW_SEALING the kernel starts a memfd with F_SEAL_SEAL set and would refuse
    // this call, so callers that omit the flag pass 0 for seals.
    if (seals != 0 && fcntl(fd, F_ADD_SEALS, seals) != 0) return false;
    return MoveToDescriptor3(fd);
}

// The length is given explicitly because a form may hold zero bytes, at which a plain C string
// would end.
std::string FormBytes(const AuthorizationExternalForm &form) {
    return std::string(form.bytes, sizeof form.bytes);
}

// The last three seals fix the content and the size; F_SEAL_SEAL fixes the set of seals itself.
constexpr int kAllSeals = F_SEAL_SEAL | F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK;

// What a child reports about one call of AuthorizationCopyPrivilegedReference.
struct CopyOutcome {
    // A value that none of the tests expects: if the child reports nothing, this default reaches
    // the caller and the status check fails instead of passing by accident.
    OSStatus status = 1;
    bool resultNull = false;
    bool descriptor3Open = false;
    char form[kAuthorizationExternalFormLength] = {};
};

// Calls AuthorizationCopyPrivilegedReference in a child after setup.
CopyOutcome CopyInChild(const std::function<bool()> &setup) {
    // The call runs in the child, but the test judges it in the parent: failures come back as text
    // and the outcome as raw bytes, so CopyOutcome must hold plain data and no pointers.
    const auto child = RunInChild([&](ChildChecks &checks) {
        // Returning before the send leaves the output empty, so the parent keeps the defaults of
        // CopyOutcome.
        if (!checks.expect(setup(), "the child's setup failed")) return;
        CopyOutcome outcome;
        // A non-null marker, not a real reference: finding null after the call proves that the
        // call itself stored it.
        AuthorizationRef result = reinterpret_cast<AuthorizationRef>(&outcome);
        outcome.status = AuthorizationCopyPrivilegedReference(&result, kAuthorizationFlagDefaults);
        outcome.resultNull = result == nullptr;
        outcome.descriptor3Open = fcntl(3, F_GETFD) != -1;
        if (result != nullptr) {
            AuthorizationExternalForm form;
            checks.expectStatus(errAuthorizationSuccess, AuthorizationMakeExternalForm(result, &form),
                                "the external form of the copied reference");
            // The reference means something only in this child, so its external form is what
            // travels to the parent.
            memcpy(outcome.form, form.bytes, sizeof form.bytes);
            (void)AuthorizationFree(result, kAuthorizationFlagDefaults);
        }
        checks.send(&outcome, sizeof outcome);
    });
    CopyOutcome outcome;
    EXPECT_EQ("", child.failures);
    // Anything but a complete outcome is ignored, and the failing defaults stand.
    if (child.output.size() == sizeof outcome) memcpy(&outcome, child.output.data(), sizeof outcome);
    return outcome;
}

class LaunchHandOff : public testing::Test {
  protected:
    void SetUp() override {
        // The children need root to choose their ids and the memfd's owner. Skipping in SetUp also
        // keeps the test body from running with form_ unfilled.
        if (geteuid() != 0 || getuid() != 0) GTEST_SKIP() << "a launch hand-off is believed only by root";
        form_ = FormNaming(kNobody);
    }
    // Replaces descriptor 3 of the calling process, so call it only inside a child.
    bool place() const { return KestrinPlaceLaunchAuthorization(&form_) == errAuthorizationSuccess; }

    AuthorizationExternalForm form_;
};

TEST_F(LaunchHandOff, FoundOnlyAsTheTrampolineStartsTheToolAndOnlyFromRoot) {
    struct Case {
        const char *name;
        uid_t real;
        uid_t effective;
        uid_t memfdOwner;  // the file system uid that creates the memfd
        uid_t formUser;
        bool found;
    };
    // A row is found only when the effective uid is 0, root made the memfd and the form names the
    // real uid; each refused row breaks one of these.
    const Case cases[] = {
        {"launched for nobody (real uid nobody, effective 0)", kNobody, 0, 0, kNobody, true},
        {"launched for root", 0, 0, 0, 0, true},
        {"a form naming another user than the real one", kNobody, 0, 0, 0, false},
        {"the effective uid lowered", kNobody, kNobody, 0, kNobody, false},
        {"nobody throughout", kNobody, kNobody, 0, kNobody, false},
        // All a set-user-ID start by nobody can hold: a memfd that nobody made.
        {"a memfd made by nobody, in a set-user-ID start by nobody", kNobody, 0, kNobody, kNobody, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const AuthorizationExternalForm form = FormNaming(c.formUser);
        const CopyOutcome outcome = CopyInChild([&] {
            (void)setfsuid(c.memfdOwner);
            // A new memfd belongs to the file system uid, so changing that alone picks the owner
            // while the process otherwise stays root. It is set back to 0 before the ids change.
            const bool placed = KestrinPlaceLaunchAuthorization(&form) == errAuthorizationSuccess;
            (void)setfsuid(0);
            // The ids come last, since setresuid also moves the file system uid to the new
            // effective uid, and a memfd made after that could have the wrong owner.
            return placed && setresuid(c.real, c.effective, 0) == 0;
        });
        EXPECT_STATUS(c.found ? errAuthorizationSuccess : errAuthorizationInvalidRef, outcome.status);
        EXPECT_EQ(outcome.resultNull, !c.found);
        EXPECT_TRUE(outcome.descriptor3Open) << "descriptor 3 is the reset's to close";
        if (c.found) {
            EXPECT_EQ(std::string(outcome.form, sizeof outcome.form), FormBytes(form));
        }
    }
}

TEST_F(LaunchHandOff, RefusesAnyOtherDescriptor3) {
    const std::string form = FormBytes(form_);
    std::string damaged = form;
    // Only byte 0 is overwritten; the user in bytes 12 to 15, the length, the name and the seals
    // stay as wanted, so the refusal must come from the form's content.
    damaged[0] = 'k';
    const char *name = auth::kLaunchAuthorizationName;
    struct Case {
        const char *name;
        std::function<bool()> setup;
    };
    // The near misses sit right beside the accepted values: 31 and 33 bytes around the form's 32,
    // and names one character shorter and longer, which a comparison of prefixes would let
    // through.
    const Case cases[] = {
        {"descriptor 3 closed", CloseDescriptor3},
        {"plain file holding a valid form",
         [&] {
             char path[] = "/tmp/kestrin-handoff-XXXXXX";
             // mkstemp writes the final name into path, so path has to be a writable array. The
             // file is unlinked at once and lives on through its descriptor.
             const int fd = mkstemp(path);
             const bool written = fd >= 0 && write(fd, form.data(), form.size()) == 32;
             (void)unlink(path);
             return written && MoveToDescriptor3(fd);
         }},
        {"memfd not sealed", [&] { return MemfdAt3(name, form, MFD_ALLOW_SEALING, 0); }},
        {"memfd that cannot be sealed", [&] { return MemfdAt3(name, form, 0, 0); }},
        {"memfd sealed against size changes only",
         [&] { return MemfdAt3(name, form, MFD_ALLOW_SEALING, F_SEAL_GROW | F_SEAL_SHRINK); }},
        {"memfd of 31 bytes",
         [&] { return MemfdAt3(name, form.substr(0, 31), MFD_ALLOW_SEALING, kAllSeals); }},
        {"memfd of 33 bytes", [&] { return MemfdAt3(name, form + "x", MFD_ALLOW_SEALING, kAllSeals); }},
        {"memfd of another name",
         [&] { return MemfdAt3("kestrin-launch-authorizatio", form, MFD_ALLOW_SEALING, kAllSeals); }},
        {"memfd of a longer name",
         [&] { return MemfdAt3("kestrin-launch-authorization2", form, MFD_ALLOW_SEALING, kAllSeals); }},
        {"sealed memfd holding a damaged form",
         [&] { return MemfdAt3(name, damaged, MFD_ALLOW_SEALING, kAllSeals); }},
        {"pipe whose writer stays open", PipeAt3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Root makes each descriptor, so only the descriptor itself differs from a real hand-off.
        const CopyOutcome outcome = CopyInChild([&] { return c.setup() && AsLaunchedForNobody(); });
        EXPECT_STATUS(errAuthorizationInvalidRef, outcome.status);
        EXPECT_TRUE(outcome.resultNull);
    }
}

TEST_F(LaunchHandOff, CopyWithFlagsIsRefusedAndYieldsNull) {
    // The child returns its failures as text, so an empty string means that every check passed.
    // The ids stay root's while the form names nobody, yet the status expected is the one for the
    // flags.
    EXPECT_EQ("", CheckInChild([&](ChildChecks &checks) {
                  if (!checks.expect(place(), "placing the form")) return;
                  AuthorizationRef result = reinterpret_cast<AuthorizationRef>(&form_);
                  checks.expectStatus(
                      errAuthorizationInvalidFlags,
                      AuthorizationCopyPrivilegedReference(&result, kAuthorizationFlagInteractionAllowed),
                      "the copy");
                  checks.expect(result == nullptr, "the copy's result is not null");
              }));
}

// How many of this process's descriptors are the hand-off memfd.
int CountHandOffDescriptors() {
    // Returns -1 when the folder cannot be opened, which no caller can mistake for the expected
    // count of 1.
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent *entry = readdir(dir)) {
        char link[256];
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        // readlink adds no terminating zero, so one byte of the buffer is kept back for it.
        const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
        // The entries "." and ".." are folders, not links; readlink fails on them and they are
        // passed over.
        if (n < 0) continue;
        link[n] = '\0';
        // The kernel shows a memfd as "/memfd:", its name and " (deleted)". Comparing the whole
        // text leaves out memfds with longer names.
        if (strcmp(link, "/memfd:kestrin-launch-authorization (deleted)") == 0) ++count;
    }
    closedir(dir);
    return count;
}

TEST_F(LaunchHandOff, PlacesOneDescriptor3OpenAcrossExec) {
    struct Case {
        const char *name;
        std::function<bool()> before;
    };
    const Case cases[] = {
        // The memfd itself then lands on 3 and must lose its close-on-exec flag.
        {"descriptor 3 free", CloseDescriptor3},
        {"descriptor 3 taken by a pipe", PipeAt3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ("", CheckInChild([&](ChildChecks &checks) {
                      if (!checks.expect(c.before() && place() && AsLaunchedForNobody(),
                                         "placing the form as for nobody"))
                          return;
                      // F_GETFD gives 0 only for an open descriptor without flags: a closed one
                      // gives -1, one marked close-on-exec gives FD_CLOEXEC.
                      checks.expect(fcntl(3, F_GETFD) == 0, "descriptor 3 is not open without close-on-exec");
                      // A count of 2 would mean that the memfd was copied to 3 while its first
                      // number stayed open too.
                      checks.expect(CountHandOffDescriptors() == 1, "not exactly one hand-off descriptor");
                      AuthorizationRef result = nullptr;
                      if (!checks.expectStatus(
                              errAuthorizationSuccess,
                              AuthorizationCopyPrivilegedReference(&result, kAuthorizationFlagDefaults),
                              "the copy"))
                          return;
                      AuthorizationExternalForm found;
                      checks.expectStatus(errAuthorizationSuccess,
                                          AuthorizationMakeExternalForm(result, &found),
                                          "the external form of the copy");
                      (void)AuthorizationFree(result, kAuthorizationFlagDefaults);
                      checks.expect(FormBytes(found) == FormBytes(form_),
                                    "the copy is not the placed authorization");
                  }));
    }
}

TEST_F(LaunchHandOff, MalformedFormIsNotPlaced) {
    AuthorizationExternalForm damaged = form_;
    // The user in bytes 12 to 15 is still nobody, so the form is refused for its shape and not for
    // whom it names.
    damaged.bytes[8] = 2;
    EXPECT_EQ("", CheckInChild([&](ChildChecks &checks) {
                  if (!checks.expect(PipeAt3(), "a pipe at descriptor 3")) return;
                  checks.expectStatus(errAuthorizationInvalidRef, KestrinPlaceLaunchAuthorization(&damaged),
                                      "placing a damaged form");
                  checks.expectStatus(errAuthorizationInvalidPointer,
                                      KestrinPlaceLaunchAuthorization(nullptr), "placing null");
                  struct stat status;
                  // Checked after both refused calls: a memfd would show as a regular file, so a
                  // FIFO proves that neither call replaced descriptor 3.
                  checks.expect(fstat(3, &status) == 0 && S_ISFIFO(status.st_mode),
                                "descriptor 3 is no longer the pipe");
              }));
}

TEST(ExternalFormUser, NamesTheFormsUserOrRefusesTheForm) {
    AuthorizationExternalForm form = FormNaming(kNobody);
    // A marker that shows whether the call wrote its result. It is set again before the refused
    // form, because the first call overwrites it with nobody.
    uid_t user = 12345;
    EXPECT_STATUS(errAuthorizationSuccess, KestrinGetExternalFormUser(&form, &user));
    EXPECT_EQ(user, kNobody);
    form.bytes[10] = 1;
    user = 12345;
    EXPECT_STATUS(errAuthorizationInvalidRef, KestrinGetExternalFormUser(&form, &user));
    EXPECT_EQ(user, 12345u);
    EXPECT_STATUS(errAuthorizationInvalidPointer, KestrinGetExternalFormUser(nullptr, &user));
    EXPECT_STATUS(errAuthorizationInvalidPointer, KestrinGetExternalFormUser(&form, nullptr));
}

TEST(PrivilegedReference, OutsideALaunchFailsAndYieldsNull) {
    // Whatever the test runner left at descriptor 3, and whoever runs the test.
    EXPECT_EQ("", CheckInChild([](ChildChecks &checks) {
                  // Only root has to change its ids; for anyone else the effective uid already
                  // rules out a launch.
                  if (!checks.expect(geteuid() != 0 || BecomeUser(kNobody), "becoming nobody")) return;
                  AuthorizationRef result = reinterpret_cast<AuthorizationRef>(&result);
                  checks.expectStatus(
                      errAuthorizationInvalidRef,
                      AuthorizationCopyPrivilegedReference(&result, kAuthorizationFlagDefaults), "the copy");
                  checks.expect(result == nullptr, "the copy's result is not null");
              }));
    // Here the ids stay those of the test's runner. Run as root, the effective uid would pass, and
    // the closed descriptor 3 is what makes the call fail.
    const CopyOutcome asIs = CopyInChild(CloseDescriptor3);
    EXPECT_STATUS(errAuthorizationInvalidRef, asIs.status);
    EXPECT_TRUE(asIs.resultNull);
}

}  // namespace
