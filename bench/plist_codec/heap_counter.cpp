// Interposes the C allocator. Live bytes are tracked with malloc_usable_size, which is what a block
// really costs the process short of the allocator's own header.
#include "heap_counter.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
void *__libc_memalign(size_t, size_t);
}

namespace {
std::atomic<bool> counting{false};
std::atomic<long long> live{0};
std::atomic<long long> peak{0};

void Added(void *p) noexcept {
    if (p == nullptr || !counting.load(std::memory_order_relaxed)) return;
    long long now = live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                    static_cast<long long>(malloc_usable_size(p));
    long long seen = peak.load(std::memory_order_relaxed);
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
}
void Removed(void *p) noexcept {
    if (p == nullptr || !counting.load(std::memory_order_relaxed)) return;
    live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}
}  // namespace

namespace heap_counter {
void Start() noexcept {
    live = 0;
    peak = 0;
    counting = true;
}
size_t PeakSinceStart() noexcept { return static_cast<size_t>(peak.load()); }
void Stop() noexcept { counting = false; }
}  // namespace heap_counter

// Only blocks allocated while counting are freed while counting (the benchmark parses, measures,
// stops, then frees), so `live` never drifts.
extern "C" {
void *malloc(size_t size) {
    void *p = __libc_malloc(size);
    Added(p);
    return p;
}
void *calloc(size_t n, size_t size) {
    void *p = __libc_calloc(n, size);
    Added(p);
    return p;
}
void *realloc(void *old, size_t size) {
    Removed(old);
    void *p = __libc_realloc(old, size);
    if (p == nullptr && old != nullptr && size != 0) Added(old);  // the old block stays
    Added(p);
    return p;
}
void free(void *p) {
    Removed(p);
    __libc_free(p);
}
void *memalign(size_t alignment, size_t size) {
    void *p = __libc_memalign(alignment, size);
    Added(p);
    return p;
}
void *aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void **out, size_t alignment, size_t size) {
    void *p = memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}
}
