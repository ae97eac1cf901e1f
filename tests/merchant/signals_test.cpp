/*
 * Checks two pieces of process-wide state: the session marker with its revision and listener, and
 * the signal counter with the latest signal and its floor. Both outlive a test, so counts are
 * compared with a start value read first, and the marker, listener and floor are cleared at the
 * end.
 */
#include "merchant/signals.h"

#include <gtest/gtest.h>

#include "merchant/merchant_runtime.h"

namespace merchant {
namespace {

// The revision, and the listener the capture dispatcher wakes by, move
// only when the marker changes.
TEST(MerchantSession, RevisionMovesOnlyOnChange) {
    set_current_merchant_session(5);
    const uint64_t start = merchant_session_revision.load();
    uint64_t heard = 0;
    set_merchant_session_listener([&heard] { heard = merchant_session_revision.load(); });
    set_current_merchant_session(5);
    EXPECT_EQ(merchant_session_revision.load(), start);
    EXPECT_EQ(heard, 0u);
    set_current_merchant_session(0);
    // The listener reads the revision itself, so start + 1 shows that the revision has moved
    // before the listener is called.
    EXPECT_EQ(heard, start + 1);
    set_current_merchant_session(5);
    EXPECT_EQ(merchant_session_revision.load(), start + 2);
    EXPECT_EQ(heard, start + 2);
    EXPECT_EQ(current_merchant_session.load(), 5u);
    // The listener holds a reference to the local `heard`, so it has to be removed before the test
    // returns.
    set_merchant_session_listener({});
    set_current_merchant_session(0);
    EXPECT_EQ(heard, start + 2);
}

TEST(MerchantSignals, CodesFloorAndLatest) {
    merchant_signal_floor.store(0);
    const uint64_t start = merchant_signal_counter.load();
    // These codes lie just outside 101 to 104 and 201 to 204, or at the ends of a byte.
    for (uint8_t code : {100, 105, 200, 205, 0, 255}) record_merchant_signal(code, 1000);
    record_merchant_signal(101, 0);
    record_merchant_signal(101, -5);
    EXPECT_EQ(merchant_signal_counter.load(), start);

    record_merchant_signal(101, 1000);
    record_merchant_signal(203, 1001);
    EXPECT_EQ(merchant_signal_counter.load(), start + 2);
    EXPECT_EQ(latest_merchant_signal(), (MerchantSignal{start + 2, 203, 1001}));

    // The window dismissed the cards at T: T is ignored, T + 1 recorded.
    merchant_signal_floor.exchange(5000);
    record_merchant_signal(104, 5000);
    EXPECT_EQ(latest_merchant_signal()->code, 203);
    record_merchant_signal(104, 5001);
    EXPECT_EQ(latest_merchant_signal(), (MerchantSignal{start + 3, 104, 5001}));
    merchant_signal_floor.store(0);

    for (uint32_t code : {101, 102, 103, 104, 201, 202, 203, 204}) EXPECT_TRUE(is_merchant_category(code)) << code;
}

}  // namespace
}  // namespace merchant
