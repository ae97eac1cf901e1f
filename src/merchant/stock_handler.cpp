/*
 * Decodes a merchant packet, may raise a signal for it, and then applies it to the shared merchant
 * state. The signal step comes first and holds no store lock, because it asks the window system
 * questions. The state is then bound to the current character key and its memorised view dropped
 * before the packet changes anything. A skin list starts the state afresh, while stock lists,
 * purchases and skin updates alter what is already there.
 */
#include "merchant/stock_handler.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "common/clock.h"
#include "merchant/merchant_runtime.h"
#include "merchant/signals.h"
#include "merchant/stock_packets.h"
#include "merchant/view.h"
#include "store/caches.h"

namespace merchant {
namespace {

// A stock list's refresh lies at most 8 days ahead.
constexpr int64_t kMaxRefreshAheadMs = 691'200'000;
constexpr auto kForegroundCacheFor = std::chrono::seconds(1);

std::mutex g_questions_mutex;
WindowQuestions g_questions;

// The last foreground test, reused for the same active window within a
// second: stock lists come in bursts and the test reads /proc.
struct ForegroundCache {
    std::mutex mutex;
    std::optional<platform::WindowHandle> window;
    bool verdict = false;
    std::chrono::steady_clock::time_point at{};
    bool filled = false;
};
ForegroundCache g_foreground;

// Returns a copy, so the questions run without this mutex held and a replacement can be installed
// while they are being answered.
WindowQuestions questions() {
    std::lock_guard lock(g_questions_mutex);
    return g_questions;
}

// The mutex is released while the game test runs, so a slow test does not hold up other threads.
// Two threads may then both miss the cache and both ask; the later one's answer stays. Having no
// active window is cached like any other answer, since two empty handles compare equal.
bool game_in_front(const WindowQuestions& ask) {
    const auto window = ask.active_window();
    {
        std::lock_guard lock(g_foreground.mutex);
        if (g_foreground.filled && g_foreground.window == window &&
            std::chrono::steady_clock::now() - g_foreground.at < kForegroundCacheFor) {
            return g_foreground.verdict;
        }
    }
    const bool verdict = ask.is_game_foreground();
    std::lock_guard lock(g_foreground.mutex);
    g_foreground.window = window;
    g_foreground.verdict = verdict;
    g_foreground.at = std::chrono::steady_clock::now();
    g_foreground.filled = true;
    return verdict;
}

// Runs before any store lock: the X questions may take a round trip.
void maybe_signal(const StockList& list, int64_t now_ms) {
    // No signal for a list that has already expired, nor while a merchant session is current.
    if (list.refresh_at_ms <= now_ms || current_merchant_session.load() != 0) return;
    const int64_t signal_ms = common::unix_time_ms();
    if (merchant_cursor_watch_off.load()) return;
    const WindowQuestions ask = questions();
    if (!game_in_front(ask)) return;
    const auto showing = ask.is_cursor_showing();
    // An unknown cursor state counts as not shown.
    if (!showing || !*showing) return;
    // The exchange lets one thread alone see the first false, so the generation moves from 0 to 1
    // once. With 0 taken, this list and later ones signal; a dismissal takes generation 1 and the
    // comparison below then fails.
    if (!merchant_cursor_seen.exchange(true)) merchant_cursor_generation.fetch_add(1);
    if (merchant_cursor_generation.load() > merchant_cursor_generation_taken.load()) {
        record_merchant_signal(list.category, signal_ms);
    }
}

// With now at 1700000000000, a refresh at 1700691200000 is the last one accepted; one millisecond
// later is refused. An accepted list replaces the category's earlier stock whole, including its
// purchased marks.
void apply_stock_list(store::MerchantSkinCache& state, StockList list, int64_t now_ms) {
    // The refresh lies in (now, now + 8 days]; written so that no
    // subtraction involves the decoding time.
    if (!is_merchant_category(list.category) || list.refresh_at_ms <= now_ms ||
        list.refresh_at_ms - kMaxRefreshAheadMs > now_ms) {
        return;
    }
    // Arrival times are noted only while the state has no key bound to it.
    if (!state.bound_key) state.unscoped_stock_ms.insert_or_assign(list.category, now_ms);
    state.stock.insert_or_assign(list.category,
                                 store::CategoryStock{std::move(list.offers), list.refresh_at_ms, list.category});
}

// A notice for a category without stock, or whose stock has expired, changes nothing. Stopping at
// the first match is enough because the parser refuses lists with repeated offer ids.
void apply_purchase(store::MerchantSkinCache& state, const PurchaseNotice& notice, int64_t now_ms) {
    auto stock = state.stock.find(notice.category);
    if (stock == state.stock.end() || stock->second.refresh_at_ms <= now_ms) return;
    for (auto& offer : stock->second.offers) {
        if (offer.id == notice.good_id) {
            offer.purchased = true;
            return;
        }
    }
}

// The new skins go into the pending capture, not straight into the confirmed set. Stock is cleared
// too, so a stock list applied before this packet does not survive it.
void apply_skin_list(store::MerchantSkinCache& state, SkinList list, int64_t now_ms) {
    state.confirmed_skins.reset();
    state.captured_ms.reset();
    state.restored = false;
    state.stock.clear();
    state.unscoped_stock_ms.clear();
    state.pending_capture = store::SavedSkins{now_ms, std::move(list.skins)};
    store::maybe_save_merchant_skins_cache(state);
}

// A pending capture takes precedence because it is newer than any confirmed set. With neither
// present the update is dropped: it names only some skins and cannot stand for the full list. Only
// a change to the confirmed set is saved here.
void apply_skin_update(store::MerchantSkinCache& state, const SkinUpdate& update) {
    if (state.pending_capture) {
        for (const auto& [skin, value] : update.skins) state.pending_capture->skins.insert_or_assign(skin, value);
    } else if (state.confirmed_skins) {
        for (const auto& [skin, value] : update.skins) state.confirmed_skins->insert_or_assign(skin, value);
        store::save_merchant_skins_cache(state);
    }
}

}  // namespace

void set_window_questions(WindowQuestions replacement) {
    std::lock_guard lock(g_questions_mutex);
    g_questions = std::move(replacement);
}

void reset_foreground_cache() {
    std::lock_guard lock(g_foreground.mutex);
    g_foreground.filled = false;
}

void handle_merchant_stock_packet(store::StoreLock& store, uint16_t opcode, common::ByteView payload, int64_t now_ms) {
    auto packet = parse_merchant_packet(opcode, payload);
    if (!packet) return;
    if (const auto* list = std::get_if<StockList>(&*packet)) maybe_signal(*list, now_ms);

    // The store's lock is taken before the state's mutex, and the key is read under it; other code
    // that needs both must keep this order.
    std::shared_lock lock(store.mutex);
    const std::optional<std::string> key = merchant_bonuses_key(store.data);
    auto& merchant = store.data.merchant_skin_cache;
    std::lock_guard state_lock(merchant.mutex);
    store::MerchantSkinCache& state = merchant.value;
    store::rescope_merchant_state(state, key, store.data.last_own_char_ms);
    // Dropped whichever packet follows, even one the apply step then ignores, so a view made from
    // the old stock cannot be answered again.
    state.memo.reset();
    std::visit(
        [&](auto& p) {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, StockList>) {
                apply_stock_list(state, std::move(p), now_ms);
            } else if constexpr (std::is_same_v<T, PurchaseNotice>) {
                apply_purchase(state, p, now_ms);
            } else if constexpr (std::is_same_v<T, SkinList>) {
                apply_skin_list(state, std::move(p), now_ms);
            } else {
                apply_skin_update(state, p);
            }
        },
        *packet);
}

}  // namespace merchant
