// The external form of an authorization as the tool and the trampoline check it: any 32 bytes through
// AuthorizationCreateFromExternalForm and KestrinGetExternalFormUser, against the documented layout
// (magic "KestAuth", version 1, three zero bytes, a little-endian user ID that is not (uid_t)-1, 16
// bytes of identifier). A well-formed form gives its user to the trampoline and an authorization only
// to that user's own process (errAuthorizationDenied for another), whose form is the same 32 bytes; any
// other form is errAuthorizationInvalidRef to both, with nothing written. Other sizes are not forms.
#include <Security/Authorization.h>
#include <unistd.h>

#include <cstring>

#include "launch_handoff.h"
#include "plist_fuzz_support.h"

using plist_fuzz::Check;

namespace {

// The user a well-formed form names, or false.
bool WellFormed(const uint8_t *form, uid_t *user) {
    if (std::memcmp(form, "KestAuth", 8) != 0 || form[8] != 1 || form[9] != 0 || form[10] != 0 ||
        form[11] != 0)
        return false;
    *user = static_cast<uid_t>(form[12]) | static_cast<uid_t>(form[13]) << 8 |
            static_cast<uid_t>(form[14]) << 16 | static_cast<uid_t>(form[15]) << 24;
    return *user != static_cast<uid_t>(-1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    if (size != kAuthorizationExternalFormLength) return -1;
    AuthorizationExternalForm form;
    std::memcpy(form.bytes, bytes, sizeof form.bytes);
    uid_t named = 0;
    const bool wellFormed = WellFormed(bytes, &named);

    const uid_t untouched = 12345;
    uid_t user = untouched;
    const OSStatus userStatus = KestrinGetExternalFormUser(&form, &user);
    if (wellFormed) {
        Check(userStatus == errAuthorizationSuccess && user == named, "trampoline reads another user");
    } else {
        Check(userStatus == errAuthorizationInvalidRef && user == untouched,
              "trampoline takes a malformed form");
    }

    AuthorizationRef authorization = nullptr;
    const OSStatus status = AuthorizationCreateFromExternalForm(&form, &authorization);
    if (!wellFormed) {
        Check(status == errAuthorizationInvalidRef && authorization == nullptr, "a malformed form is taken");
    } else if (named != getuid()) {
        Check(status == errAuthorizationDenied && authorization == nullptr, "another user's form is taken");
    } else {
        Check(status == errAuthorizationSuccess && authorization != nullptr,
              "the user's own form is refused");
        AuthorizationExternalForm again;
        Check(AuthorizationMakeExternalForm(authorization, &again) == errAuthorizationSuccess &&
                  std::memcmp(again.bytes, form.bytes, sizeof form.bytes) == 0,
              "the authorization's form differs from the one it came from");
        Check(AuthorizationFree(authorization, kAuthorizationFlagDefaults) == errAuthorizationSuccess,
              "free");
    }
    return 0;
}
