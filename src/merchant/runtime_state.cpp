/*
 * Keeps a state word and a found-or-not answer behind one mutex, and a request flag in an atomic
 * that needs no lock. Readers get copies, so a later write cannot change what they hold.
 */
#include "merchant/runtime_state.h"

#include <mutex>

#include "logging/logger.h"

namespace merchant {

namespace {
std::mutex state_mutex;
std::string state_word = "preparing";
std::optional<bool> helper_found;
}  // namespace

std::atomic<bool> merchant_retry_requested{false};

void set_merchant_runtime_state(std::string_view word) {
    std::lock_guard lock(state_mutex);
    if (state_word == word) return;
    LOG_INFO(kRuntimeTarget, "[MERCHANT_RUNTIME] {}", word);
    state_word.assign(word);
}

std::string merchant_runtime_state() {
    std::lock_guard lock(state_mutex);
    return state_word;
}

void set_merchant_helper_found(bool found) {
    std::lock_guard lock(state_mutex);
    helper_found = found;
}

std::optional<bool> merchant_helper_found() {
    std::lock_guard lock(state_mutex);
    return helper_found;
}

void request_merchant_retry() { merchant_retry_requested.store(true, std::memory_order_release); }

// The exchange reads and clears in one step; with a separate load and store, a request raised
// between them would be lost.
bool take_merchant_retry_request() { return merchant_retry_requested.exchange(false, std::memory_order_acq_rel); }

}  // namespace merchant
