#pragma once
// The merchant runtime's process-wide state word and its retry flag. The
// supervisor and the merchant session write the word; the merchant window
// and the pages read it ("backgroundState"). The retry command raises the
// flag; the supervisor takes it once per cycle.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace merchant {

// Log target of the supervisor and the session.
inline constexpr std::string_view kRuntimeTarget = "merchant_runtime";

// Stores `word` and logs "[MERCHANT_RUNTIME] <word>" when it differs from the
// stored one; setting the same word again does nothing. Compare, log and
// store happen under one hold of the state mutex.
void set_merchant_runtime_state(std::string_view word);

// A copy of the stored word; "preparing" until the supervisor's first cycle
// sets another.
std::string merchant_runtime_state();

// Whether the supervisor's last look for the helper program found it; none
// before it first looked (the pages' "backgroundAvailable").
void set_merchant_helper_found(bool found);
std::optional<bool> merchant_helper_found();

// Raised by the retry command (`request_merchant_retry`); the supervisor
// clears it with one exchange at the start of each cycle, and a raised flag
// lifts the block on a new elevated launch.
extern std::atomic<bool> merchant_retry_requested;

// The retry command's effect: stores true into `merchant_retry_requested`.
void request_merchant_retry();

// Takes the flag: answers whether it was raised and clears it.
bool take_merchant_retry_request();

}  // namespace merchant
