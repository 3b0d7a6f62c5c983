/* Bundles: folders that carry executables. */
#ifndef KESTRIN_CFBUNDLE_H
#define KESTRIN_CFBUNDLE_H

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFURL.h>

/* Declares the C interface to an opaque bundle object, made from a folder's URL, through which a
   caller finds executables, loads or unloads the bundle's own and looks up its functions by name. */
CF_EXTERN_C_BEGIN

typedef struct __CFBundle *CFBundleRef;

CF_EXPORT CFTypeID CFBundleGetTypeID(void) CF_NOEXCEPT;
/* Null when the URL names no folder. */
CF_EXPORT CFBundleRef CFBundleCreate(CFAllocatorRef allocator, CFURLRef bundleURL) CF_NOEXCEPT;
/* Under CoreFoundation's Copy rule the caller owns the returned URL and releases it. */
CF_EXPORT CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle) CF_NOEXCEPT;
CF_EXPORT CFURLRef CFBundleCopyExecutableURL(CFBundleRef bundle) CF_NOEXCEPT;
CF_EXPORT CFURLRef CFBundleCopyAuxiliaryExecutableURL(CFBundleRef bundle, CFStringRef executableName) CF_NOEXCEPT;
CF_EXPORT Boolean CFBundleLoadExecutable(CFBundleRef bundle) CF_NOEXCEPT;
CF_EXPORT Boolean CFBundleIsExecutableLoaded(CFBundleRef bundle) CF_NOEXCEPT;
CF_EXPORT void CFBundleUnloadExecutable(CFBundleRef bundle) CF_NOEXCEPT;
CF_EXPORT void *CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef functionName) CF_NOEXCEPT;

CF_EXTERN_C_END

#endif
