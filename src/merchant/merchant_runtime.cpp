/*
 * Keeps the number of the accepted session and its revision in atomics that can be read without a
 * lock, and tells one registered listener about each change.
 */
#include "merchant/merchant_runtime.h"

#include <mutex>

namespace merchant {
namespace {

std::mutex& listener_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<void()>& session_listener() {
    static std::function<void()> listener;
    return listener;
}

}  // namespace

void set_merchant_session_listener(std::function<void()> listener) {
    std::lock_guard lock(listener_mutex());
    session_listener() = std::move(listener);
}

std::atomic<uint64_t> current_merchant_session{0};
std::atomic<uint64_t> merchant_session_revision{0};

void set_current_merchant_session(uint64_t session) {
    const uint64_t old = current_merchant_session.exchange(session, std::memory_order_acq_rel);
    if (old == session) return;
    merchant_session_revision.fetch_add(1, std::memory_order_acq_rel);
    // The listener runs under this mutex, which is not recursive, so it must not set the session
    // or the listener itself.
    std::lock_guard lock(listener_mutex());
    if (session_listener()) session_listener()();
}

}  // namespace merchant
