// Reading and replacing whole files, and property lists in any of the formats kestrin-plutil knows,
// with one-line reasons for failures.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <string>

#include "../../platform/common/cf_owner.h"
#include "../../platform/common/read_whole_file.h"

// Reads the whole file ("-" is standard input) in one read of its size where fstat tells one. On
// failure returns false and sets reason.
bool ReadWholeFile(const std::string &path, kestrin::FileContents &contents, std::string &reason);

// Writes bytes to path ("-" is standard output). A file is replaced atomically: the bytes go to a
// temporary file in the same folder, synced, then renamed over the target, and the folder is synced
// after the rename, so a failure never leaves the target half written and a reported success survives
// a crash. A regular file keeps its mode; anything else there gets a new file's 0666 less the umask.
// A symbolic link at path is replaced by the file, never written through, and what it pointed to is
// left as it was: run as root on a path in a folder that others can write, writing through a link
// placed there would let them aim root's write at any file.
bool WriteWholeFile(const std::string &path, const unsigned char *bytes, size_t length, std::string &reason);

// The encodings of property lists: XML, binary ("bplist00") and JSON-compatible lists.
enum class PlistFormat { kXML, kBinary, kJSON };

// "xml1", "binary1" or "json"; false for any other name.
bool ParsePlistFormat(const std::string &name, PlistFormat &format);

// Parses a document in whichever format it is: "bplist" at the start is binary; a first character
// (after whitespace and a UTF-8 byte-order mark) that can start a JSON value and not XML ('{', '[',
// '"', '-', a digit, 't', 'f', 'n') is JSON; anything else is XML. On failure returns false and sets
// reason (the parser's one line); format, when given, receives the format read.
bool ParsePropertyList(const unsigned char *bytes, size_t length, CFOptionFlags options,
                       kestrin::CFOwner<CFPropertyListRef> &plist, std::string &reason,
                       PlistFormat *format = nullptr);

// Reads and parses one file ("-" is standard input), as ParsePropertyList.
bool LoadPropertyList(const std::string &path, CFOptionFlags options,
                      kestrin::CFOwner<CFPropertyListRef> &plist, std::string &reason,
                      PlistFormat *format = nullptr);

// The document of a property list in the given format; on failure returns false and sets reason
// (what the format cannot carry).
bool EncodePropertyList(CFPropertyListRef plist, PlistFormat format, kestrin::CFOwner<CFDataRef> &document,
                        std::string &reason);
