// An owned message dictionary whose descriptor list names this process's own descriptors (C++ only,
// header-only): giving it back closes those descriptors, then releases the dictionary. For a response
// that was received, or that a command procedure made, until it is handed on or dropped.
#pragma once

#include "platform/common/owner.h"
#include "protocol/kestrin_protocol.h"

namespace kestrin {

struct MessageTraits : PointerHandle {
    static void Dispose(CFDictionaryRef message) noexcept {
        KestrinCloseDescriptors(CFDictionaryGetValue(message, kKestrinDescriptorKey));
        CFRelease(message);
    }
};

using MessageOwner = Owner<CFDictionaryRef, MessageTraits>;

}  // namespace kestrin
