#pragma once
// Process-wide values that tie the merchant session to the rest of the
// program without a reference to the session: which helper session is
// accepted now, and a revision that moves whenever that changes.

#include <atomic>
#include <cstdint>
#include <functional>

namespace merchant {

// Number of the merchant helper session now accepted; 0 when none. While it
// is set, the capture dispatcher stands aside.
extern std::atomic<uint64_t> current_merchant_session;
// Increased by 1 each time a store into `current_merchant_session` changes it.
extern std::atomic<uint64_t> merchant_session_revision;

// Exchanges `session` (0 to clear) into the marker; the revision moves only
// when the value changed, and only after the marker, so a reader that sees a
// new revision also sees the new marker.
void set_current_merchant_session(uint64_t session);

// Called after each change of the marker (the capture dispatcher wakes for
// it instead of noticing at its next segment); one listener, empty clears.
void set_merchant_session_listener(std::function<void()> listener);

}  // namespace merchant
