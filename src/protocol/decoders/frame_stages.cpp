/*
 * Reads frames that carry packet times, account currency, spiritstone use, artifact siege state
 * and merchant stock, and puts what they hold into the store or hands it on. Apart from the time
 * stage, each handler first splits a frame into two opcode bytes and a payload, and returns
 * quietly when the opcode is not its own. Payloads are checked in full before a handler writes, so
 * a message that breaks a rule changes nothing. Locks are taken late, just around the write; the
 * two gates take none themselves and leave that to the code they call.
 */
#include "protocol/decoders/frame_stages.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "common/clock.h"
#include "gamedata/region.h"
#include "protocol/decoders/artifact_siege_gate.h"
#include "protocol/processor_util.h"
#include "protocol/stream_processor.h"
#include "store/artifact_siege.h"
#include "store/data_storage.h"
#include "store/bosses.h"
#include "store/buffs.h"
#include "store/caches.h"
#include "store/classify.h"
#include "store/hits.h"
#include "store/identities.h"
#include "store/pvp.h"
#include "store/registry.h"

namespace protocol {
namespace {

// Null until start-up installs a handler; merchant frames that arrive before then are dropped.
// Atomic, so that it can be set while frames are being handled on another thread.
std::atomic<MerchantStockHandler> merchant_stock_handler{nullptr};

struct OpcodeAt {
    uint8_t first = 0;
    uint8_t second = 0;
    ByteView payload;
};

// The opcode of a whole frame, after one optional flag byte F0..FE.
std::optional<OpcodeAt> whole_frame_opcode(ByteView frame) {
    const FramePrefix prefix = read_frame_prefix(frame, 0);
    // The length prefix must match the buffer exactly: a cut frame and one with bytes behind it
    // are both refused.
    if (prefix.kind != FramePrefix::Kind::Ok || prefix.frame_length() != static_cast<int64_t>(frame.size())) {
        return std::nullopt;
    }
    int64_t at = prefix.width;
    const int64_t size = static_cast<int64_t>(frame.size());
    // A byte in this range is always taken as the flag, so an opcode whose first byte is F0..FE
    // cannot be reported here. FF is left in place as an opcode byte.
    if (at < size && frame[static_cast<size_t>(at)] >= 0xF0 && frame[static_cast<size_t>(at)] <= 0xFE) at += 1;
    if (at + 2 > size) return std::nullopt;
    return OpcodeAt{frame[static_cast<size_t>(at)], frame[static_cast<size_t>(at + 1)],
                    frame.subspan(static_cast<size_t>(at + 2))};
}

// The opcode right after the length varint, no flag byte.
std::optional<OpcodeAt> plain_opcode(ByteView frame) {
    // Unlike whole_frame_opcode, this does not compare the announced length with the buffer; it
    // only makes sure that both opcode bytes are present.
    const int d = frame_header_length(frame);
    if (d == 0 || static_cast<int64_t>(frame.size()) < d + 2) return std::nullopt;
    return OpcodeAt{frame[static_cast<size_t>(d)], frame[static_cast<size_t>(d + 1)],
                    frame.subspan(static_cast<size_t>(d + 2))};
}

// A missing byte fails just like one above the limit, so callers need one test for both.
bool read_flag_at_most(PayloadCursor& c, uint8_t max) {
    const auto b = c.read_u8();
    return b && *b <= max;
}

// An amount without a value means that the currency was not listed, which is different from a
// listed amount of zero.
struct CurrencyWalk {
    std::optional<int64_t> kina;
    std::optional<int64_t> engraved_kina;
    bool fill_seen = false;
};

// The whole currency-status payload, or none when any field breaks its rule.
std::optional<CurrencyWalk> walk_currency_entries(ByteView payload, bool with_kind) {
    PayloadCursor c(payload);
    const CountRead entries = cursor_read_count(c, 32);
    if (!entries.ok) return std::nullopt;
    CurrencyWalk out;
    for (uint32_t i = 0; i < entries.count; ++i) {
        uint8_t kind = 0;
        // The form with kinds has this leading byte and three trailing bytes for each entry; the
        // other form has neither, but six bytes after the last entry.
        if (with_kind) {
            const auto k = c.read_u8();
            if (!k || *k > 2) return std::nullopt;
            kind = *k;
        }
        const auto extended = c.read_u8();
        if (!extended || *extended > 1 || !c.skip(8)) return std::nullopt;
        const auto item = c.read_u32_le();
        const auto amount = c.read_u64_le();
        const auto fill = c.read_u8();
        if (!item || !amount || !fill) return std::nullopt;
        // The values skipped here are not used, yet their flags and counts are still checked: one
        // wrong width would shift every field after it.
        if (!c.skip(4) || !read_flag_at_most(c, 1) || !skip_counted(c, 1) || !c.skip(8) || !read_flag_at_most(c, 1)) {
            return std::nullopt;
        }
        if (*extended == 1) {
            if (!c.skip(1 + 4 + 4 + 1 + 4 + 4) || !read_flag_at_most(c, 1) || !c.skip(1) || !skip_counted(c, 7) ||
                !c.skip(8 + 1)) {
                return std::nullopt;
            }
            // One counted list for each size, in wire order; the sizes may not be sorted or
            // merged.
            for (uint32_t size : {4u, 6u, 6u, 6u, 5u, 5u, 6u, 5u}) {
                if (!skip_counted(c, size)) return std::nullopt;
            }
            if (!c.skip(1)) return std::nullopt;
        }
        if (with_kind && !c.skip(3)) return std::nullopt;

        if (*fill == 1) out.fill_seen = true;
        std::optional<int64_t>* slot = *item == kKinaItemId           ? &out.kina
                                       : *item == kEngravedKinaItemId ? &out.engraved_kina
                                                                      : nullptr;
        // A second entry for the same currency rejects the whole message instead of replacing the
        // first. Kind 2 is stored as 0, but its amount must still be within the limit.
        if (slot) {
            // Taken unsigned, so a negative amount fails too.
            if (*amount > static_cast<uint64_t>(kMaxCurrencyAmount) || slot->has_value()) return std::nullopt;
            *slot = kind == 2 ? 0 : static_cast<int64_t>(*amount);
        }
    }
    if (!with_kind && !c.skip(6)) return std::nullopt;
    // Bytes left over mean that the layout was misread, so the amounts found so far are thrown
    // away too.
    if (!c.at_end()) return std::nullopt;
    return out;
}

}  // namespace

void set_merchant_stock_handler(MerchantStockHandler handler) { merchant_stock_handler.store(handler); }

void record_packet_times(StreamProcessor& processor, ByteView) {
    if (!processor.store) return;
    const int64_t now = processor_now(processor);
    // The time is read before the lock is held, so two threads may get here out of order;
    // note_packet_time keeps the larger one as the last time.
    std::unique_lock lock(processor.store->mutex);
    note_packet_time(processor.store->data, now);
}

void handle_currency_frame(StreamProcessor& processor, ByteView frame) {
    const auto op = whole_frame_opcode(frame);
    if (!op || op->second != 0x56 || (op->first != 0x1B && op->first != 0x11)) return;
    const bool full = op->first == 0x1B;
    ByteView payload = op->payload;
    // The 11 56 form has two bytes before its entries, which are dropped; the 1B 56 form starts
    // with the entries at once.
    if (!full) {
        if (payload.size() < 2) return;
        payload = payload.subspan(2);
    }
    auto walk = walk_currency_entries(payload, full);
    if (!walk || (!walk->kina && !walk->engraved_kina) || !processor.store) return;
    // With a fill mark, a currency missing from the message becomes zero. For example, kina 500
    // with fill 1 and no engraved kina stores 500 and 0; without the mark the stored engraved kina
    // stays as it was.
    if (!full && walk->fill_seen) {
        if (!walk->kina) walk->kina = 0;
        if (!walk->engraved_kina) walk->engraved_kina = 0;
    }
    auto& resources = processor.store->data.account_resources;
    // The account resources have a mutex of their own; the store's main mutex is not taken here.
    std::unique_lock lock(resources.mutex);
    auto& wallet = resources.value.wallet;
    if (!wallet) wallet = store::Wallet{};
    if (walk->kina) wallet->kina = walk->kina;
    if (walk->engraved_kina) wallet->engraved_kina = walk->engraved_kina;
}

void handle_spiritstone_frame(StreamProcessor& processor, ByteView frame) {
    const auto op = whole_frame_opcode(frame);
    if (!op || op->first != 0x26 || op->second != 0x8D) return;
    const ByteView p = op->payload;
    const VarintRead actor = peek_varint(p, 0);
    // The payload must be one varint and nothing else.
    if (!actor.ok() || static_cast<size_t>(actor.length) != p.size()) return;
    // A fifth varint byte starts at bit 28, so only its low four bits fit into 32 bits: 15 is the
    // last value that fits, 16 would set bit 32.
    if (actor.length == 5 && p[4] > 15) return;
    if (actor.value < 1 || actor.value > 2'147'483'647u) return;
    if (!processor.store) return;
    const int64_t now = processor_now(processor);
    std::unique_lock lock(processor.store->mutex);
    store::record_spiritstone_use(processor.store->data, actor.value, now);
}

void gate_artifact_siege_frame(StreamProcessor& processor, ByteView frame) {
    const auto op = plain_opcode(frame);
    if (!op || op->first != 0x07 || op->second != 0xE3 || !processor.store) return;
    const auto server = store::store_server_id(*processor.store);
    // Siege states are kept by server, so without a known server id, or with one that is not
    // global, the frame is ignored before its payload is read.
    if (!server || !gamedata::is_global_server_id(*server)) return;
    const auto gate = read_artifact_siege_gate(op->payload);
    if (!gate) return;
    store::record_artifact_siege(*server, *gate, processor_now(processor));
}

void gate_merchant_frame(StreamProcessor& processor, ByteView frame) {
    const auto op = plain_opcode(frame);
    if (!op || !processor.store) return;
    const bool known = (op->second == 0x8D && (op->first == 0x5B || op->first == 0x5C)) ||
                       (op->second == 0x56 && (op->first == 0x91 || op->first == 0x95));
    if (!known) return;
    // Loaded once, so that the null test and the call use the same pointer even if the handler is
    // replaced in between.
    const auto handler = merchant_stock_handler.load();
    if (!handler) return;
    // The second wire byte goes high: 91 56 becomes 0x5691.
    const uint16_t opcode = static_cast<uint16_t>(op->second << 8 | op->first);
    handler(*processor.store, opcode, op->payload, processor_now(processor));
}

}  // namespace protocol
