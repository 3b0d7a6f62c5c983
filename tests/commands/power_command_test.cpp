// HandlePowerCommand alone: the power-management calls and the privilege switches are doubles defined
// here, which record each call, the effective uid they saw and the arguments, and fail on request.
// The doubles keep a simulated effective uid, so the procedure's privilege steps are checked without
// changing the test process's own ids.
#include "commands/power_command.h"

#include <CoreServices/MacErrors.h>
#include <IOKit/pwr_mgt/IOPMLib.h>
#include <errno.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tool/kestrin_tool.h"

namespace {

// Must be nonzero: the checks tell root from the real user by this number, and 0 would make the
// two the same.
constexpr uid_t kRealUser = 501;

struct Doubles {
    uid_t effectiveUid = kRealUser;
    std::string calls;  // one word per call, space-separated
    OSStatus raiseResult = noErr;
    OSStatus lowerResult = noErr;
    IOReturn powerResult = kIOReturnSuccess;
    // Neither 0 nor kRealUser, so a value left untouched cannot pass for a power call made as
    // root.
    uid_t uidAtPowerCall = 12345;
    CFDateRef date = nullptr;
    std::string identifier;
    std::string type;
};
Doubles doubles;

// The separator goes in only between words, so a raise, a schedule and a lowering read "raise
// schedule lower". Comparing that one string checks which calls were made, how often and in what
// order.
void Record(const char *call) {
    if (!doubles.calls.empty()) doubles.calls += ' ';
    doubles.calls += call;
}

std::string Utf8(CFStringRef string) {
    // CFStringGetCString fails when the text and its terminator do not fit in the buffer, so an
    // overlong string gives the fallback text too.
    char buffer[512];
    return CFStringGetCString(string, buffer, sizeof buffer, kCFStringEncodingUTF8) ? buffer
                                                                                    : "<not a string>";
}

IOReturn RecordPowerCall(const char *call, CFDateRef date, CFStringRef identifier, CFStringRef type) {
    Record(call);
    // Copied at the moment of the call, because the simulated uid is lowered again before the test
    // can look at it.
    doubles.uidAtPowerCall = doubles.effectiveUid;
    // Borrowed, not retained: the pointer is good for comparison only while the request that holds
    // the date is alive.
    doubles.date = date;
    doubles.identifier = Utf8(identifier);
    doubles.type = Utf8(type);
    return doubles.powerResult;
}

}  // namespace

// Defined outside the unnamed namespace, as are the next three functions, so that the handler's
// calls link to them.
IOReturn IOPMSchedulePowerEvent(CFDateRef date, CFStringRef identifier, CFStringRef type) noexcept {
    return RecordPowerCall("schedule", date, identifier, type);
}

IOReturn IOPMCancelScheduledPowerEvent(CFDateRef date, CFStringRef identifier, CFStringRef type) noexcept {
    return RecordPowerCall("cancel", date, identifier, type);
}

OSStatus KestrinRaiseToRoot(void) noexcept {
    Record("raise");
    // The uid changes only on success. After a refused raise it stays 501, and a power call made
    // regardless would record 501 and fail the check for root.
    if (doubles.raiseResult == noErr) doubles.effectiveUid = 0;
    return doubles.raiseResult;
}

OSStatus KestrinLowerToRealUser(void) noexcept {
    Record("lower");
    // A failed lowering leaves the simulated uid at 0, which is why the test skips its final uid
    // check for such a case.
    if (doubles.lowerResult == noErr) doubles.effectiveUid = kRealUser;
    return doubles.lowerResult;
}

namespace {

// A request value, made fresh for each case.
enum class Value { kAbsent, kDate, kString, kNumber };

struct Entry {
    Value kind;
    const char *text = nullptr;  // for strings
};

// The caller owns the returned object and must release it. Null stands for a value that is to be
// left out of the request.
CFTypeRef MakeValue(const Entry &entry) {
    switch (entry.kind) {
        case Value::kDate:
            // Counted in seconds from the start of 2001. The test compares the date object itself,
            // so the moment it names does not affect the result.
            return CFDateCreate(kCFAllocatorDefault, 900000000.0);
        case Value::kString:
            return CFStringCreateWithCString(kCFAllocatorDefault, entry.text, kCFStringEncodingUTF8);
        case Value::kNumber: {
            const SInt32 number = 7;
            return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &number);
        }
        case Value::kAbsent:
            break;
    }
    return nullptr;
}

// One row of the table: the four request values, the results the doubles are to give, and then
// what is expected. The rows are filled by position, so a new field has to be added to each of
// them in the same place.
struct Case {
    const char *name;
    Entry command;
    Entry date;
    Entry identifier;
    Entry type;
    OSStatus raiseResult;
    OSStatus lowerResult;
    IOReturn powerResult;
    OSStatus expected;
    const char *calls;
    // Null means that no power call is expected, and then the uid, date and type checks are
    // skipped as well. When this is set, typePassed must be set too, since it is compared as a
    // string.
    const char *identifierPassed;  // checked when a power call was made
    const char *typePassed;
};

const Entry kNone{Value::kAbsent};
const Entry kDate{Value::kDate};
const Entry kNumber{Value::kNumber};
Entry Str(const char *text) { return Entry{Value::kString, text}; }

// The handler has to supply this itself when the identifier is absent or not a string. An empty
// string counts as given and must arrive empty.
const char *const kDefaultIdentifier = "com.marlowfen.Brindlemoss";

// Rejected requests expect an empty call list, so validation has to finish before the raise. In
// the last row the power call and the lowering fail with different codes, which shows that the
// power call's code is the one returned.
const Case kCases[] = {
    {"no command name", kNone, kDate, kNone, kNone, noErr, noErr, 0, paramErr, "", nullptr, nullptr},
    {"command name is a number", kNumber, kDate, kNone, kNone, noErr, noErr, 0, paramErr, "", nullptr,
     nullptr},
    {"command name in lower case", Str("schedulepowerevent"), kDate, kNone, kNone, noErr, noErr, 0, paramErr,
     "", nullptr, nullptr},
    {"command name with a trailing space", Str("Install "), kNone, kNone, kNone, noErr, noErr, 0, paramErr,
     "", nullptr, nullptr},
    {"unknown command", Str("Frobnicate"), kDate, kNone, kNone, noErr, noErr, 0, paramErr, "", nullptr,
     nullptr},
    {"Install with date, identifier and type", Str("Install"), kDate, Str("org.example"), Str("wake"), noErr,
     noErr, 0, noErr, "", nullptr, nullptr},
    {"Schedule without a date", Str("SchedulePowerEvent"), kNone, Str("org.example"), Str("wake"), noErr,
     noErr, 0, paramErr, "", nullptr, nullptr},
    {"Cancel with a string as date", Str("CancelScheduledPowerEvent"), Str("2030-01-01T00:00:00Z"), kNone,
     kNone, noErr, noErr, 0, paramErr, "", nullptr, nullptr},
    {"Schedule with a date only: defaults", Str("SchedulePowerEvent"), kDate, kNone, kNone, noErr, noErr,
     kIOReturnSuccess, noErr, "raise schedule lower", kDefaultIdentifier, "wake"},
    {"Schedule with numbers as identifier and type: defaults", Str("SchedulePowerEvent"), kDate, kNumber,
     kNumber, noErr, noErr, kIOReturnSuccess, noErr, "raise schedule lower", kDefaultIdentifier, "wake"},
    {"identifier and type passed unchanged", Str("SchedulePowerEvent"), kDate, Str("org.example.Alarm"),
     Str("Fly-To-The-Moon"), noErr, noErr, kIOReturnSuccess, noErr, "raise schedule lower",
     "org.example.Alarm", "Fly-To-The-Moon"},
    {"empty identifier is a string, not a default", Str("SchedulePowerEvent"), kDate, Str(""), Str("poweron"),
     noErr, noErr, kIOReturnSuccess, noErr, "raise schedule lower", "", "poweron"},
    {"Cancel", Str("CancelScheduledPowerEvent"), kDate, Str("org.example"), Str("wakepoweron"), noErr, noErr,
     kIOReturnSuccess, noErr, "raise cancel lower", "org.example", "wakepoweron"},
    {"raising fails: its error, no power call, no lowering", Str("SchedulePowerEvent"), kDate, kNone, kNone,
     EPERM, noErr, kIOReturnSuccess, EPERM, "raise", nullptr, nullptr},
    {"power call fails: its code, still lowered", Str("CancelScheduledPowerEvent"), kDate, kNone, kNone,
     noErr, noErr, kIOReturnNotFound, kIOReturnNotFound, "raise cancel lower", kDefaultIdentifier, "wake"},
    {"lowering fails: ignored", Str("SchedulePowerEvent"), kDate, kNone, kNone, noErr, EPERM,
     kIOReturnNotPrivileged, kIOReturnNotPrivileged, "raise schedule lower", kDefaultIdentifier, "wake"},
};

CFDictionaryRef MakeRequest(const Case &c) {
    const std::pair<const char *, const Entry *> fields[] = {{"CommandName", &c.command},
                                                             {"PowerEventDate", &c.date},
                                                             {"PowerEventIdentifier", &c.identifier},
                                                             {"PowerEventType", &c.type},
                                                             {"Unrelated", &kNumber}};
    CFMutableDictionaryRef request = CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    for (const auto &[key, entry] : fields) {
        CFTypeRef value = MakeValue(*entry);
        // Absent means that the key itself is missing, since a CFDictionary with these callbacks
        // cannot hold a null value.
        if (value == nullptr) continue;
        CFStringRef keyString = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
        CFDictionarySetValue(request, keyString, value);
        // The dictionary's callbacks retained both key and value, so the references created here
        // are given up.
        CFRelease(keyString);
        CFRelease(value);
    }
    return request;
}

TEST(HandlePowerCommand, Cases) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        // Without this reset the call list would keep growing from case to case, and a uid left at
        // 0 by a failed lowering would reach the next one.
        doubles = Doubles{};
        doubles.raiseResult = c.raiseResult;
        doubles.lowerResult = c.lowerResult;
        doubles.powerResult = c.powerResult;
        CFDictionaryRef request = MakeRequest(c);
        ASSERT_NE(request, nullptr);
        // A marker address, not a dictionary: it is only compared afterwards, to show that the
        // handler left the response alone. It must never be read or released as a CF object.
        CFDictionaryRef response = reinterpret_cast<CFDictionaryRef>(&doubles);

        EXPECT_EQ(HandlePowerCommand(nullptr, request, &response), c.expected);

        EXPECT_EQ(doubles.calls, c.calls);
        EXPECT_EQ(response, reinterpret_cast<CFDictionaryRef>(&doubles)) << "response written";
        if (c.identifierPassed != nullptr) {
            EXPECT_EQ(doubles.uidAtPowerCall, 0u) << "power call made without root";
            // Pointer equality: the handler must pass on the very object in the request, not an
            // equal copy. This has to run before the request is released.
            EXPECT_EQ(doubles.date, CFDictionaryGetValue(request, CFSTR("PowerEventDate")));
            EXPECT_EQ(doubles.identifier, c.identifierPassed);
            EXPECT_EQ(doubles.type, c.typePassed);
        }
        // Root only between the raise and the lowering; a failed lowering is the caller's to repeat.
        if (c.lowerResult == noErr) {
            // Also holds where nothing was raised, or the raise failed, because the uid then never
            // left its starting value.
            EXPECT_EQ(doubles.effectiveUid, kRealUser);
        }
        CFRelease(request);
    }
}

}  // namespace
