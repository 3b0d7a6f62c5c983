// The binary property-list format ("bplist00"): reader and writer, used by CFPropertyListCreateWithData
// and CFPropertyListCreateData. Each side lives in a file of its own so that a program that reads and
// writes only XML (the privileged tool) links neither.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstddef>

namespace cf::binary {

// Every binary property list starts with these eight bytes.
constexpr unsigned char kMagic[8] = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
constexpr size_t kHeaderSize = sizeof kMagic;
constexpr size_t kTrailerSize = 32;

// A one-line reason for a refused document or object, and the error code to report it with.
struct Failure {
    CFIndex code = 0;
    char reason[160] = {};
};

// Parses a document that starts with "bplist". Null on failure, with *failure filled in.
CFPropertyListRef Read(const unsigned char *bytes, size_t length, CFOptionFlags mutabilityOption,
                       Failure *failure) noexcept;

// The document of a property list; null on failure, with *failure filled in.
CFDataRef Write(CFPropertyListRef plist, Failure *failure) noexcept;

}  // namespace cf::binary
