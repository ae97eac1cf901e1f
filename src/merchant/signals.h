#pragma once
// Merchant signals: the process-wide notices that a merchant stock list was
// seen while the player looked at the game, which the merchant cards read.
// The stock handler records them; the merchant window dismisses them.
//
// These are also the card-request values of the merchant cards:
//   card_request            = latest_merchant_signal() (pending when newer
//                             than what the window acknowledged)
//   card_request_counter    = merchant_signal_counter (the request token)
//   card_blocked_until_ms   = merchant_signal_floor
//   cursor_seen_counter     = merchant_cursor_generation
//   cursor_seen_acknowledged= merchant_cursor_generation_taken
//   cards_dismissed_once    = merchant_cursor_watch_off
// so a dismissal sets the floor to the wall clock, copies the generation
// into the taken one and sets the watch off.

#include <atomic>
#include <cstdint>
#include <optional>

namespace merchant {

// The merchant categories, which are also the signal codes: 101..104 and
// 201..204.
bool is_merchant_category(uint32_t code);

struct MerchantSignal {
    uint64_t sequence = 0;  // the counter's value when it was recorded
    uint8_t code = 0;       // a merchant category
    int64_t time_ms = 0;    // wall-clock ms
    bool operator==(const MerchantSignal&) const = default;
};

// Number of merchant signals recorded since start.
extern std::atomic<uint64_t> merchant_signal_counter;
// Signals at or before this wall-clock time are ignored. Raised (exchange)
// by the merchant window whenever it dismisses the cards; nothing here
// writes it.
extern std::atomic<int64_t> merchant_signal_floor;

// The most recent signal, read under its mutex; none before the first.
std::optional<MerchantSignal> latest_merchant_signal();

// Ignores a code that is no category and a time not above the floor;
// otherwise counts the signal and makes it the latest, unless a newer one
// (a larger sequence) got there first from another thread.
void record_merchant_signal(uint8_t code, int64_t time_ms);

// A card request whose sequence is at most this no longer counts as
// pending; raised (never lowered) by each dismissal.
extern std::atomic<uint64_t> card_acknowledged_token;

// The latest signal while it is still pending (newer than acknowledged).
std::optional<MerchantSignal> pending_merchant_card();

// The merchant window's dismissal at wall-clock `now_ms`: every signal so
// far stops being pending, signals up to `now_ms` are refused from now on,
// the cursor generation is taken and the cursor watch switched off.
void dismiss_merchant_cards(int64_t now_ms);

// The stock handler's cursor watch. `merchant_cursor_seen` latches true the
// first time a stock list arrives with the game in front and the cursor
// shown, moving the generation once; a stock list signals while the
// generation is above what the window has taken. The window writes
// `merchant_cursor_generation_taken` and `merchant_cursor_watch_off`.
extern std::atomic<bool> merchant_cursor_seen;
extern std::atomic<uint64_t> merchant_cursor_generation;
extern std::atomic<uint64_t> merchant_cursor_generation_taken;
extern std::atomic<bool> merchant_cursor_watch_off;

}  // namespace merchant
