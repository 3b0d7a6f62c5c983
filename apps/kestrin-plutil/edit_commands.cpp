// The key-path commands. Values are found with the property-list module's lookups; edits go through
// its nested set and remove on the dictionaries of a path, and through the array calls where a path
// indexes an array. An edited file is written back whole, atomically, keeping its mode.
#include "edit_commands.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <CoreFoundation/KestrinPropertyListJSON.h>

#include "file_io.h"
#include "key_path.h"
#include "messages.h"
#include "plist/pl_utilities.h"
#include "plist_dump.h"

namespace {

using kestrin::CFOwner;

enum class Command { kExtract, kReplace, kInsert, kRemove };

// Fields that a command does not use stay empty: -remove fills keyPath and file, -extract adds
// format, and -replace and -insert add type and value instead.
struct Invocation {
    Command command = Command::kExtract;
    std::string keyPath;
    std::string format;  // -extract
    std::string type;    // -replace, -insert: without the dash
    std::string value;
    std::string file;
};

// args must not be empty. A name that is not one of the first three is taken as -remove, so the
// caller has to pass it through IsKeyPathCommand first. On false, reason holds the text for the
// usage error and call may be partly filled.
bool ParseInvocation(const std::vector<std::string> &args, Invocation &call, std::string &reason) {
    const std::string &name = args[0];
    call.command = name == "-extract"   ? Command::kExtract
                   : name == "-replace" ? Command::kReplace
                   : name == "-insert"  ? Command::kInsert
                                        : Command::kRemove;
    // The count includes the command itself: -extract KEYPATH FORMAT FILE is 4, -remove KEYPATH
    // FILE is 3, and the two commands with a value take 5. The check has to come before the
    // indexing below, because a shorter command line has no args[2] or args[3].
    const size_t expected = call.command == Command::kExtract ? 4 : call.command == Command::kRemove ? 3 : 5;
    if (args.size() != expected) {
        reason = name + (call.command == Command::kExtract  ? " takes KEYPATH FORMAT FILE"
                         : call.command == Command::kRemove ? " takes KEYPATH FILE"
                                                            : " takes KEYPATH -TYPE VALUE FILE");
        return false;
    }
    call.keyPath = args[1];
    call.file = args.back();
    if (call.command == Command::kExtract) {
        call.format = args[2];
        if (call.format != "xml1" && call.format != "json" && call.format != "raw") {
            reason = "unsupported format '" + call.format + "' (xml1, json or raw)";
            return false;
        }
    } else if (call.command != Command::kRemove) {
        static const char *const kTypes[] = {"bool", "integer", "float", "string",
                                             "date", "data",    "xml",   "json"};
        const std::string &type = args[2];
        bool known = false;
        // The type must carry its dash: "-bool" matches and "bool" does not. A match also
        // guarantees that substr(1) below drops a dash and leaves one of the names CreateValue
        // knows.
        for (const char *candidate : kTypes) known = known || type == std::string("-") + candidate;
        if (!known) {
            reason =
                "unknown type '" + type + "' (-bool, -integer, -float, -string, -date, -data, -xml or -json)";
            return false;
        }
        call.type = type.substr(1);
        call.value = args[3];
    }
    return true;
}

// Parses a complete property list with immutable containers. A null result means failure; reason
// is then the parser's own text, or "out of memory" when there is none, as when the data object
// could not be made.
CFOwner<CFPropertyListRef> ParseXml(const std::string &document, std::string &reason) {
    CFOwner data(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(document.data()),
                              static_cast<CFIndex>(document.size())));
    CFOwner<CFStringRef> error;
    CFOwner<CFPropertyListRef> plist;
    if (data) {
        plist.reset(CFPropertyListCreateFromXMLData(kCFAllocatorDefault, data.get(), kCFPropertyListImmutable,
                                                    error.out()));
    }
    if (!plist) {
        char text[256] = "out of memory";
        if (error) (void)CFStringGetCString(error.get(), text, sizeof text, kCFStringEncodingUTF8);
        reason = text;
    }
    return plist;
}

// Integers, reals, dates and data take exactly the forms their XML elements take, read by the same
// reader: the text goes into the element, escaped so that it stays text.
CFOwner<CFPropertyListRef> ParseAsElement(const char *element, const char *noun, const std::string &text,
                                          std::string &reason) {
    std::string escaped;
    // One pass over the input, so the ampersands that the escapes bring in are not escaped again.
    // With the type integer, the text 1<2 reaches the reader as element text that is no number,
    // not as the start of a nested tag.
    for (char c : text) {
        if (c == '&') {
            escaped += "&amp;";
        } else if (c == '<') {
            escaped += "&lt;";
        } else if (c == '>') {
            escaped += "&gt;";
        } else {
            escaped += c;
        }
    }
    // The parser's message would speak of XML that the user never typed, so it is dropped and the
    // reason quotes the user's own text.
    std::string unused;
    CFOwner plist = ParseXml(std::string("<") + element + ">" + escaped + "</" + element + ">", unused);
    if (!plist) reason = "'" + text + "' is not " + noun;
    return plist;
}

// Borrows the error, which stays the caller's to release. A null error reads as running out of
// memory, the case in which the data object could not be made and the JSON parser was not called.
std::string ErrorText(CFErrorRef error) {
    if (error == nullptr) return "out of memory";
    CFOwner description(CFErrorCopyDescription(error));
    char text[256] = "out of memory";
    if (description) (void)CFStringGetCString(description.get(), text, sizeof text, kCFStringEncodingUTF8);
    return text;
}

// The lengths are compared first because strncasecmp looks at no more than text.size() characters:
// without that test, "t" or an empty text would match "true".
bool EqualsIgnoringCase(const std::string &text, const char *word) {
    return text.size() == std::strlen(word) && strncasecmp(text.c_str(), word, text.size()) == 0;
}

// Turns VALUE into an object of a type that ParseInvocation accepted. A null owner means that the
// text does not fit the type, and reason says why. JSON has no test of its own: it is what remains
// after the other seven types, so a type added to kTypes needs its branch above the JSON code.
CFOwner<CFPropertyListRef> CreateValue(const std::string &type, const std::string &text,
                                       std::string &reason) {
    if (type == "bool") {
        for (const char *word : {"true", "yes", "1"}) {
            // The boolean constants are shared objects, so the one chosen is retained to give the
            // owner a reference of its own to release.
            if (EqualsIgnoringCase(text, word)) return CFOwner<CFPropertyListRef>(CFRetain(kCFBooleanTrue));
        }
        for (const char *word : {"false", "no", "0"}) {
            if (EqualsIgnoringCase(text, word)) return CFOwner<CFPropertyListRef>(CFRetain(kCFBooleanFalse));
        }
        reason = "'" + text + "' is not a boolean (true, false, yes, no, 1 or 0)";
        return {};
    }
    if (type == "string") {
        CFOwner<CFPropertyListRef> string(CreateKey(text));
        if (!string) reason = "the string is not UTF-8";
        return string;
    }
    if (type == "integer") return ParseAsElement("integer", "an integer", text, reason);
    if (type == "float") return ParseAsElement("real", "a float", text, reason);
    if (type == "date") return ParseAsElement("date", "a date (YYYY-MM-DDTHH:MM:SSZ)", text, reason);
    if (type == "data") return ParseAsElement("data", "base64", text, reason);
    if (type == "xml") {
        CFOwner plist = ParseXml(text, reason);
        if (!plist) reason = "the -xml value is not a property list: " + reason;
        return plist;
    }
    CFOwner data(CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(text.data()),
                              static_cast<CFIndex>(text.size())));
    CFOwner<CFErrorRef> error;
    CFOwner<CFPropertyListRef> plist;
    if (data) {
        plist.reset(KestrinPropertyListCreateWithJSONData(kCFAllocatorDefault, data.get(),
                                                          kCFPropertyListImmutable, error.out()));
    }
    if (!plist) reason = "the -json value is not JSON: " + ErrorText(error.get());
    return plist;
}

// The text of a number, date or data object as the XML writer puts it in its element: integers in
// decimal, reals in their shortest exact form, dates as YYYY-MM-DDTHH:MM:SSZ, data as base64.
bool ElementText(CFTypeRef value, std::string &text) {
    CFOwner xml(CFPropertyListCreateXMLData(kCFAllocatorDefault, value));
    if (!xml) return false;
    const std::string document(reinterpret_cast<const char *>(CFDataGetBytePtr(xml.get())),
                               static_cast<size_t>(CFDataGetLength(xml.get())));
    // The plist tag is 21 characters and the newline one more, so root + 22 is the '<' of the
    // value's own element, and the next '>' ends that element's start tag. For an integer element
    // holding 42, start is the '>' before the 4 and end is the '<' of the closing tag, which
    // leaves 42.
    const size_t root = document.find("<plist version=\"1.0\">\n<");
    if (root == std::string::npos) return false;
    const size_t start = document.find('>', root + 22);
    const size_t end = document.find("</", start);
    // If start is npos, the search for end begins past the text and finds nothing, so both can be
    // tested together here.
    if (start == std::string::npos || end == std::string::npos) return false;
    text.clear();
    for (size_t i = start + 1; i < end; ++i) {
        // The writer spreads base64 over indented lines; dropping the white space joins them into
        // one. A string must not come this way: it would lose its spaces and keep its XML escapes.
        if (document[i] != '\n' && document[i] != '\t' && document[i] != ' ') text += document[i];
    }
    return true;
}

// value must not be null, since its type is asked for at once. Strings and booleans are settled
// here; the other scalars get their text from ElementText.
bool RawText(CFTypeRef value, std::string &text, std::string &reason) {
    const CFTypeID type = CFGetTypeID(value);
    if (!PLIsScalar(value)) {
        reason = std::string("the value is ") + DescribeType(value) +
                 "; raw prints only strings, numbers, booleans, dates and data";
        return false;
    }
    if (type == CFStringGetTypeID()) {
        // All of it: a C string would end at the first U+0000.
        if (!StringToUtf8(static_cast<CFStringRef>(value), 0, text)) {
            reason = "the string cannot be written as UTF-8";
            return false;
        }
        return true;
    }
    // A boolean is written in XML as an empty element, true or false by its tag name, so
    // ElementText would find no text in it.
    if (type == CFBooleanGetTypeID()) {
        text = CFBooleanGetValue(static_cast<CFBooleanRef>(value)) ? "true" : "false";
        return true;
    }
    if (!ElementText(value, text)) {
        reason = std::string("the value (") + DescribeType(value) + ") cannot be written";
        return false;
    }
    return true;
}

// Reports a failed write itself, under subject, so callers have only to turn false into exit
// status 1.
bool WriteOut(const std::string &target, const unsigned char *bytes, size_t length,
              const std::string &subject) {
    std::string reason;
    if (WriteWholeFile(target, bytes, length, reason)) return true;
    (void)Fail(subject, reason);
    return false;
}

// Walks the whole path, so stop.value is the value itself. It is borrowed from root, which the
// caller must keep alive until this returns.
int Extract(const Invocation &call, CFPropertyListRef root) {
    const std::vector<std::string> components = SplitKeyPath(call.keyPath);
    KeyPathStop stop;
    std::string reason;
    if (!WalkKeyPath(root, components, components.size(), stop, reason)) {
        return Fail(call.file, "key path \"" + call.keyPath + "\": " + reason);
    }
    if (call.format == "raw") {
        std::string text;
        if (!RawText(stop.value, text, reason))
            return Fail(call.file, "key path \"" + call.keyPath + "\": " + reason);
        // Raw text gets its newline unconditionally, so a string that ends in one is printed with
        // two. The encoded documents below get one only when they lack it.
        text += '\n';
        return WriteOut("-", reinterpret_cast<const unsigned char *>(text.data()), text.size(),
                        "standard output")
                   ? 0
                   : 1;
    }
    CFOwner<CFDataRef> document;
    const PlistFormat format = call.format == "json" ? PlistFormat::kJSON : PlistFormat::kXML;
    if (!EncodePropertyList(stop.value, format, document, reason)) {
        return Fail(call.file, "key path \"" + call.keyPath + "\": " + reason);
    }
    std::string text(reinterpret_cast<const char *>(CFDataGetBytePtr(document.get())),
                     static_cast<size_t>(CFDataGetLength(document.get())));
    if (text.empty() || text.back() != '\n') text += '\n';  // JSON comes without one
    return WriteOut("-", reinterpret_cast<const unsigned char *>(text.data()), text.size(), "standard output")
               ? 0
               : 1;
}

// Applies the edit to the array that holds the path's last component.
bool EditArray(const Invocation &call, CFMutableArrayRef array, const std::string &component,
               const std::string &holder, CFTypeRef value, std::string &reason) {
    CFIndex index = 0;
    if (!ParseIndex(component, index)) {
        reason = "\"" + component + "\" is no index into the array " + holder;
        return false;
    }
    const CFIndex count = CFArrayGetCount(array);
    // Inserting at the count appends, so -insert has one more valid place: with 3 elements, index
    // 3 is accepted by -insert but refused by -replace and -remove, whose last index is 2.
    // ParseIndex takes digits alone, so index is never negative and needs no lower bound.
    const CFIndex limit = call.command == Command::kInsert ? count + 1 : count;
    if (index >= limit) {
        reason = "index " + component + " is out of range of the array " + holder + " (" +
                 std::to_string(count) + " elements)";
        return false;
    }
    if (call.command == Command::kReplace) {
        CFArraySetValueAtIndex(array, index, value);
    } else if (call.command == Command::kInsert) {
        // The call returns nothing, so the count taken before it is what tells success from
        // failure.
        CFArrayInsertValueAtIndex(array, index, value);
        // An insert that ran out of memory leaves the array as it was.
        if (CFArrayGetCount(array) != count + 1) {
            reason = "out of memory";
            return false;
        }
    } else {
        CFArrayRemoveValueAtIndex(array, index);
    }
    return true;
}

// Applies the edit through the nested set or remove, from the last dictionary at which the path
// stops passing through arrays.
bool EditDictionary(const Invocation &call, const std::vector<std::string> &components,
                    const KeyPathStop &parent, const std::string &holder, CFTypeRef value,
                    std::string &reason) {
    // keys owns the strings, and path holds the same references as the plain array that the nested
    // calls take, so keys has to live until those calls return. Growing keys may move the owners
    // but not the strings, so references already in path stay valid.
    std::vector<CFOwner<CFStringRef>> keys;
    std::vector<CFTypeRef> path;
    // The keys start below the dictionary base, since the nested calls step through dictionaries.
    // In "a.0.b.c", where a is an array of dictionaries, baseComponent is 2 and the keys are b and
    // c. Edit's walk stops one component short, so at least the last one is left and path is not
    // empty.
    for (size_t i = parent.baseComponent; i < components.size(); ++i) {
        keys.emplace_back(CreateKey(components[i]));
        if (!keys.back()) {
            reason = "key \"" + components[i] + "\" is not UTF-8";
            return false;
        }
        path.push_back(keys.back().get());
    }
    const std::string &last = components.back();
    // A nested set would replace a value that is already there, so -insert has to look first. It
    // looks in parent.value, the dictionary that directly holds the last key; the base may lie
    // several levels above it.
    if (call.command == Command::kInsert &&
        CFDictionaryContainsKey(static_cast<CFDictionaryRef>(parent.value), path.back())) {
        reason = "key \"" + last + "\" already exists in " + holder;
        return false;
    }
    // The cast relies on RunKeyPathCommand having loaded the tree with mutable containers. The
    // base is not null here, because WalkKeyPath sets one on the way to any dictionary and Edit
    // has checked that parent.value is one.
    auto base = static_cast<CFMutableDictionaryRef>(const_cast<void *>(parent.dictionaryBase));
    const CFIndex count = static_cast<CFIndex>(path.size());
    const OSStatus status = call.command == Command::kRemove
                                ? PLDictionaryRemoveNestedValue(base, path.data(), count)
                                : PLDictionarySetNestedValue(base, path.data(), count, value);
    if (status == kPLKeyNotFoundErr) {
        reason = "no key \"" + last + "\" in " + holder;
    } else if (status != noErr) {
        reason = "out of memory";
    }
    return status == noErr;
}

// Changes the tree under root in place, then encodes all of root. Encoding finishes before the
// file is touched, so a list that its format cannot carry leaves the file as it was.
int Edit(const Invocation &call, CFPropertyListRef root, PlistFormat format) {
    CFOwner<CFPropertyListRef> value;
    std::string reason;
    // For -remove the value stays null, and the removing branches do not use it. A VALUE that does
    // not fit its type is a usage error, unlike a failure in the file or along the path.
    if (call.command != Command::kRemove) {
        value = CreateValue(call.type, call.value, reason);
        if (!value) return UsageError("-" + call.type + ": " + reason);
    }
    const std::vector<std::string> components = SplitKeyPath(call.keyPath);
    const std::string where = "key path \"" + call.keyPath + "\": ";
    KeyPathStop parent;
    // SplitKeyPath returns at least one component, so the subtraction cannot wrap. Stopping one
    // short yields the container to edit: for "a.b.c" that is the value of b, and for a single
    // component it is the root.
    if (!WalkKeyPath(root, components, components.size() - 1, parent, reason)) {
        return Fail(call.file, where + reason);
    }
    const std::string holder =
        components.size() == 1 ? "the root" : "\"" + components[components.size() - 2] + "\"";
    const CFTypeID type = CFGetTypeID(parent.value);
    bool edited = false;
    if (type == CFArrayGetTypeID()) {
        edited = EditArray(call, static_cast<CFMutableArrayRef>(const_cast<void *>(parent.value)),
                           components.back(), holder, value.get(), reason);
    } else if (type == CFDictionaryGetTypeID()) {
        edited = EditDictionary(call, components, parent, holder, value.get(), reason);
    } else {
        reason = holder + " is " + DescribeType(parent.value) + ", not a dictionary or array";
    }
    if (!edited) return Fail(call.file, where + reason);

    // Back in the format the file was read in.
    CFOwner<CFDataRef> document;
    if (!EncodePropertyList(root, format, document, reason)) return Fail(call.file, reason);
    // When FILE is "-", the list came from standard input and the edited document goes to standard
    // output.
    return WriteOut(call.file, CFDataGetBytePtr(document.get()),
                    static_cast<size_t>(CFDataGetLength(document.get())), call.file)
               ? 0
               : 1;
}

}  // namespace

// A const at namespace scope has internal linkage by default; the extern declaration in
// edit_commands.h is what lets other files link to this one. The forms, formats and types listed
// here must be kept in step with ParseInvocation and CreateValue.
const char *const kKeyPathUsage =
    "\n"
    "Key paths:\n"
    "       kestrin-plutil -extract KEYPATH xml1|json|raw FILE\n"
    "       kestrin-plutil -replace KEYPATH -TYPE VALUE FILE\n"
    "       kestrin-plutil -insert KEYPATH -TYPE VALUE FILE\n"
    "       kestrin-plutil -remove KEYPATH FILE\n"
    "\n"
    "  -extract KEYPATH FORMAT FILE   print the value at KEYPATH: as an XML property list (xml1), as JSON\n"
    "                                 (json), or raw: a string as it is, a number, true or false, a date as\n"
    "                                 YYYY-MM-DDTHH:MM:SSZ, data as base64 (not dictionaries or arrays)\n"
    "  -replace KEYPATH -TYPE VALUE   set the value at KEYPATH, adding the key when it is absent; in an\n"
    "                                 array, replace the element at the index\n"
    "  -insert KEYPATH -TYPE VALUE    add the value at KEYPATH; fails when the key exists; in an array,\n"
    "                                 insert before the index (the array's count appends)\n"
    "  -remove KEYPATH FILE           remove the value at KEYPATH\n"
    "\n"
    "  KEYPATH is dictionary keys joined by '.', with '\\.' for a dot and '\\\\' for a backslash inside a\n"
    "  key; in an array an all-digit component is an index from 0. Every key but the last must exist.\n"
    "  TYPE is bool (true, false, yes, no, 1, 0), integer, float, string, date (YYYY-MM-DDTHH:MM:SSZ),\n"
    "  data (base64), xml (a property list) or json (a JSON value).\n"
    "  Edits rewrite FILE in place, atomically and keeping its mode, in the format it was read in (XML,\n"
    "  binary or JSON).\n";

// These names must match the ones ParseInvocation tells apart, as it would run an unknown name as
// -remove.
bool IsKeyPathCommand(const std::string &command) {
    return command == "-extract" || command == "-replace" || command == "-insert" || command == "-remove";
}

// The arguments are checked before the file is opened. plist owns the tree for the whole command,
// and Extract and Edit borrow it.
int RunKeyPathCommand(const std::vector<std::string> &args) {
    Invocation call;
    std::string reason;
    if (!ParseInvocation(args, call, reason)) return UsageError(reason);
    CFOwner<CFPropertyListRef> plist;
    PlistFormat format = PlistFormat::kXML;
    // format receives the format the file was read in, which Edit needs to write it back the same
    // way. The containers are mutable because edits are made inside this tree.
    if (!LoadPropertyList(call.file, kCFPropertyListMutableContainers, plist, reason, &format)) {
        return Fail(call.file, reason);
    }
    if (call.command == Command::kExtract) return Extract(call, plist.get());
    return Edit(call, plist.get(), format);
}
