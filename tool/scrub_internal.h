/* The piece of the inherited-state reset that its tests reach directly: the search for the highest hard
 * limit the kernel accepts. The descriptor walk that stands in for close_range on kernels without it is
 * kestrin::CloseListedDescriptorsFrom, in platform/common/descriptors.h. */
#ifndef KESTRIN_SCRUB_INTERNAL_H
#define KESTRIN_SCRUB_INTERNAL_H

#include <sys/resource.h>

namespace kestrin::scrub {

/* The highest limit in [accepted, refused) that tryLimit accepts, given that `accepted` is accepted,
 * `refused` is refused and acceptance does not come back above a refused value. tryLimit(value) sets
 * the limit and returns whether that worked; at most 65 calls. */
template <typename TryLimit>
rlim_t HighestAcceptedLimit(rlim_t accepted, rlim_t refused, TryLimit tryLimit) noexcept {
    // Most refusals come from a missing privilege, under which nothing above `accepted` works: one
    // probe settles that before the search.
    if (refused <= accepted || refused - accepted == 1 || !tryLimit(accepted + 1)) return accepted;
    ++accepted;
    while (refused - accepted > 1) {
        const rlim_t middle = accepted + (refused - accepted) / 2;
        if (tryLimit(middle)) {
            accepted = middle;
        } else {
            refused = middle;
        }
    }
    return accepted;
}

}  // namespace kestrin::scrub

#endif
