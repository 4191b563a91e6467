#pragma once
// Sums of sizes that come from outside (file sizes, byte ranges) must never wrap: a wrapped
// sum turns into a negative length on the wire.
#include <cstdint>
#include <limits>

namespace vidmora {

// a + b, or the largest value when the true sum is larger (both assumed non-negative).
constexpr std::int64_t addSaturated(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::int64_t>::max();
    return sum;
}

}  // namespace vidmora
