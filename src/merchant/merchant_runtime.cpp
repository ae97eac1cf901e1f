#include "merchant/merchant_runtime.h"

namespace merchant {

std::atomic<uint64_t> current_merchant_session{0};
std::atomic<uint64_t> merchant_session_revision{0};

void set_current_merchant_session(uint64_t session) {
    const uint64_t old = current_merchant_session.exchange(session, std::memory_order_acq_rel);
    if (old != session) merchant_session_revision.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace merchant
