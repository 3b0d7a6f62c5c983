// Counts the bytes live on the C heap while enabled (every malloc of the process passes through it),
// so that a parse's peak heap can be compared between libraries.
#pragma once

#include <cstddef>

namespace heap_counter {
void Start() noexcept;  // counts from zero
// The most bytes live at once among those allocated since start().
size_t PeakSinceStart() noexcept;
void Stop() noexcept;
}  // namespace heap_counter
