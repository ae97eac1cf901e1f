#pragma once
// The merchant state document: the merchant view at the current server
// time with the runtime's state word and the clock offset, written as the
// compact JSON that "merchant-state" and `get_cloud_merchant_offers` carry.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.h"
#include "store/data_storage.h"

namespace merchant {

// The view at `wall_now_ms` + `offset_ms`, with `backgroundState` (the
// runtime's state word) and `serverOffsetMs` filled in.
store::MerchantView assemble_merchant_state(store::StoreLock& store, int64_t wall_now_ms, int64_t offset_ms);
// The same at the wall clock and the server clock's offset now.
store::MerchantView assemble_merchant_state(store::StoreLock& store);

// Appends the record's JSON: keys in declared order; absent `scope`,
// `stockSignature` and `nextRefreshAtMs` are null, absent
// `backgroundState`, `backgroundAvailable` and `skinsCachedAtMs` left out.
void serialize_merchant_state(const store::MerchantView& state, std::string& out);

// One key of the open object and the offers as an array.
void serialize_merchant_offer(common::json::Writer& w, std::string_view key,
                              const std::vector<store::MerchantOffer>& offers);

// The key "backgroundAvailable" and its value.
void serialize_background_available(common::json::Writer& w, bool value);

}  // namespace merchant
