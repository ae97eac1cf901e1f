// libFuzzer target for the genus, pet and wing scanners: the input is one
// buffer, given whole to both. The bundle walk hands them every inflated
// block of the right size, so any byte pattern can reach them. Every kept
// value must lie inside the ranges the patterns accept.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "gamedata/genus_pets.h"
#include "protocol/decoders/genus_pets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy so any read past the buffer is reported.
    auto copy = std::make_unique<uint8_t[]>(size);
    if (size) std::memcpy(copy.get(), data, size);
    const protocol::ByteView block(copy.get(), size);

    const auto equipped = protocol::parse_genus_pets_small(block);
    if (equipped && !gamedata::is_catalogued_wing(*equipped)) __builtin_trap();

    const auto capture = protocol::parse_genus_pets_bundle(block);
    if (!capture) return 0;
    if (capture->equipped_wing_id != equipped.value_or(0)) __builtin_trap();
    for (const auto& slot : capture->genus) {
        if (slot.slot > 8 || slot.grade < 1 || slot.grade > 9 || slot.optid >= 2000 || slot.value < 0 ||
            slot.value >= 10'000'000) {
            __builtin_trap();
        }
    }
    const size_t pets = capture->owned_pets ? capture->owned_pets->size() : 0;
    if (capture->pet_count != pets) __builtin_trap();
    if (capture->owned_pets) {
        for (const auto& pet : *capture->owned_pets) {
            if (pet.pet_id < 1000 || pet.pet_id > 1500 || pet.level < 1 || pet.level > 5) __builtin_trap();
        }
    }
    if (!capture->wings.empty() && capture->wings.size() < 3) __builtin_trap();
    for (const auto& wing : capture->wings) {
        if (wing.level > 10 || !gamedata::is_catalogued_wing(wing.wing_id)) __builtin_trap();
        if (wing.equipped != (wing.wing_id == capture->equipped_wing_id)) __builtin_trap();
    }

    // The soul step on the capture, with pairs from the buffer's head.
    auto record = *capture;
    record.pet_souls.emplace();
    if (!record.owned_pets) record.owned_pets.emplace();
    protocol::PetSoulPairs pairs;
    for (size_t i = 0; i + 8 <= size && pairs.size() < 8; i += 8) {
        uint32_t id = 0, amount = 0;
        std::memcpy(&id, data + i, 4);
        std::memcpy(&amount, data + i + 4, 4);
        pairs.emplace_back(1000 + id % 501, amount);
    }
    protocol::apply_genus_pet_pairs(record, pairs);
    for (const auto& pet : *record.owned_pets) {
        if (pet.level == 0) __builtin_trap();
    }
    return 0;
}
