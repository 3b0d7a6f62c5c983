/* Relay mode and self-repair mode of the serving routine (tool/serve.cpp enters them), and the repair
 * of an open executable, which the tests reach directly. docs/self-repair.md. */
#ifndef KESTRIN_SELF_REPAIR_INTERNAL_H
#define KESTRIN_SELF_REPAIR_INTERNAL_H

#include <Security/Authorization.h>
#include <errno.h>

#include "tool/kestrin_tool.h"

namespace kestrin::repair {

/* The file this process runs from, whatever sits at its path by now. */
constexpr char kRunningExecutable[] = "/proc/self/exe";

/* Relay mode's result, before any launch, when no repair can make the running executable trusted: it
 * is root-owned (set-user-ID, and yet the process did not start as root: the kernel ignored the bit
 * under no_new_privs, a nosuid mount or a tracer; or without the bit, left so by a refused repair), or
 * it is immutable or append-only. Exit status 4. */
constexpr OSStatus kCopyNotRepairableErr = EPERM;

/* Self-repair mode's result when a descriptor open for writing (or a shared writable mapping) exists
 * on the executable once it is root-owned and set-user-ID: its holder could change a set-user-ID root
 * program. The set-user-ID bit is taken away again. Exit status 4. */
constexpr OSStatus kExecutableOpenForWritingErr = ETXTBSY;

/* Relay mode's first step: kCopyNotRepairableErr when the executable at runningExecutable (the running
 * one, kRunningExecutable, in the tool) is one that no repair can make trusted, else 0 or the errno of
 * a failed look. */
OSStatus RefuseUnrepairableCopy(const char *runningExecutable) noexcept;

/* Relay mode, once the copy is known to be repairable: launches the running executable again with root
 * privileges and "--self-repair", copies the client's request to it and its response back. Borrows the
 * authorization. */
OSStatus RunRelayMode(AuthorizationRef authorization, const char *executablePath, int fdIn,
                      int fdOut) noexcept;

/* Self-repair mode: writes the process ID, makes the running executable root-owned with mode 04555 and
 * serves the request with the launch authorization (borrowed; may be null). */
OSStatus RunSelfRepairMode(AuthorizationRef launchAuth, bool wasRoot, int fdIn, int fdOut,
                           KestrinCommandProc commandProc) noexcept;

/* Makes the open file root-owned (group kept) with mode 04555, as root, and lowers the effective user
 * ID again. When someone holds the file open for writing it ends with mode 0555 instead and returns
 * kExecutableOpenForWritingErr; a lease call that fails otherwise gives its errno, also with 0555. */
OSStatus RepairExecutable(int executableFd) noexcept;

}  // namespace kestrin::repair

#endif
