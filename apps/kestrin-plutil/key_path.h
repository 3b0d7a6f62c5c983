// Key paths on the command line: dictionary keys joined by dots, and the walk to the value they name.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <string>
#include <vector>

// "a.b\.c.0" gives {"a", "b.c", "0"}: a backslash before a dot or a backslash stands for that
// character; any other backslash is itself. An empty text is one empty key.
std::vector<std::string> SplitKeyPath(const std::string &text);

// Where a walk along the first count components of a path ended.
struct KeyPathStop {
    CFTypeRef value = nullptr;  // the value reached (borrowed)
    // The last dictionary on the way that is the root or an array's element, and the index of the
    // first component below it: from there to the value the path runs through dictionaries only.
    CFTypeRef dictionaryBase = nullptr;
    size_t baseComponent = 0;
};

// Walks from root along components[0, count): a dictionary is entered by key, an array by an
// all-digit component. On failure returns false and sets reason to a line naming the key that was
// missing or not a container.
bool WalkKeyPath(CFPropertyListRef root, const std::vector<std::string> &components, size_t count,
                 KeyPathStop &stop, std::string &reason);

// An all-digit component as an index; false for anything else or an index past CFIndex.
bool ParseIndex(const std::string &component, CFIndex &index);

// "a dictionary", "an array", "a string", "an integer", "a real", "a boolean", "a date", "data" or "a value".
const char *DescribeType(CFTypeRef value);

// The component as a dictionary key; null only when memory runs out or it is not UTF-8.
CFStringRef CreateKey(const std::string &component);
