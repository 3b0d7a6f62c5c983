// Running a store transaction where the invoker of a set-user-ID caller cannot stop, kill or interrupt
// it. The invoker owns the caller's real user ID, its terminal and its signals: it could stop the
// caller while it holds the store's lock, or kill it between clearing the RTC alarm and setting it
// again. The transaction therefore runs in a short-lived child that first makes itself root in all
// three user and group IDs (no signal of the invoker reaches it then), leaves the caller's session
// (no terminal's ^Z, ^C or hang-up reaches it) and ignores the job-control and terminal signals.
//
// Invariants:
// - the child is started with vfork: it runs on the caller's memory while the caller stays suspended,
//   so the two never run at once, and the caller goes on only once the child has ended;
// - the child reports a 32-bit IOReturn over a pipe and leaves with _exit, so nothing of the caller
//   (atexit handlers, buffered output) runs twice;
// - a caller killed meanwhile does not stop the child: it finishes the transaction, and its report
//   meets EPIPE, not SIGPIPE;
// - every signal is blocked across the vfork, so none of the caller's handlers runs in the child
//   before it is protected;
// - the vfork succeeds for an invoker at its soft RLIMIT_NPROC: the soft limit is raised to the hard
//   one around it.
#pragma once

#include <IOKit/IOReturn.h>

namespace kestrin::iokit {

using Transaction = IOReturn (*)(const void *context) noexcept;

// Runs `transaction(context)` in the protected child and gives its IOReturn. The child shares the
// caller's memory: what the transaction allocates it must free before it returns, as any function
// would. The caller must be effective user root and single-threaded (the child goes on to allocate,
// on the caller's heap, with no other thread to hold its locks). Results besides the
// transaction's own: kIOReturnNoMemory or kIOReturnNoResources when no child could be started,
// kIOReturnNotPrivileged when the child could not become root in all three IDs, kIOReturnIOError
// when it ended without reporting.
IOReturn RunProtectedTransaction(Transaction transaction, const void *context) noexcept;

}  // namespace kestrin::iokit
