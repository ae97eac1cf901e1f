/*
 * Numbers accepted notices from an atomic counter and keeps the newest under a mutex. A dismissal
 * erases nothing: it raises the acknowledged token to the counter, and the stored notice stops
 * being pending because its sequence is no longer above the token.
 */
#include "merchant/signals.h"

#include <mutex>

namespace merchant {

std::atomic<uint64_t> merchant_signal_counter{0};
std::atomic<int64_t> merchant_signal_floor{0};
std::atomic<bool> merchant_cursor_seen{false};
std::atomic<uint64_t> merchant_cursor_generation{0};
std::atomic<uint64_t> merchant_cursor_generation_taken{0};
std::atomic<bool> merchant_cursor_watch_off{false};
std::atomic<uint64_t> card_acknowledged_token{0};

namespace {

std::mutex g_signal_mutex;
std::optional<MerchantSignal> g_latest_signal;

}  // namespace

bool is_merchant_category(uint32_t code) { return (code >= 101 && code <= 104) || (code >= 201 && code <= 204); }

std::optional<MerchantSignal> latest_merchant_signal() {
    std::lock_guard lock(g_signal_mutex);
    return g_latest_signal;
}

void record_merchant_signal(uint8_t code, int64_t time_ms) {
    if (!is_merchant_category(code) || time_ms <= merchant_signal_floor.load()) return;
    // fetch_add returns the old value, so the first signal gets sequence 1, already above the
    // initial token 0.
    const uint64_t sequence = merchant_signal_counter.fetch_add(1) + 1;
    std::lock_guard lock(g_signal_mutex);
    // Two threads may reach the mutex out of counter order; the older
    // request must not end up as the latest.
    if (g_latest_signal && g_latest_signal->sequence > sequence) return;
    g_latest_signal = MerchantSignal{sequence, code, time_ms};
}

std::optional<MerchantSignal> pending_merchant_card() {
    auto latest = latest_merchant_signal();
    if (!latest || latest->sequence <= card_acknowledged_token.load()) return std::nullopt;
    return latest;
}

void dismiss_merchant_cards(int64_t now_ms) {
    const uint64_t counter = merchant_signal_counter.load();
    uint64_t acknowledged = card_acknowledged_token.load();
    // A failed exchange reloads `acknowledged`. With counter 5 and token 3 the token becomes 5; if
    // another thread stored 7 meanwhile, the loop ends and 7 stays.
    while (acknowledged < counter && !card_acknowledged_token.compare_exchange_weak(acknowledged, counter)) {
    }
    merchant_signal_floor.exchange(now_ms);
    merchant_cursor_generation_taken.store(merchant_cursor_generation.load());
    merchant_cursor_watch_off.store(true);
}

}  // namespace merchant
