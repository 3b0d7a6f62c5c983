// Paths out of URLs and UTF-8 out of strings, for resource access and bundles.
#pragma once

#include "raw_buffer.h"
#include "runtime.h"

namespace cf {

enum class FilePathStatus {
    kOk,
    kNotFileUrl,       // no URL, or a URL of another scheme or host
    kUnrepresentable,  // the decoded path holds a NUL byte
    kNoMemory,
};

// The URL's file-system path, percent escapes decoded, with a trailing slash kept as written. When
// asked, a relative path is resolved along the base chain: each base's path is taken as the folder the
// path below it is relative to. out receives the bytes and a terminating NUL (out.size() counts it).
FilePathStatus CopyFilePath(CFURLRef url, bool resolveAgainstBase, RawVector<char> &out) noexcept;

// The string's UTF-8 bytes and a terminating NUL (out.size() counts it). False for a string that
// holds an unpaired surrogate, or when memory runs out.
bool CopyUtF8(CFStringRef string, RawVector<char> &out) noexcept;

}  // namespace cf
