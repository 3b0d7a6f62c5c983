// The one step of the application interface that finds the helper to run a request in: a trusted copy
// of the installation's kestrin-tool. Built once per installation (the system's, and the build tree's
// sandbox), with the helper's place given at build time.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

namespace kestrin::api {

// The URL of the helper copy to run requests in, one reference for the caller. Results: 0;
// kKestrinStatusToolNotFound when the installation holds no helper; or the error of finding or
// placing the copy. *tool is written only on success.
OSStatus CopyTrustedTool(CFURLRef *tool) noexcept;

}  // namespace kestrin::api
