// A URL's file-system path in the client's one path buffer (internal to the client).
#pragma once

#include <CoreFoundation/CoreFoundation.h>

namespace kestrin::client {

// Every path the client makes from a URL or an FSRef, terminating NUL included.
inline constexpr CFIndex kPathBytes = 1024;

// The URL's path resolved against its base, NUL-terminated; false for a NULL URL, a URL that is no
// file URL, and a path that needs more than kPathBytes.
inline bool UrlPath(CFURLRef url, char (&path)[kPathBytes]) noexcept {
    return url != nullptr &&
           CFURLGetFileSystemRepresentation(url, true, reinterpret_cast<UInt8 *>(path), kPathBytes);
}

}  // namespace kestrin::client
