#pragma once
// The special-result codes a damage record can carry, as the decoders set
// them and the skill counters count them (the counter's name beside each).

#include <cstdint>

namespace store {

enum class HitSpecial : uint8_t {
    Back = 0,
    Front = 1,
    Critical = 2,  // "crit"; also the replay hit's critical mark
    Block = 3,
    Parry = 4,
    Perfect = 5,
    DefPerfect = 6,
    DoubleHit = 7,  // "double"
    Endure = 8,
    Restore = 9,
    Uncounted = 10,  // no decoder sets it and no counter counts it
    Powershard = 11,
    Smite = 12,
};

constexpr uint8_t code_of(HitSpecial special) { return static_cast<uint8_t>(special); }

// The special's bit in a word of codes, code k in bit k.
constexpr uint32_t special_bit(HitSpecial special) { return uint32_t{1} << code_of(special); }

}  // namespace store
