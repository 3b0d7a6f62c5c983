// Helpers for the File and Folder Manager suites: references from paths and back, names as UTF-16.
#pragma once

#include <CoreServices/CoreServices.h>

#include <string>

namespace cstest {

inline FSRef RefFor(const std::string &path) {
    FSRef ref{};
    (void)FSPathMakeRef(reinterpret_cast<const UInt8 *>(path.c_str()), &ref, nullptr);
    return ref;
}

inline std::string PathOf(const FSRef &ref) {
    UInt8 path[1024];
    if (FSRefMakePath(&ref, path, sizeof path) != noErr) return "<no path>";
    return reinterpret_cast<const char *>(path);
}

// UTF-16 units of a name written in ASCII or given as units.
inline std::u16string Name(const std::string &ascii) { return std::u16string(ascii.begin(), ascii.end()); }

inline const UniChar *Units(const std::u16string &name) {
    return reinterpret_cast<const UniChar *>(name.data());
}

}  // namespace cstest
