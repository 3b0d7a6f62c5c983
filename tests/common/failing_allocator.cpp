#include "failing_allocator.h"

#include <sys/mman.h>

#include <cstddef>

// The AddressSanitizer build wraps the C allocator's entry points (the library sets
// KESTRIN_WRAP_ALLOCATOR and asks the linker for --wrap=malloc and the others); every other build
// replaces them.
#if !defined(KESTRIN_WRAP_ALLOCATOR)
#define KESTRIN_WRAP_ALLOCATOR 0
#endif
#if KESTRIN_WRAP_ALLOCATOR
#include <sanitizer/lsan_interface.h>
#endif

namespace kestrin_test {
namespace {

struct Counters {
    bool armed;
    long countdown;  // the allocation that fails when it reaches 0
    bool failed;
    long live;
};

// Mapped shared at the first arming (mmap does not allocate through malloc), never unmapped.
Counters *counters = nullptr;

bool Armed() { return counters != nullptr && counters->armed; }

bool FailNow() {
    if (!Armed() || --counters->countdown != 0) return false;
    counters->failed = true;
    return true;
}

void *Counted(void *block, bool fresh) {
    if (Armed() && fresh && block != nullptr) ++counters->live;
    return block;
}

void Freed(void *block) {
    if (Armed() && block != nullptr) --counters->live;
}

}  // namespace

bool AllocatorInterposed() { return true; }

void FailAllocation(long n) {
    if (counters == nullptr) {
        void *memory =
            mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) return;
        counters = static_cast<Counters *>(memory);
    }
    *counters = {true, n, false, 0};
}

void StopFailing() {
    if (counters != nullptr) counters->armed = false;
}

bool AllocationFailed() { return counters != nullptr && counters->failed; }

long LiveBlocks() { return counters != nullptr ? counters->live : 0; }

std::string LeftBehind() {
#if KESTRIN_WRAP_ALLOCATOR
    // Only the program's own calls pass the wrapper, so the count misses blocks the C library allocates
    // for it (and frees for it): LeakSanitizer looks at every block instead, and reports what it finds.
    return __lsan_do_recoverable_leak_check() == 0 ? "" : "LeakSanitizer found leaks (reported above)";
#else
    return LiveBlocks() == 0 ? "" : std::to_string(LiveBlocks()) + " blocks left behind";
#endif
}

AllocatorPaused::AllocatorPaused() : wasArmed_(Armed()) { StopFailing(); }

AllocatorPaused::~AllocatorPaused() {
    if (wasArmed_) counters->armed = true;
}

}  // namespace kestrin_test

using kestrin_test::Counted;
using kestrin_test::FailNow;
using kestrin_test::Freed;

// The entry points the program calls and the allocator underneath them: the wrappers and the real
// functions in the wrapping build, the C allocator's own names and glibc's aliases of its functions in
// the replacing one.
#if KESTRIN_WRAP_ALLOCATOR
#define KESTRIN_ENTRY(name) __wrap_##name
#define KESTRIN_UNDERLYING(name) __real_##name
#else
#define KESTRIN_ENTRY(name) name
#define KESTRIN_UNDERLYING(name) __libc_##name
#endif

extern "C" {
void *KESTRIN_UNDERLYING(malloc)(size_t);
void *KESTRIN_UNDERLYING(calloc)(size_t, size_t);
void *KESTRIN_UNDERLYING(realloc)(void *, size_t);
void KESTRIN_UNDERLYING(free)(void *);

void *KESTRIN_ENTRY(malloc)(size_t size) {
    return FailNow() ? nullptr : Counted(KESTRIN_UNDERLYING(malloc)(size), true);
}
void *KESTRIN_ENTRY(calloc)(size_t n, size_t size) {
    return FailNow() ? nullptr : Counted(KESTRIN_UNDERLYING(calloc)(n, size), true);
}
void *KESTRIN_ENTRY(realloc)(void *old, size_t size) {
    return FailNow() ? nullptr : Counted(KESTRIN_UNDERLYING(realloc)(old, size), old == nullptr);
}
void KESTRIN_ENTRY(free)(void *block) {
    Freed(block);
    KESTRIN_UNDERLYING(free)(block);
}
}
