// links: protocol store gamedata
// The genus, pet and wing scan of a login bundle at its largest (262,144
// bytes): noise with the patterns' first bytes everywhere (every group head
// and every record start checked, few taken), with five genus groups, a run
// of owned pets, a wing run and the equipped-wing list placed in it.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "protocol/decoders/genus_pets.h"

namespace {

constexpr size_t kBundle = 262'144;

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_entry(std::vector<uint8_t>& b, size_t at, uint8_t index, uint16_t stat, uint32_t value) {
    b[at] = index;
    b[at + 1] = 3;
    b[at + 2] = static_cast<uint8_t>(stat);
    b[at + 3] = static_cast<uint8_t>(stat >> 8);
    put32(b, at + 4, value);
    put32(b, at + 8, 0);
}

std::vector<uint8_t> login_bundle(bool with_content) {
    std::vector<uint8_t> b(kBundle);
    std::mt19937 random(17);
    // Bytes that start many candidates: group heads that fail at their
    // second entry, pet ids with levels, wing-range ids.
    const uint8_t alphabet[] = {0x03, 0x01, 0x00, 0x02, 0xE8, 0x03, 0x05, 0x0A};
    for (auto& byte : b) byte = alphabet[random() % sizeof alphabet];
    if (!with_content) return b;
    size_t at = 1'000;
    for (int g = 0; g < 5; ++g) {
        b[at] = 3;
        b[at + 1] = 1;
        b[at + 2] = 1;
        put_entry(b, at + 3, 0, 1, 100);
        size_t p = at + 15;
        for (uint8_t k = 1; k <= 8; ++k) {
            put_entry(b, p + 2, k, static_cast<uint16_t>(k), 100u * k);
            p += 14;
        }
        at = p + 40;
    }
    at = 100'000;
    for (uint32_t pet = 0; pet < 200; ++pet, at += 12) {
        put32(b, at, 0);
        put32(b, at + 4, 1'001 + pet);
        put32(b, at + 8, 1 + pet % 3);
    }
    at = 200'000;
    const uint32_t wings[] = {30'100'300, 30'200'600, 30'100'700};
    for (uint32_t wing : wings) {
        put32(b, at, wing);
        b[at + 4] = 5;
        at += 5;
    }
    at = 250'000;
    const uint8_t marker[] = {1, 0, 0, 0, 0, 1, 1};
    for (size_t i = 0; i < sizeof marker; ++i) b[at + i] = marker[i];
    put32(b, at + 7, wings[0]);
    return b;
}

void BM_GenusPetsBundle(benchmark::State& state) {
    const auto block = login_bundle(state.range(0) != 0);
    const protocol::ByteView view(block.data(), block.size());
    size_t found = 0;
    for (auto _ : state) {
        auto capture = protocol::parse_genus_pets_bundle(view);
        found += capture ? capture->genus.size() : 0;
        benchmark::DoNotOptimize(capture);
    }
    state.counters["slots"] = static_cast<double>(found) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(block.size()));
}
BENCHMARK(BM_GenusPetsBundle)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

