// The request cycle: one request in, one response out, with the command's status inside it.
//
// Invariants:
// - nothing is written unless a complete response exists;
// - the command procedure's response dictionary is never modified (a copy carries the error number);
// - once a response exists, the descriptors it names are closed here, whether or not it went out.
#include <CoreServices/MacErrors.h>

#include "platform/common/cf_owner.h"
#include "plist/pl_store.h"
#include "plist/pl_utilities.h"
#include "protocol/kestrin_protocol.h"
#include "protocol/message_owner.h"
#include "tool/kestrin_tool.h"

namespace {

using ResponseOwner = kestrin::MessageOwner;

// Holds a dictionary in place of the held one; the old one is released without closing its
// descriptors, which the new one names too.
void ReplaceResponse(ResponseOwner &response, CFDictionaryRef replacement) noexcept {
    const kestrin::CFOwner<CFDictionaryRef> old(response.release());
    response.reset(replacement);
}

// Puts the command's status under the error-number key, into a copy of the procedure's response or
// into a new dictionary.
OSStatus AddErrorNumber(ResponseOwner &response, OSStatus commandStatus) noexcept {
    SInt32 value = commandStatus;
    kestrin::CFOwner<CFNumberRef> number(CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value));
    OSStatus err = PLErrorFromPointer(number.get());
    if (err != noErr) return err;

    if (response.get() != nullptr) {
        CFMutableDictionaryRef copy = CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, response.get());
        err = PLErrorFromPointer(copy);
        if (err != noErr) return err;
        ReplaceResponse(response, copy);
        // A response without the key must not go out.
        return PLErrorFromBoolean(kestrin::DictionarySetValue(copy, kKestrinErrorNumberKey, number.get()));
    }
    const void *key = kKestrinErrorNumberKey;
    const void *numberValue = number.get();
    CFDictionaryRef created =
        CFDictionaryCreate(kCFAllocatorDefault, &key, &numberValue, 1, &kCFTypeDictionaryKeyCallBacks,
                           &kCFTypeDictionaryValueCallBacks);
    err = PLErrorFromPointer(created);
    if (err != noErr) return err;
    ReplaceResponse(response, created);
    return noErr;
}

}  // namespace

OSStatus KestrinRunOneRequest(int fdIn, int fdOut, AuthorizationRef authorization,
                              KestrinCommandProc commandProc) noexcept {
    kestrin::CFOwner<CFDictionaryRef> request;
    OSStatus err = KestrinReadPlist(fdIn, request.out());
    if (err != noErr) return err;

    CFDictionaryRef procedureResponse = nullptr;
    const OSStatus commandStatus = commandProc(authorization, request.get(), &procedureResponse);
    // Whatever the procedure did with root, the rest of the cycle runs as the user.
    (void)KestrinLowerToRealUser();
    ResponseOwner response(procedureResponse);

    // A procedure that put its own error number there has said what the client is to read.
    if (response.get() == nullptr || !CFDictionaryContainsKey(response.get(), kKestrinErrorNumberKey)) {
        err = AddErrorNumber(response, commandStatus);
        if (err != noErr) return err;
    }
    return KestrinSendMessage(response.get(), fdOut);
}
