// links: protocol store i18n
// Damage frames through decode_damage into a store: a frame of four records
// (one with extra hits), without and with a skill-name table (then one
// record is an unnamed variant that folds to its named base), and a
// 1,400-byte frame of another opcode that the embedded scan walks without
// finding a record; reported per frame.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "i18n/lookup.h"
#include "protocol/decoders/damage.h"
#include "protocol/stream_processor.h"
#include "store/data_storage.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put_varint(Bytes& out, uint32_t v) {
    do {
        uint8_t b = v & 0x7F;
        v >>= 7;
        if (v) b |= 0x80;
        out.push_back(b);
    } while (v);
}

Bytes framed(const Bytes& body) {
    Bytes out;
    put_varint(out, static_cast<uint32_t>(body.size() + 4));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes damage_frame(uint32_t actor) {
    Bytes body{0x04, 0x38};
    for (uint32_t k = 0; k < 4; ++k) {
        body.insert(body.end(), {0x01, 0x00});
        put_varint(body, 9000 + k);
        put_varint(body, 0x04);
        put_varint(body, 0);
        put_varint(body, actor);
        const uint32_t skill = 11'010'000 + k * 10'000 + (k == 1 ? 57 : 0);
        body.insert(body.end(), {static_cast<uint8_t>(skill), static_cast<uint8_t>(skill >> 8),
                                 static_cast<uint8_t>(skill >> 16), static_cast<uint8_t>(skill >> 24), 0x00});
        put_varint(body, k == 0 ? 3 : 1);
        body.insert(body.end(), 8, 0x00);
        put_varint(body, 1);
        put_varint(body, 12'000 + k);
        if (k == 3) {
            put_varint(body, 3);
            for (int i = 0; i < 3; ++i) put_varint(body, 1'000);
        }
    }
    return framed(body);
}

// Names for every 10,000 base from 10,000,000 to 29,990,000, the size of
// the shipped tables.
std::shared_ptr<i18n::SkillNameTable> skill_names() {
    auto table = std::make_shared<i18n::SkillNameTable>();
    for (int32_t base = 10'000'000; base < 30'000'000; base += 10'000) table->names[base] = "Skill";
    return table;
}

void BM_DecodeDamageFrame(benchmark::State& state) {
    const auto skills = state.range(0) != 0 ? skill_names() : nullptr;
    auto processor = protocol::create_stream_processor(store::new_data_storage(), skills, nullptr);
    const Bytes frame = damage_frame(120);
    for (auto _ : state) {
        benchmark::DoNotOptimize(protocol::decode_damage(*processor, {frame.data(), frame.size()}, true, false));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeDamageFrame)->Arg(0)->Arg(1)->ArgName("named");

void BM_EmbeddedScanMiss(benchmark::State& state) {
    auto processor = protocol::create_stream_processor(store::new_data_storage(), nullptr, nullptr);
    Bytes body{0x45, 0x36};
    for (int i = 0; i < 1'400; ++i) body.push_back(static_cast<uint8_t>(i * 7 + 1));
    const Bytes frame = framed(body);
    for (auto _ : state) {
        benchmark::DoNotOptimize(protocol::decode_damage(*processor, {frame.data(), frame.size()}, true, false));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmbeddedScanMiss);

}  // namespace
