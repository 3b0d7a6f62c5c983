/* Pieces of the inherited-state reset that its tests reach directly: the descriptor walk that stands in
 * for close_range on kernels without it, and the search for the highest hard limit the kernel accepts. */
#ifndef KESTRIN_SCRUB_INTERNAL_H
#define KESTRIN_SCRUB_INTERNAL_H

#include <sys/resource.h>

namespace kestrin::scrub {

/* Closes every open descriptor from `first` up, as /proc/self/fd lists them: one close call per open
 * descriptor rather than one per slot of the table. Returns 0 or the errno of the failure. */
int CloseListedDescriptorsFrom(int first) noexcept;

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
