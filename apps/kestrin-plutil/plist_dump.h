// A readable rendering of a property list for people (not a file format).
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <string>

// The whole string as UTF-8, NUL characters included. A lone surrogate becomes lossByte; with
// lossByte 0 the conversion stops there instead and the result is false.
bool StringToUtf8(CFStringRef string, UInt8 lossByte, std::string &out);

std::string DumpPropertyList(CFPropertyListRef plist);
