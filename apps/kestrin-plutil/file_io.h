// Reading and replacing whole files, with one-line reasons for failures.
#pragma once

#include <string>

#include "../../platform/common/read_whole_file.h"

// Reads the whole file ("-" is standard input) in one read of its size where fstat tells one. On
// failure returns false and sets reason.
bool ReadWholeFile(const std::string &path, kestrin::FileContents &contents, std::string &reason);

// Writes bytes to path ("-" is standard output). A file is replaced atomically: the bytes go to a
// temporary file in the same folder, which is then renamed over the target, so a failure never
// leaves the target half written.
bool WriteWholeFile(const std::string &path, const unsigned char *bytes, size_t length, std::string &reason);
