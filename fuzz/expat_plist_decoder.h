// An independent decoder of XML property lists on top of libexpat, the oracle of the differential
// fuzz target. Its own value rules follow docs/property-lists.md; it may accept more than the
// library's reader, never less, wherever expat finds the document well formed.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstddef>
#include <cstdint>

namespace plist_fuzz {

struct ExpatResult {
    bool wellFormed;          // expat parsed the whole document without an error
    CFPropertyListRef plist;  // the decoded value (owned), or null
};

// Parses the whole buffer in one XML_Parse call. An internal DTD subset stops the parser as soon
// as the doctype handler reports it; parameter entities and external entities stay disabled.
ExpatResult DecodeWithExpat(const uint8_t *bytes, size_t size);

}  // namespace plist_fuzz
