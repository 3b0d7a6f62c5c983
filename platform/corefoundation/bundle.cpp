// Bundles: folders that carry executables, in the macOS layout ("Contents/MacOS/<name>") or flat
// (the executables directly in the folder). The main executable is named by the Info.plist's
// CFBundleExecutable or else by the folder's name, and loaded with dlopen. An installation prefix
// (a folder holding "<libexecdir>/kestrin") is a bundle too: its auxiliary executables are the
// programs installed there, so that an installed application finds the tool it carries.
//
// Invariants:
// - the bundle's folder path is absolute, fixed when the bundle is made, so that neither a later
//   change of working directory nor the dynamic linker's library search can redirect a load: every
//   path handed to dlopen holds a '/';
// - an executable name is one path component: names with '/' or NUL, "." and ".." are refused;
// - the loaded handle changes only by compare-and-swap, so that concurrent loads dlopen at most one
//   handle that stays and close the others.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "url_internal.h"

#ifndef KESTRIN_BUNDLE_LIBEXECDIR
#error "KESTRIN_BUNDLE_LIBEXECDIR: the libexec folder relative to the install prefix"
#endif

struct __CFBundle {
    CFRuntimeBase base;
    CFURLRef url;
    char *executablesFolder;  // "<folder>/Contents/MacOS" or "<folder>", NUL-terminated
    char *auxiliaryFolder;    // "<folder>/<libexecdir>/kestrin" of an installation, else null
    char *executableName;     // NUL-terminated; null when the folder's name gives none
    void *handle;             // dlopen handle; read and written atomically
};

namespace cf {
namespace {

std::atomic_ref<void *> HandleOf(CFBundleRef bundle) noexcept {
    return std::atomic_ref<void *>(bundle->handle);
}

__CFBundle *AsBundle(CFBundleRef bundle) noexcept { return IsType(bundle, kTypeBundle) ? bundle : nullptr; }

bool IsFolder(const char *path) noexcept {
    struct stat status;
    return ::stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

bool IsRegularFile(const char *path) noexcept {
    struct stat status;
    return ::stat(path, &status) == 0 && S_ISREG(status.st_mode);
}

bool IsSingleComponent(const char *name, size_t length) noexcept {
    if (length == 0 || std::memchr(name, '/', length) != nullptr ||
        std::memchr(name, '\0', length) != nullptr) {
        return false;
    }
    return !(length == 1 && name[0] == '.') && !(length == 2 && name[0] == '.' && name[1] == '.');
}

char *Duplicate(const char *bytes, size_t length) noexcept {
    auto *copy = static_cast<char *>(std::malloc(length + 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, bytes, length);
    copy[length] = '\0';
    return copy;
}

// The folder's path, absolute and without trailing slashes, NUL-terminated.
bool AbsoluteFolderPath(RawVector<char> &path) noexcept {
    size_t length = path.size() - 1;
    while (length > 1 && path[length - 1] == '/') --length;
    path.setSize(length);
    if (!path.push('\0')) return false;
    if (path[0] == '/') return true;
    char *cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return false;
    RawVector<char> absolute;
    size_t cwdLength = std::strlen(cwd);
    bool ok = absolute.append(cwd, cwdLength) && (cwd[cwdLength - 1] == '/' || absolute.push('/')) &&
              absolute.append(path.data(), path.size());
    std::free(cwd);
    if (!ok) return false;
    path.clear();
    return path.append(absolute.data(), absolute.size());
}

// The folder's name without its extension: "Foo.framework" and "Foo.bundle" give "Foo".
char *ExecutableNameFromFolder(const RawVector<char> &folder) noexcept {
    size_t end = folder.size() - 1;
    size_t start = end;
    while (start > 0 && folder[start - 1] != '/') --start;
    size_t stem = end;
    while (stem > start + 1 && folder[stem - 1] != '.') --stem;
    if (stem > start + 1) end = stem - 1;  // a leading dot starts a name, not an extension
    if (!IsSingleComponent(folder.data() + start, end - start)) return nullptr;
    return Duplicate(folder.data() + start, end - start);
}

// CFBundleExecutable of the bundle's Info.plist ("Contents/Info.plist" in the macOS layout,
// "Info.plist" in a flat one), when it is present and names one path component.
char *ExecutableNameFromInfoPlist(const RawVector<char> &folder, bool macOSLayout) noexcept {
    RawVector<char> path;
    const char *infoPlist = macOSLayout ? "/Contents/Info.plist" : "/Info.plist";
    if (!path.append(folder.data(), folder.size() - 1) || !path.append(infoPlist, std::strlen(infoPlist))) {
        return nullptr;
    }
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault,
                                                           reinterpret_cast<const UInt8 *>(path.data()),
                                                           static_cast<CFIndex>(path.size()), false);
    CFDataRef data = nullptr;
    bool read = url != nullptr && CFURLCreateDataAndPropertiesFromResource(kCFAllocatorDefault, url, &data,
                                                                           nullptr, nullptr, nullptr);
    if (url != nullptr) CFRelease(url);
    if (!read) return nullptr;
    CFPropertyListRef info =
        CFPropertyListCreateFromXMLData(kCFAllocatorDefault, data, kCFPropertyListImmutable, nullptr);
    CFRelease(data);
    char *name = nullptr;
    RawVector<char> bytes;
    if (IsType(info, kTypeDictionary)) {
        auto value = static_cast<CFStringRef>(
            CFDictionaryGetValue(static_cast<CFDictionaryRef>(info), CFSTR("CFBundleExecutable")));
        if (CopyUtF8(value, bytes) && IsSingleComponent(bytes.data(), bytes.size() - 1)) {
            name = Duplicate(bytes.data(), bytes.size() - 1);
        }
    }
    if (info != nullptr) CFRelease(info);
    return name;
}

bool JoinPath(RawVector<char> &out, const char *folder, const char *prefix, const char *name,
              const char *suffix) noexcept {
    out.clear();
    return out.append(folder, std::strlen(folder)) && out.push('/') &&
           out.append(prefix, std::strlen(prefix)) && out.append(name, std::strlen(name)) &&
           out.append(suffix, std::strlen(suffix) + 1);
}

// The first existing regular file among the names an executable may have; the main executable may
// also be a shared library named "<name>.so" or "lib<name>.so".
bool FindExecutable(const __CFBundle *bundle, const char *name, bool mainExecutable,
                    RawVector<char> &path) noexcept {
    static const char *const kForms[][2] = {{"", ""}, {"", ".so"}, {"lib", ".so"}};
    size_t forms = mainExecutable ? sizeof kForms / sizeof kForms[0] : 1;
    const char *folder = !mainExecutable && bundle->auxiliaryFolder != nullptr ? bundle->auxiliaryFolder
                                                                               : bundle->executablesFolder;
    for (size_t i = 0; i < forms; ++i) {
        if (!JoinPath(path, folder, kForms[i][0], name, kForms[i][1])) return false;
        if (IsRegularFile(path.data())) return true;
    }
    return false;
}

CFURLRef CreateUrlForPath(const RawVector<char> &path) noexcept {
    return CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault,
                                                   reinterpret_cast<const UInt8 *>(path.data()),
                                                   static_cast<CFIndex>(path.size() - 1), false);
}

void FinalizeBundle(CFTypeRef cf) noexcept {
    auto *bundle = static_cast<__CFBundle *>(const_cast<void *>(cf));
    if (bundle->handle != nullptr) (void)::dlclose(bundle->handle);
    CFRelease(bundle->url);
    std::free(bundle->executablesFolder);
    std::free(bundle->auxiliaryFolder);
    std::free(bundle->executableName);
}

}  // namespace

const RuntimeClass kBundleClass = {"CFBundle", FinalizeBundle, nullptr, nullptr, nullptr};

}  // namespace cf

CFTypeID CFBundleGetTypeID(void) noexcept { return cf::kTypeBundle; }

CFBundleRef CFBundleCreate(CFAllocatorRef, CFURLRef bundleURL) noexcept {
    cf::RawVector<char> folder;
    if (cf::CopyFilePath(bundleURL, true, folder) != cf::FilePathStatus::kOk || folder.size() < 2)
        return nullptr;
    if (!cf::AbsoluteFolderPath(folder) || !cf::IsFolder(folder.data())) return nullptr;
    cf::RawVector<char> macOSFolder;
    if (!macOSFolder.append(folder.data(), folder.size() - 1) || !macOSFolder.append("/Contents/MacOS", 16)) {
        return nullptr;
    }
    bool macOSLayout = cf::IsFolder(macOSFolder.data());
    char *name = cf::ExecutableNameFromInfoPlist(folder, macOSLayout);
    if (name == nullptr) name = cf::ExecutableNameFromFolder(folder);
    const cf::RawVector<char> &executables = macOSLayout ? macOSFolder : folder;
    char *executablesFolder = cf::Duplicate(executables.data(), executables.size() - 1);
    static constexpr char kInstalled[] = "/" KESTRIN_BUNDLE_LIBEXECDIR "/kestrin";
    cf::RawVector<char> installedFolder;
    if (!installedFolder.append(folder.data(), folder.size() - 1) ||
        !installedFolder.append(kInstalled, sizeof kInstalled)) {
        std::free(name);
        std::free(executablesFolder);
        return nullptr;
    }
    char *auxiliaryFolder = nullptr;
    const bool installed = !macOSLayout && cf::IsFolder(installedFolder.data());
    if (installed) auxiliaryFolder = cf::Duplicate(installedFolder.data(), installedFolder.size() - 1);
    auto *bundle = cf::NewObject<__CFBundle>(cf::kTypeBundle);
    if (executablesFolder == nullptr || (installed && auxiliaryFolder == nullptr) || bundle == nullptr) {
        std::free(name);
        std::free(executablesFolder);
        std::free(auxiliaryFolder);
        std::free(bundle);
        return nullptr;
    }
    bundle->url = static_cast<CFURLRef>(CFRetain(bundleURL));
    bundle->executablesFolder = executablesFolder;
    bundle->auxiliaryFolder = auxiliaryFolder;
    bundle->executableName = name;
    return bundle;
}

CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle) noexcept {
    __CFBundle *b = cf::AsBundle(bundle);
    return b != nullptr ? static_cast<CFURLRef>(CFRetain(b->url)) : nullptr;
}

CFURLRef CFBundleCopyExecutableURL(CFBundleRef bundle) noexcept {
    __CFBundle *b = cf::AsBundle(bundle);
    cf::RawVector<char> path;
    if (b == nullptr || b->executableName == nullptr ||
        !cf::FindExecutable(b, b->executableName, true, path)) {
        return nullptr;
    }
    return cf::CreateUrlForPath(path);
}

CFURLRef CFBundleCopyAuxiliaryExecutableURL(CFBundleRef bundle, CFStringRef executableName) noexcept {
    __CFBundle *b = cf::AsBundle(bundle);
    cf::RawVector<char> name, path;
    if (b == nullptr || !cf::CopyUtF8(executableName, name) ||
        !cf::IsSingleComponent(name.data(), name.size() - 1) ||
        !cf::FindExecutable(b, name.data(), false, path)) {
        return nullptr;
    }
    return cf::CreateUrlForPath(path);
}

Boolean CFBundleLoadExecutable(CFBundleRef bundle) noexcept {
    __CFBundle *b = cf::AsBundle(bundle);
    if (b == nullptr) return false;
    if (cf::HandleOf(b).load(std::memory_order_acquire) != nullptr) return true;
    cf::RawVector<char> path;
    if (b->executableName == nullptr || !cf::FindExecutable(b, b->executableName, true, path)) return false;
    void *handle = ::dlopen(path.data(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return false;
    void *expected = nullptr;
    if (!cf::HandleOf(b).compare_exchange_strong(expected, handle, std::memory_order_acq_rel)) {
        (void)::dlclose(handle);  // another thread loaded it first; its handle stays
    }
    return true;
}

Boolean CFBundleIsExecutableLoaded(CFBundleRef bundle) noexcept {
    __CFBundle *b = cf::AsBundle(bundle);
    return b != nullptr && cf::HandleOf(b).load(std::memory_order_acquire) != nullptr;
}

void CFBundleUnloadExecutable(CFBundleRef bundle) noexcept {
    __CFBundle *b = cf::AsBundle(bundle);
    if (b == nullptr) return;
    void *handle = cf::HandleOf(b).exchange(nullptr, std::memory_order_acq_rel);
    if (handle != nullptr) (void)::dlclose(handle);
}

void *CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName) noexcept {
    cf::RawVector<char> name;
    if (!cf::CopyUtF8(functionName, name) || std::strlen(name.data()) != name.size() - 1) return nullptr;
    if (!CFBundleLoadExecutable(bundle)) return nullptr;
    void *handle = cf::HandleOf(bundle).load(std::memory_order_acquire);
    return handle != nullptr ? ::dlsym(handle, name.data()) : nullptr;
}
