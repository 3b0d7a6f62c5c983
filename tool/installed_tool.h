/* The installed tool, and the check that keeps any other file from running as root: a copy made
 * set-user-ID root outlives the installed tool it was made from, and once that tool is replaced (a
 * security fix, say) the copy must not serve anyone as root. docs/tool.md, "Stale copies". */
#ifndef KESTRIN_INSTALLED_TOOL_H
#define KESTRIN_INSTALLED_TOOL_H

#include <MacTypes.h>

namespace kestrin::tool {

/* The installed tool's absolute path, fixed when each program is built: tool/installed_tool.cpp, which
 * kestrin_set_installed_tool (tool/CMakeLists.txt) adds to every program that links the tool core. */
extern const char kInstalledTool[];

/* 0 when the file at runningExecutable (the running one, /proc/self/exe, in the tool) has the size and
 * modification second of the file at installedTool, which the installed tool itself always has;
 * kKestrinStaleToolCopyErr when they differ or nothing is at installedTool; the errno of a look that
 * failed otherwise. Two stat calls, made with whatever effective user ID the caller has. */
OSStatus RefuseStaleCopy(const char *runningExecutable, const char *installedTool) noexcept;

}  // namespace kestrin::tool

#endif
