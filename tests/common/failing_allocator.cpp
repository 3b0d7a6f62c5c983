#include "failing_allocator.h"

#include <sys/mman.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define KESTRIN_INTERPOSE_ALLOCATOR 0
#else
#define KESTRIN_INTERPOSE_ALLOCATOR 1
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

[[maybe_unused]] bool FailNow() {
    if (!Armed() || --counters->countdown != 0) return false;
    counters->failed = true;
    return true;
}

[[maybe_unused]] void *Counted(void *block, bool fresh) {
    if (Armed() && fresh && block != nullptr) ++counters->live;
    return block;
}

}  // namespace

bool AllocatorInterposed() { return KESTRIN_INTERPOSE_ALLOCATOR != 0; }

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

AllocatorPaused::AllocatorPaused() : wasArmed_(Armed()) { StopFailing(); }

AllocatorPaused::~AllocatorPaused() {
    if (wasArmed_) counters->armed = true;
}

}  // namespace kestrin_test

#if KESTRIN_INTERPOSE_ALLOCATOR
using kestrin_test::Counted;
using kestrin_test::FailNow;

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);

void *malloc(size_t size) { return FailNow() ? nullptr : Counted(__libc_malloc(size), true); }
void *calloc(size_t n, size_t size) { return FailNow() ? nullptr : Counted(__libc_calloc(n, size), true); }
void *realloc(void *old, size_t size) {
    return FailNow() ? nullptr : Counted(__libc_realloc(old, size), old == nullptr);
}
void free(void *block) {
    if (kestrin_test::Armed() && block != nullptr) --kestrin_test::counters->live;
    __libc_free(block);
}
}
#endif
