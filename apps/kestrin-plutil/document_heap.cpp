#include "document_heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

constexpr size_t kLargeDocument = size_t{1} << 20;
constexpr size_t kHugePage = size_t{2} << 20;
// An 8 MiB document of mixed records builds about 24 MiB of tree beside its 8 MiB input and 8 MiB
// output: eight times the document leaves some room.
constexpr size_t kHeapPerDocumentByte = 8;
constexpr size_t kLargestReserve = size_t{1} << 30;
// Blocks below this come from the heap; the C library's largest setting, so that the input and output
// blocks of a large document come from the huge pages too.
constexpr int kMmapThreshold = 32 << 20;
// Larger than anything the heap's top holds after start-up and below the mmap threshold, so that
// taking it grows the heap.
constexpr size_t kProbe = size_t{1} << 20;

}  // namespace

void PrepareHeapForDocument(size_t documentBytes) noexcept {
    static bool prepared = false;
    if (prepared || documentBytes < kLargeDocument) return;
    prepared = true;
    const size_t reserve = documentBytes > kLargestReserve / kHeapPerDocumentByte
                               ? kLargestReserve
                               : documentBytes * kHeapPerDocumentByte;
    // The heap grows by the request plus the top pad, and is trimmed down to no less than the pad.
    if (mallopt(M_TOP_PAD, static_cast<int>(reserve)) == 0 ||
        mallopt(M_MMAP_THRESHOLD, kMmapThreshold) == 0) {
        return;
    }
    const auto before = reinterpret_cast<uintptr_t>(sbrk(0));
    void *volatile probe = malloc(kProbe);  // volatile: the compiler may not drop the pair
    const auto after = reinterpret_cast<uintptr_t>(sbrk(0));
    free(probe);
    const uintptr_t start = (before + kHugePage - 1) & ~(kHugePage - 1);
    if (before == static_cast<uintptr_t>(-1) || after <= start) return;  // no brk heap, or it did not grow
    (void)madvise(reinterpret_cast<void *>(start), after - start, MADV_HUGEPAGE);  // advice only
}
