// The key-path commands: -extract, -replace, -insert and -remove.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <string>
#include <vector>

extern const char *const kKeyPathUsage;

bool IsKeyPathCommand(const std::string &command);

// args is the whole command line after the program name, the command first. Files are read in any
// format kestrin-plutil reads, and an edited file is written back in the format it was read in.
// Returns the exit status.
int RunKeyPathCommand(const std::vector<std::string> &args);
