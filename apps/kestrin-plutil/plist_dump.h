// A readable rendering of a property list for people (not a file format).
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <string>

std::string DumpPropertyList(CFPropertyListRef plist);
