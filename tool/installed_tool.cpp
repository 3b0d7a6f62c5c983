// The installed tool's path for one program: compiled into each program that links the tool core, with
// KESTRIN_INSTALLED_TOOL set by kestrin_set_installed_tool.
#include "tool/installed_tool.h"

#ifndef KESTRIN_INSTALLED_TOOL
#error "KESTRIN_INSTALLED_TOOL must name the installed tool (kestrin_set_installed_tool)"
#endif

namespace kestrin::tool {

const char kInstalledTool[] = KESTRIN_INSTALLED_TOOL;

}  // namespace kestrin::tool
