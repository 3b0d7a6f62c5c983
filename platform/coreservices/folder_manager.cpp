// FSFindFolder: the standard folders of each domain on Linux places (the table is in
// docs/file-and-folder-manager.md). Nothing is read from the environment: the user domain lies in the
// home folder that the password database gives for the real user ID, with the XDG base-directory
// defaults beneath it; the local and system domains lie under /usr/local and /usr, where
// `cmake --install` puts Kestrin's own programs; the network domain exists only when configured at
// build time.
#include <CoreServices/Folders.h>
#include <CoreServices/MacErrors.h>
#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../common/owner.h"
#include "file_manager_internal.h"
#include "folder_manager_internal.h"

#ifndef KESTRIN_FOLDER_LIBEXECDIR
#error "KESTRIN_FOLDER_LIBEXECDIR: the libexec folder relative to the install prefix"
#endif
#ifndef KESTRIN_FOLDER_NETWORK_ROOT
#error "KESTRIN_FOLDER_NETWORK_ROOT: the network domain's root, empty for none"
#endif

namespace kestrin::coreservices {
namespace {

using kestrin::coreservices::kRefPathBytes;

enum class Domain { kUser, kLocal, kSystem, kNetwork };

// Where a folder's path starts: the home folder, the domain's own root (/usr/local, /usr or the
// network root), or the file system's root.
enum class Anchor { kHome, kDomainRoot, kFileSystemRoot };

struct Place {
    Domain domain;
    OSType folderType;
    Anchor anchor;
    const char *below;  // the part that kCreateFolder may make
};

constexpr Place kPlaces[] = {
    {Domain::kUser, kApplicationSupportFolderType, Anchor::kHome, ".local/share"},
    {Domain::kUser, kTemporaryFolderType, Anchor::kHome, ".cache/tmp"},
    {Domain::kUser, kFrameworksFolderType, Anchor::kHome, ".local/lib"},
    {Domain::kUser, kPreferencesFolderType, Anchor::kHome, ".config"},
    {Domain::kLocal, kApplicationSupportFolderType, Anchor::kDomainRoot, KESTRIN_FOLDER_LIBEXECDIR},
    {Domain::kLocal, kTemporaryFolderType, Anchor::kFileSystemRoot, "tmp"},
    {Domain::kLocal, kFrameworksFolderType, Anchor::kDomainRoot, "lib"},
    {Domain::kLocal, kPreferencesFolderType, Anchor::kDomainRoot, "etc"},
    {Domain::kSystem, kApplicationSupportFolderType, Anchor::kDomainRoot, KESTRIN_FOLDER_LIBEXECDIR},
    {Domain::kSystem, kTemporaryFolderType, Anchor::kFileSystemRoot, "tmp"},
    {Domain::kSystem, kFrameworksFolderType, Anchor::kDomainRoot, "lib"},
    {Domain::kSystem, kPreferencesFolderType, Anchor::kFileSystemRoot, "etc"},
    {Domain::kNetwork, kApplicationSupportFolderType, Anchor::kDomainRoot, KESTRIN_FOLDER_LIBEXECDIR},
    {Domain::kNetwork, kFrameworksFolderType, Anchor::kDomainRoot, "lib"},
    {Domain::kNetwork, kPreferencesFolderType, Anchor::kDomainRoot, "etc"},
};

// The roots in force: built in, or a test's.
struct Roots {
    bool replaced = false;
    char home[kRefPathBytes] = {};
    char root[kRefPathBytes] = {};
    bool hasNetwork = false;
    char network[kRefPathBytes] = {};
};
Roots testRoots;

// A path assembled piece by piece in a buffer of kRefPathBytes; false once it would not fit.
class PathBuilder {
  public:
    bool append(const char *text) {
        const size_t length = strlen(text);
        if (used_ + length >= kRefPathBytes) return false;
        memcpy(path_ + used_, text, length + 1);
        used_ += length;
        return true;
    }
    // Appends "/" and the component unless the path already ends in '/'.
    bool appendComponent(const char *component, size_t length) {
        if ((used_ == 0 || path_[used_ - 1] != '/') && !append("/")) return false;
        if (used_ + length >= kRefPathBytes) return false;
        memcpy(path_ + used_, component, length);
        used_ += length;
        path_[used_] = '\0';
        return true;
    }
    const char *get() const { return path_; }
    size_t length() const { return used_; }

  private:
    char path_[kRefPathBytes] = {};
    size_t used_ = 0;
};

// The real user's home folder from the password database; nsvErr when there is none.
OSErr AppendHome(PathBuilder &path) {
    if (testRoots.replaced) return OSErrUnless(path.append(testRoots.home), bdNamErr);
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t size = suggested > 0 ? static_cast<size_t>(suggested) : 4096;
    constexpr size_t kMostBytes = 1 << 20;
    for (;;) {
        MallocOwner<char> buffer(static_cast<char *>(malloc(size)));
        if (!buffer) return memFullErr;
        struct passwd entry;
        struct passwd *found = nullptr;
        const int error = getpwuid_r(getuid(), &entry, buffer.get(), size, &found);
        if (error == ERANGE && size < kMostBytes) {
            size *= 2;
            continue;
        }
        if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/')
            return nsvErr;
        return OSErrUnless(path.append(found->pw_dir), bdNamErr);
    }
}

OSErr AppendAnchor(Domain domain, Anchor anchor, PathBuilder &path) {
    if (anchor == Anchor::kHome) return AppendHome(path);
    const char *root = testRoots.replaced ? testRoots.root : "";
    if (domain == Domain::kNetwork) {
        const char *network = testRoots.replaced ? (testRoots.hasNetwork ? testRoots.network : "")
                                                 : KESTRIN_FOLDER_NETWORK_ROOT;
        if (network[0] == '\0') return nsvErr;
        return OSErrUnless(path.append(network), bdNamErr);
    }
    if (!path.append(root)) return bdNamErr;
    if (anchor == Anchor::kFileSystemRoot) return OSErrUnless(path.append("/"), bdNamErr);
    return OSErrUnless(path.append(domain == Domain::kLocal ? "/usr/local" : "/usr"), bdNamErr);
}

// Makes each missing folder of below under the anchor's path.
OSErr WalkBelow(PathBuilder &path, const char *below, bool create, mode_t mode) {
    for (const char *component = below; *component != '\0';) {
        const char *end = strchrnul(component, '/');
        if (end != component) {
            if (!path.appendComponent(component, static_cast<size_t>(end - component))) return bdNamErr;
            if (create && mkdir(path.get(), mode) != 0 && errno != EEXIST) return OSErrFromLastError();
        }
        component = *end == '/' ? end + 1 : end;
    }
    return noErr;
}

bool DomainOf(FSVolumeRefNum vRefNum, Domain &domain) {
    switch (vRefNum) {
        case kUserDomain:
        case kOnAppropriateDisk:
            domain = Domain::kUser;
            return true;
        case kLocalDomain:
            domain = Domain::kLocal;
            return true;
        case kSystemDomain:
        case kOnSystemDisk:
            domain = Domain::kSystem;
            return true;
        case kNetworkDomain:
            domain = Domain::kNetwork;
            return true;
        default:
            return false;
    }
}

}  // namespace

bool SetFolderRootsForTesting(const FolderRoots *roots) noexcept {
    if (roots == nullptr) {
        testRoots = Roots{};
        return true;
    }
    auto fits = [](const char *path, bool mayBeEmpty) {
        if (path == nullptr) return false;
        const size_t length = strlen(path);
        return (length == 0 ? mayBeEmpty : path[0] == '/') && length < kRefPathBytes;
    };
    if (!fits(roots->home, false) || !fits(roots->root, true) ||
        (roots->network != nullptr && !fits(roots->network, false))) {
        return false;
    }
    Roots next;
    next.replaced = true;
    strcpy(next.home, roots->home);
    strcpy(next.root, roots->root);
    next.hasNetwork = roots->network != nullptr;
    if (next.hasNetwork) strcpy(next.network, roots->network);
    testRoots = next;
    return true;
}

}  // namespace kestrin::coreservices

OSErr FSFindFolder(FSVolumeRefNum vRefNum, OSType folderType, Boolean createFolder,
                   FSRef *foundRef) noexcept {
    using namespace kestrin::coreservices;
    if (foundRef == nullptr) return paramErr;
    Domain domain;
    if (!DomainOf(vRefNum, domain)) return nsvErr;
    const Place *place = nullptr;
    for (const Place &candidate : kPlaces) {
        if (candidate.domain == domain && candidate.folderType == folderType) place = &candidate;
    }
    PathBuilder path;
    OSErr err = AppendAnchor(domain, place != nullptr ? place->anchor : Anchor::kDomainRoot, path);
    if (err != noErr) return err;  // a domain that is absent says so before a type it lacks
    if (place == nullptr) return fnfErr;
    struct stat info;
    if (stat(path.get(), &info) != 0) return OSErrFromLastError();
    err = WalkBelow(path, place->below, createFolder, domain == Domain::kUser ? 0700 : 0755);
    if (err != noErr) return err;
    if (stat(path.get(), &info) != 0) return OSErrFromLastError();
    if (!S_ISDIR(info.st_mode)) return errFSNotAFolder;
    const OSStatus status = FSPathMakeRef(reinterpret_cast<const UInt8 *>(path.get()), foundRef, nullptr);
    return static_cast<OSErr>(status);
}
