// Feeds arbitrary payloads to the merchant's packet readers: the first byte
// picks the opcode, the rest is the payload. The same payload then goes
// through the stock handler into a store (no window questions), and the
// offers are classified; the state's bounds must hold.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "merchant/offers.h"
#include "merchant/stock_handler.h"
#include "merchant/stock_packets.h"

namespace {

constexpr std::array<uint16_t, 4> kOpcodes{0x5691, 0x5695, 0x8D5B, 0x8D5C};
constexpr int64_t kNow = 1'700'000'000'000;

const bool questions_stubbed = [] {
    merchant::set_window_questions(merchant::WindowQuestions{
        [] { return std::optional<platform::WindowHandle>(1); }, [] { return true; }, [] { return std::optional<bool>(true); }});
    return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint16_t opcode = kOpcodes[data[0] % kOpcodes.size()];
    const common::ByteView payload(data + 1, size - 1);
    const auto packet = merchant::parse_merchant_packet(opcode, payload);
    if (packet != merchant::parse_merchant_packet(opcode, payload)) std::abort();

    static store::StoreHandle store = [] {
        auto handle = store::new_data_storage();
        handle->data.own_identity = store::CharIdentity{"Fuzz", 1, 2, 1101};
        handle->data.last_own_char_ms = kNow;
        return handle;
    }();
    merchant::handle_merchant_stock_packet(*store, opcode, payload, kNow);
    auto& state = store->data.merchant_skin_cache.value;
    if (state.stock.size() > 8) std::abort();
    for (const auto& [category, stock] : state.stock) {
        if (stock.offers.size() > 64 || stock.refresh_at_ms <= kNow) std::abort();
    }
    const auto view = merchant::classify_merchant_offers(state, std::nullopt, std::nullopt, kNow);
    if (view.stock_known != !view.tabs.empty()) std::abort();
    return 0;
}
