// The key-path commands: -extract, -replace, -insert and -remove.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <string>
#include <vector>

#include "../../platform/common/cf_owner.h"

// How the program reads a file: on failure false, with reason set.
using PropertyListLoader = bool (*)(const std::string &path, kestrin::CFOwner<CFPropertyListRef> &plist,
                                    std::string &reason);

extern const char *const kKeyPathUsage;

bool IsKeyPathCommand(const std::string &command);

// args is the whole command line after the program name, the command first. Returns the exit status.
int RunKeyPathCommand(const std::vector<std::string> &args, PropertyListLoader load);
