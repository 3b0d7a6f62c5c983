// Power-event requests as the client's tests send them, and a look into the sandbox event store.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/pwr_mgt/IOPMLib.h>

#include "platform/common/cf_owner.h"

namespace client_test {

// A new request {"CommandName": command, "PowerEventType": auto-wake} with the date and identifier
// when they are given.
inline CFDictionaryRef PowerEventRequest(CFStringRef command, CFDateRef date, CFStringRef identifier) {
    CFMutableDictionaryRef request = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                               &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(request, CFSTR("CommandName"), command);
    if (date != nullptr) CFDictionarySetValue(request, CFSTR("PowerEventDate"), date);
    if (identifier != nullptr) CFDictionarySetValue(request, CFSTR("PowerEventIdentifier"), identifier);
    CFDictionarySetValue(request, CFSTR("PowerEventType"), CFSTR(kIOPMAutoWake));
    return request;
}

// Whether the sandbox store holds an event with this date and identifier.
inline bool IsScheduled(CFDateRef date, CFStringRef identifier) {
    kestrin::CFOwner<CFArrayRef> events(IOPMCopyScheduledPowerEvents());
    for (CFIndex i = 0; events && i < CFArrayGetCount(events.get()); ++i) {
        auto event = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(events.get(), i));
        CFTypeRef time = CFDictionaryGetValue(event, CFSTR(kIOPMPowerEventTimeKey));
        CFTypeRef by = CFDictionaryGetValue(event, CFSTR(kIOPMPowerEventAppNameKey));
        if (time != nullptr && by != nullptr && CFEqual(time, date) && CFEqual(by, identifier)) return true;
    }
    return false;
}

}  // namespace client_test
