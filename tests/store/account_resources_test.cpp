/*
 * Checks how odyle readings are tied to a character and how account-wide values are reset, merged
 * and copied out. The first test drives a bare OdyleTracker with explicit times; the second goes
 * through a fresh storage, where the reset compares its time with the tracker's latest reading.
 */
#include "store/account_resources.h"

#include <gtest/gtest.h>

#include "epoch_support.h"
#include "store/data_storage.h"

namespace store {
namespace {

const ResourceReading kReading{44, 10, 54, 840};
const ResourceReading kOther{1, 0, 1, 840};

TEST(OdyleTracker, AttributionRules) {
    OdyleTracker t;
    record_odyle_reading(t, kReading, true, kT0);  // no binding: pending
    ASSERT_TRUE(t.pending);
    EXPECT_FALSE(t.confirmed);
    record_odyle_reading(t, kOther, false, kT0 + 5);  // an update replaces the pending reading, keeps its time
    EXPECT_EQ(t.pending->reading, kOther);
    EXPECT_EQ(t.pending->at_ms, kT0);

    t.binding = OdyleTracker::Binding{"SELF", kT0 + 10, 1301};
    // The binding was made at kT0 + 10, so this is exactly 2,000 ms after it and still counts; the
    // next full status is 2,001 ms after it and goes back to pending.
    record_odyle_reading(t, kReading, true, kT0 + 2'010);  // within 2 s of the binding
    ASSERT_TRUE(t.confirmed);
    EXPECT_EQ(t.confirmed->name, "SELF");
    EXPECT_FALSE(t.pending);

    record_odyle_reading(t, kOther, true, kT0 + 2'011);  // a full status too long after the binding
    EXPECT_FALSE(t.confirmed);
    EXPECT_TRUE(t.pending);

    record_odyle_reading(t, kReading, true, kT0);  // older than the newest: ignored
    EXPECT_EQ(t.pending->reading, kOther);
    EXPECT_EQ(t.latest, kT0 + 2'011);
}

TEST(AccountResources, ResetOnlyWhenNotOlder) {
    auto store = new_data_storage();
    auto& d = store->data;
    d.account_resources.value.wallet = Wallet{5, 6};
    merge_ticket_readings(*store, {{"invasion", {2, 0, 2, 7}}});
    d.odyle_tracker.value.latest = kT0;
    // One millisecond before the latest reading, so nothing is cleared; an equal time does clear.
    reset_account_resources(*store, kT0 - 1);
    EXPECT_TRUE(d.account_resources.value.wallet);
    reset_account_resources(*store, kT0);
    EXPECT_FALSE(d.account_resources.value.wallet);
    EXPECT_TRUE(d.account_resources.value.tickets.empty());

    merge_ticket_readings(*store, {{"invasion", {2, 0, 2, 7}}, {"shugoKeys", {3, 0, 3, 28}}});
    // Merging works per ticket name: invasion is replaced, shugoKeys stays.
    merge_ticket_readings(*store, {{"invasion", {4, 0, 4, 7}}});
    const auto snapshot = snapshot_account_resources(*store);
    EXPECT_EQ(snapshot.tickets.at("invasion").total, 4u);
    EXPECT_EQ(snapshot.tickets.at("shugoKeys").total, 3u);
    EXPECT_FALSE(snapshot.odyle);
}

}  // namespace
}  // namespace store
