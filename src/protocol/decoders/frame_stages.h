#pragma once
// Frame-time, currency and spiritstone stages; the artifact-siege and merchant gates.

#include <algorithm>
#include <cstdint>

#include "protocol/wire.h"
#include "store/data_storage.h"

namespace protocol {

struct StreamProcessor;

inline constexpr uint32_t kKinaItemId = 930100001;
inline constexpr uint32_t kEngravedKinaItemId = 930100031;
inline constexpr int64_t kMaxCurrencyAmount = 999'999'999'999'999;

void record_packet_times(StreamProcessor& processor, ByteView frame);
// The same with the time given, for a caller that holds the store's lock.
// In line: the dispatch notes every frame's time.
inline void note_packet_time(store::DataStorage& store, int64_t now_ms) {
    if (!store.first_frame_ms) store.first_frame_ms = now_ms;
    store.last_frame_ms = std::max(store.last_frame_ms, now_ms);
}
void handle_currency_frame(StreamProcessor& processor, ByteView frame);
void handle_spiritstone_frame(StreamProcessor& processor, ByteView frame);
void gate_artifact_siege_frame(StreamProcessor& processor, ByteView frame);
void gate_merchant_frame(StreamProcessor& processor, ByteView frame);

// The merchant's stock handler lives above the decoders; start-up installs
// it. `opcode` has the second wire byte high (0x8D5B for 5B 8D).
using MerchantStockHandler = void (*)(store::StoreLock& store, uint16_t opcode, ByteView payload, int64_t now_ms);
void set_merchant_stock_handler(MerchantStockHandler handler);

}  // namespace protocol
