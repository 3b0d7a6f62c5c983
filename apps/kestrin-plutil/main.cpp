// kestrin-plutil: check, convert and print property lists (XML, binary and JSON-compatible).
#include <CoreFoundation/CoreFoundation.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../../platform/common/cf_owner.h"
#include "edit_commands.h"
#include "file_io.h"
#include "messages.h"
#include "plist_dump.h"

namespace {

constexpr const char *kUsage =
    "Usage: kestrin-plutil -lint FILE...\n"
    "       kestrin-plutil -convert xml1|binary1|json [-o OUT|-] FILE\n"
    "       kestrin-plutil -p FILE\n"
    "\n"
    "  -lint FILE...         check that each FILE is a property list; prints \"FILE: OK\" or the reason\n"
    "  -convert FORMAT FILE  rewrite FILE as an XML (xml1), binary (binary1) or JSON (json) property list\n"
    "                        (in place, or to OUT; - is standard output)\n"
    "  -p FILE               print FILE's property list in a form for people\n"
    "  -h, --help            show this help\n"
    "\n"
    "FILE may be - for standard input, in any of the three formats. Exit status: 0 on success, 1 on any\n"
    "failure.\n";

// Reads and parses one file in any format; on failure reason says why.
bool Load(const std::string &path, kestrin::CFOwner<CFPropertyListRef> &plist, std::string &reason) {
    // Immutable containers are enough, since Lint, Convert and Print only read the value; code
    // that edits a plist must ask for mutable ones itself.
    return LoadPropertyList(path, kCFPropertyListImmutable, plist, reason);
}

// A bad file does not stop the run: its reason goes to standard output where "OK" would stand, and
// status stays 1 from then on. With good, bad and good files, three lines are printed and the
// result is 1.
int Lint(const std::vector<std::string> &files) {
    if (files.empty()) return UsageError("-lint needs at least one file");
    int status = 0;
    for (const std::string &file : files) {
        kestrin::CFOwner<CFPropertyListRef> plist;
        std::string reason;
        if (Load(file, plist, reason)) {
            std::printf("%s: OK\n", file.c_str());
        } else {
            std::printf("%s: %s\n", file.c_str(), reason.c_str());
            status = 1;
        }
    }
    return status;
}

// An empty output means in place, so the file is read, encoded in full and only then written over.
// A document that cannot be expressed in the chosen format fails at the encoding step, before the
// target is touched.
int Convert(const std::string &format, const std::string &output, const std::vector<std::string> &files) {
    PlistFormat to;
    if (!ParsePlistFormat(format, to)) {
        return UsageError("unsupported format '" + format + "' (xml1, binary1 or json)");
    }
    if (files.size() != 1) return UsageError("-convert takes exactly one file");
    const std::string &file = files[0];
    kestrin::CFOwner<CFPropertyListRef> plist;
    std::string reason;
    if (!Load(file, plist, reason)) return Fail(file, reason);
    kestrin::CFOwner<CFDataRef> document;
    if (!EncodePropertyList(plist.get(), to, document, reason)) return Fail(file, reason);
    // From here on failures name the target, not the source, since it is the write that went
    // wrong.
    const std::string &target = output.empty() ? file : output;
    if (!WriteWholeFile(target, CFDataGetBytePtr(document.get()),
                        static_cast<size_t>(CFDataGetLength(document.get())), reason)) {
        return Fail(target, reason);
    }
    return 0;
}

int Print(const std::vector<std::string> &files) {
    if (files.size() != 1) return UsageError("-p takes exactly one file");
    kestrin::CFOwner<CFPropertyListRef> plist;
    std::string reason;
    if (!Load(files[0], plist, reason)) return Fail(files[0], reason);
    // The whole text is built before the first byte is written, and goes out by its length.
    std::string text = DumpPropertyList(plist.get());
    if (!WriteWholeFile("-", reinterpret_cast<const unsigned char *>(text.data()), text.size(), reason)) {
        return Fail("standard output", reason);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return UsageError("no command given");
    // A reference into args, so args must stay unchanged while command is in use.
    const std::string &command = args[0];
    if (command == "-h" || command == "-help" || command == "--help") {
        std::fputs(kUsage, stdout);
        std::fputs(kKeyPathUsage, stdout);
        return 0;
    }
    if (command == "-lint") return Lint({args.begin() + 1, args.end()});
    if (command == "-p") return Print({args.begin() + 1, args.end()});
    // Key path commands get the whole of args, their own name included, unlike Lint and Print,
    // which get only what follows it.
    if (IsKeyPathCommand(command)) return RunKeyPathCommand(args);
    if (command == "-convert") {
        if (args.size() < 2) return UsageError("-convert needs a format");
        std::string output;
        std::vector<std::string> files;
        // args[1] is the format, so the scan starts at 2. For "-convert json -o out.plist
        // in.plist", -o at index 2 takes index 3 as output and the loop goes on at 4, leaving
        // in.plist as the one file. A repeated -o replaces the earlier one, and any other word, a
        // lone "-" included, counts as a file.
        for (size_t i = 2; i < args.size(); ++i) {
            if (args[i] == "-o") {
                if (i + 1 >= args.size()) return UsageError("-o needs a file");
                output = args[++i];
            } else {
                files.push_back(args[i]);
            }
        }
        return Convert(args[1], output, files);
    }
    return UsageError("unknown command '" + command + "'");
}
