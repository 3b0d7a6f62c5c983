// Authorization references and their external form: the documented byte layout, the way back with its
// checks (layout, then the caller's real user), and the argument errors of each call.
#include <Security/Authorization.h>

#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/common/authorization_owner.h"
#include "security_test_support.h"

namespace {

using kestrin_test::BecomeUser;
using kestrin_test::ChildChecks;
using kestrin_test::kNobody;
using kestrin_test::RunInChild;

using kestrin::AuthorizationOwner;

// Returns the form by value, so callers can keep using its bytes after the local owner has gone
// out of scope. The checks are of the EXPECT kind because gtest's fatal ASSERT macros only work in
// functions returning void; after a failure the form still comes back, with whatever bytes it then
// holds.
AuthorizationExternalForm FormOfNewAuthorization() {
    AuthorizationExternalForm form;
    // Filling with a non-zero pattern exposes any byte the call fails to write: the reserved bytes
    // would read 0xAA instead of 0, and two unwritten identifiers would compare equal.
    memset(&form, 0xAA, sizeof form);
    AuthorizationOwner authorization;
    EXPECT_STATUS(errAuthorizationSuccess,
                  AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, authorization.out()));
    EXPECT_STATUS(errAuthorizationSuccess, AuthorizationMakeExternalForm(authorization.get(), &form));
    return form;
}

// Copies by explicit length, so zero bytes inside the form survive. The caller must keep offset +
// count within the form.
std::string Bytes(const AuthorizationExternalForm &form, size_t offset, size_t count) {
    return std::string(form.bytes + offset, count);
}

// Shifting rather than copying memory gives the same result on any host byte order. For example,
// 501 (0x1F5) becomes F5 01 00 00.
std::string LittleEndian(uint32_t value) {
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
    return bytes;
}

// Rewrites only bytes 12 to 15, leaving the magic, version, reserved bytes and identifier as they
// were, so that the user check alone decides what happens to the form.
void SetUser(AuthorizationExternalForm *form, uid_t user) {
    memcpy(form->bytes + 12, LittleEndian(user).data(), 4);
}

TEST(ExternalForm, HasTheDocumentedLayoutAndRoundTrips) {
    const AuthorizationExternalForm form = FormOfNewAuthorization();
    EXPECT_EQ(Bytes(form, 0, 8), "KestAuth");
    EXPECT_EQ(Bytes(form, 8, 1), std::string(1, '\x01'));
    // The count is spelled out because a string built from a literal of zero bytes would stop at
    // the first one and be empty.
    EXPECT_EQ(Bytes(form, 9, 3), std::string(3, '\0'));
    EXPECT_EQ(Bytes(form, 12, 4), LittleEndian(getuid()));

    AuthorizationOwner back;
    EXPECT_STATUS(errAuthorizationSuccess, AuthorizationCreateFromExternalForm(&form, back.out()));
    // Fatal, since the steps below need a real reference to export again.
    ASSERT_NE(back.get(), nullptr);
    AuthorizationExternalForm again;
    EXPECT_STATUS(errAuthorizationSuccess, AuthorizationMakeExternalForm(back.get(), &again));
    EXPECT_EQ(memcmp(&form, &again, sizeof form), 0) << "user or identifier changed on the way back";

    // Both forms come from the same user, so only the 16 identifier bytes can tell them apart.
    const AuthorizationExternalForm other = FormOfNewAuthorization();
    EXPECT_NE(Bytes(form, 16, 16), Bytes(other, 16, 16)) << "two authorizations share an identifier";
}

// Each case overwrites a few bytes of a valid form and expects a layout error, a refusal for the
// wrong user, or success. Wherever the call fails, the out-parameter must still hold the value it
// had before.
TEST(ExternalForm, DamagedFormsAreRefusedAndLeaveTheResultAlone) {
    const uid_t me = getuid();
    struct Case {
        const char *name;
        size_t offset;
        // Its length decides how many bytes are overwritten, so a zero byte has to be written as
        // std::string(1, '\0'); the literal "\0" would give an empty string and damage nothing.
        std::string bytes;
        OSStatus expected;
    };
    // The expected codes separate malformed forms from well-formed ones of another user. With uid
    // 501, a high byte of 1 gives 0x010001F5, a possible but different user, hence Denied, while
    // uid -1 is InvalidRef. Big-endian 501 is 00 00 01 F5, which reads back as 0xF5010000 and is
    // denied; root's uid 0 is the same in both orders, so that row then expects success.
    const Case cases[] = {
        {"first magic byte", 0, "k", errAuthorizationInvalidRef},
        {"last magic byte", 7, "H", errAuthorizationInvalidRef},
        {"version 0", 8, std::string(1, '\0'), errAuthorizationInvalidRef},
        {"version 2", 8, "\x02", errAuthorizationInvalidRef},
        {"first reserved byte", 9, "\x01", errAuthorizationInvalidRef},
        {"last reserved byte", 11, "\x80", errAuthorizationInvalidRef},
        {"uid -1 names no user", 12, LittleEndian(0xFFFFFFFFu), errAuthorizationInvalidRef},
        {"another uid", 12, LittleEndian(me + 1), errAuthorizationDenied},
        {"uid changed in its high byte", 15, "\x01", errAuthorizationDenied},
        {"uid written big-endian", 12, std::string{char(me >> 24), char(me >> 16), char(me >> 8), char(me)},
         me == __builtin_bswap32(me) ? errAuthorizationSuccess : errAuthorizationDenied},
        {"identifier is not checked", 20, "\x5A", errAuthorizationSuccess},
    };
    const AuthorizationExternalForm good = FormOfNewAuthorization();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a fresh copy each time, so that damage from one case doesn't carry over into
        // the next.
        AuthorizationExternalForm form = good;
        memcpy(form.bytes + c.offset, c.bytes.data(), c.bytes.size());
        // A non-null marker catches a failing call that writes null as well as one that writes a
        // reference. It is only compared, never used as an authorization.
        const auto sentinel = reinterpret_cast<AuthorizationRef>(&form);
        AuthorizationRef result = sentinel;
        EXPECT_STATUS(c.expected, AuthorizationCreateFromExternalForm(&form, &result));
        if (c.expected == errAuthorizationSuccess) {
            EXPECT_NE(result, sentinel);
            // Freed only on this branch, because after a failure the result is still the marker.
            EXPECT_STATUS(errAuthorizationSuccess, AuthorizationFree(result, kAuthorizationFlagDefaults));
        } else {
            EXPECT_EQ(result, sentinel) << "out-parameter written on failure";
        }
    }
}

class ExternalFormAcrossUsers : public testing::Test {
  protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so without root these tests are
        // reported as skipped rather than failed.
        if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    }
};

// The form is made in a child process because becoming nobody must not affect the test process,
// which has to read the form as root afterwards. The child passes the raw bytes back through its
// output.
TEST_F(ExternalFormAcrossUsers, FormMadeByAnotherUserIsDeniedToRoot) {
    const auto child = RunInChild([](ChildChecks &checks) {
        if (!checks.expect(BecomeUser(kNobody), "becoming nobody")) return;
        AuthorizationRef authorization = nullptr;
        AuthorizationExternalForm form;
        if (!checks.expectStatus(
                errAuthorizationSuccess,
                AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization),
                "creating an authorization") ||
            !checks.expectStatus(errAuthorizationSuccess, AuthorizationMakeExternalForm(authorization, &form),
                                 "making its external form"))
            return;
        // The maker itself gets its form back.
        AuthorizationRef back = nullptr;
        if (!checks.expectStatus(errAuthorizationSuccess, AuthorizationCreateFromExternalForm(&form, &back),
                                 "the maker reading its own form back"))
            return;
        (void)AuthorizationFree(back, kAuthorizationFlagDefaults);
        (void)AuthorizationFree(authorization, kAuthorizationFlagDefaults);
        checks.send(&form, sizeof form);
    });
    // Checked before the size, so that a step that failed in the child is reported by its own
    // message and not just as missing output.
    ASSERT_EQ("", child.failures);
    ASSERT_EQ(child.output.size(), sizeof(AuthorizationExternalForm));
    AuthorizationExternalForm form;
    memcpy(&form, child.output.data(), sizeof form);
    // Shows that the form really names nobody, so the refusal below comes from the user check.
    EXPECT_EQ(Bytes(form, 12, 4), LittleEndian(kNobody));
    AuthorizationRef result = nullptr;
    EXPECT_STATUS(errAuthorizationDenied, AuthorizationCreateFromExternalForm(&form, &result));
    EXPECT_EQ(result, nullptr);
}

// The real uid decides, not the effective one: a set-user-ID root tool started by nobody runs with
// real uid nobody and effective uid 0, and must accept nobody's form and refuse root's.
TEST_F(ExternalFormAcrossUsers, RealUserOfTheReaderDecides) {
    struct Case {
        const char *name;
        uid_t real;
        uid_t effective;
        uid_t formUser;
        OSStatus expected;
    };
    // In the last three rows real and effective uid differ, and a check of the effective uid would
    // give the opposite result. In the second, root's form would match effective uid 0 and be
    // accepted, but real uid nobody makes it Denied. The first row is denied under either rule.
    const Case cases[] = {
        {"root's form read by nobody", kNobody, kNobody, 0, errAuthorizationDenied},
        {"root's form in a set-user-ID start by nobody", kNobody, 0, 0, errAuthorizationDenied},
        {"nobody's form in a set-user-ID start by nobody", kNobody, 0, kNobody, errAuthorizationSuccess},
        {"root's form with only the effective uid lowered", 0, kNobody, 0, errAuthorizationSuccess},
    };
    // Made once as root; each case then only swaps the uid in a copy. That is enough to stand for
    // another user's form, since the identifier isn't checked.
    const AuthorizationExternalForm rootForm = FormOfNewAuthorization();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AuthorizationExternalForm form = rootForm;
        SetUser(&form, c.formUser);
        const auto child = RunInChild([&](ChildChecks &checks) {
            // Sets real, effective and saved uid in one call, with the saved one 0 in every case.
            // It runs in the child, so the next case starts from a parent that is still root.
            if (!checks.expect(setresuid(c.real, c.effective, 0) == 0, "setting the user ids")) return;
            AuthorizationRef result = nullptr;
            const OSStatus status = AuthorizationCreateFromExternalForm(&form, &result);
            if (result != nullptr) (void)AuthorizationFree(result, kAuthorizationFlagDefaults);
            // The status is sent back rather than judged here, so the parent can compare it under
            // the case's trace.
            checks.send(&status, sizeof status);
        });
        ASSERT_EQ("", child.failures);
        ASSERT_EQ(child.output.size(), sizeof(OSStatus));
        OSStatus status;
        memcpy(&status, child.output.data(), sizeof status);
        EXPECT_STATUS(c.expected, status);
    }
}

TEST(AuthorizationCalls, ArgumentErrors) {
    AuthorizationOwner authorization;
    EXPECT_STATUS(errAuthorizationSuccess,
                  AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, authorization.out()));
    AuthorizationExternalForm form = FormOfNewAuthorization();
    // A second copy of the valid reference, handed to calls that must fail. If one of them writes
    // to it, it no longer equals the owner's reference and the check in the loop reports it.
    AuthorizationRef untouched = authorization.get();
    struct Case {
        const char *name;
        std::function<OSStatus()> call;
        OSStatus expected;
    };
    // The lambdas capture the locals above by reference and run only in the loop. Order matters
    // for the free with an unknown flag: it must be refused before anything is released, because
    // later rows still use the same authorization.
    const Case cases[] = {
        {"free null", [] { return AuthorizationFree(nullptr, kAuthorizationFlagDefaults); },
         errAuthorizationInvalidRef},
        {"free null, destroying rights",
         [] { return AuthorizationFree(nullptr, kAuthorizationFlagDestroyRights); },
         errAuthorizationInvalidRef},
        {"free with an unknown flag", [&] { return AuthorizationFree(authorization.get(), 1u << 20); },
         errAuthorizationInvalidFlags},
        {"external form of null", [&] { return AuthorizationMakeExternalForm(nullptr, &form); },
         errAuthorizationInvalidRef},
        {"external form into null",
         [&] { return AuthorizationMakeExternalForm(authorization.get(), nullptr); },
         errAuthorizationInvalidPointer},
        {"from a null form", [&] { return AuthorizationCreateFromExternalForm(nullptr, &untouched); },
         errAuthorizationInvalidPointer},
        {"from a form into null", [&] { return AuthorizationCreateFromExternalForm(&form, nullptr); },
         errAuthorizationInvalidPointer},
        {"create with an unknown flag",
         [&] { return AuthorizationCreate(nullptr, nullptr, 1u << 30, &untouched); },
         errAuthorizationInvalidFlags},
        {"create with the flag that belongs to free",
         [&] { return AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDestroyRights, &untouched); },
         errAuthorizationInvalidFlags},
        {"create without a place for the reference",
         [] { return AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, nullptr); },
         errAuthorizationSuccess},
        {"privileged reference into null",
         [] { return AuthorizationCopyPrivilegedReference(nullptr, kAuthorizationFlagDefaults); },
         errAuthorizationInvalidPointer},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STATUS(c.expected, c.call());
        EXPECT_EQ(untouched, authorization.get()) << "out-parameter written on failure";
    }
}

// Asks for a named right with four request flags set and expects plain success, with a form that
// carries the caller's uid as usual. The same item serves as right and environment, as its content
// should make no difference.
TEST(AuthorizationCalls, RightsAndEnvironmentAreNotEvaluated) {
    AuthorizationItem item = {"system.privilege.admin", 0, nullptr, 0};
    AuthorizationRights rights = {1, &item};
    AuthorizationEnvironment environment = {1, &item};
    const AuthorizationFlags flags = kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights |
                                     kAuthorizationFlagPartialRights | kAuthorizationFlagPreAuthorize;
    AuthorizationRef authorization = nullptr;
    EXPECT_STATUS(errAuthorizationSuccess, AuthorizationCreate(&rights, &environment, flags, &authorization));
    ASSERT_NE(authorization, nullptr);
    AuthorizationExternalForm form;
    EXPECT_STATUS(errAuthorizationSuccess, AuthorizationMakeExternalForm(authorization, &form));
    EXPECT_EQ(Bytes(form, 12, 4), LittleEndian(getuid()));
    // The destroy flag is accepted here, on a valid reference, whereas AuthorizationCreate rejects
    // it as an invalid flag in the test above.
    EXPECT_STATUS(errAuthorizationSuccess, AuthorizationFree(authorization, kAuthorizationFlagDestroyRights));
}

}  // namespace
