/*
 * Keeps the wallet, the tickets and the odyle reading in the store and hands out copies of them.
 * An odyle reading is either confirmed against the tracker's character binding or parked as
 * pending, and snapshots carry only a confirmed one. The lock for wallet and tickets and the
 * tracker's mutex are taken one after the other, never nested.
 */
#include "store/account_resources.h"

#include <mutex>
#include <shared_mutex>

#include "store/data_storage.h"

namespace store {
namespace {
constexpr int64_t kFullStatusBindingWindowMs = 2'000;
}

AccountResourcesSnapshot snapshot_account_resources(StoreLock& store) {
    AccountResourcesSnapshot out;
    auto& d = store.data;
    {
        std::shared_lock lock(d.account_resources.mutex);
        out.wallet = d.account_resources.value.wallet;
        out.tickets = d.account_resources.value.tickets;
    }
    std::lock_guard lock(d.odyle_tracker.mutex);
    if (d.odyle_tracker.value.confirmed) out.odyle = d.odyle_tracker.value.confirmed->reading;
    return out;
}

void reset_account_resources(StoreLock& store, int64_t now_ms) {
    auto& d = store.data;
    {
        std::lock_guard lock(d.odyle_tracker.mutex);
        auto& t = d.odyle_tracker.value;
        if (now_ms < 1 || now_ms < t.latest) return;
        t.latest = now_ms;
        // The binding survives the reset, so later readings can still be confirmed against it.
        t.pending.reset();
        t.confirmed.reset();
    }
    std::unique_lock lock(d.account_resources.mutex);
    d.account_resources.value.wallet.reset();
    d.account_resources.value.tickets.clear();
}

void record_odyle_reading(OdyleTracker& t, const ResourceReading& reading, bool is_full_status, int64_t now_ms) {
    if (now_ms <= 0 || now_ms < t.latest) return;
    t.latest = now_ms;
    if (is_full_status) {
        t.pending.reset();
        t.confirmed.reset();
    } else if (t.pending) {
        // Only the amounts are replaced; at_ms stays that of the first parked reading.
        t.pending->reading = reading;
        return;
    }
    // With a binding at 10,000 a full status at 12,000 is confirmed and one at 12,001 is parked;
    // other readings have no such upper limit.
    if (!t.binding || now_ms < t.binding->at_ms ||
        (is_full_status && now_ms - t.binding->at_ms > kFullStatusBindingWindowMs)) {
        t.pending = OdyleTracker::Pending{reading, now_ms};
        return;
    }
    t.confirmed = OdyleTracker::Confirmed{t.binding->name, t.binding->at_ms, t.binding->server, reading};
}

void merge_ticket_readings(StoreLock& store, const std::map<std::string, ResourceReading>& found) {
    std::unique_lock lock(store.data.account_resources.mutex);
    for (const auto& [label, reading] : found) store.data.account_resources.value.tickets[label] = reading;
}

}  // namespace store
