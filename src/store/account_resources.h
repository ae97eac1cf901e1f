#pragma once
// The account's resources as the game reports them: the wallet (kina and
// engraved kina), the counted entry tickets and the odyle reading with the
// character it belongs to.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace store {

struct StoreLock;

struct ResourceReading {
    uint32_t base = 0;
    uint32_t bonus = 0;
    uint32_t total = 0;
    uint32_t cap = 0;
    bool operator==(const ResourceReading&) const = default;
};

inline constexpr uint32_t kOdyleCap = 840;

struct Wallet {
    std::optional<int64_t> kina;
    std::optional<int64_t> engraved_kina;
    bool operator==(const Wallet&) const = default;
};

// Behind the store's account-resources reader-writer lock.
struct AccountResources {
    std::optional<Wallet> wallet;
    std::map<std::string, ResourceReading> tickets;  // by ticket label
};

// Attributes odyle readings to a character; behind its own lock.
struct OdyleTracker {
    struct Pending {
        ResourceReading reading;
        int64_t at_ms = 0;
    };
    struct Binding {
        std::string name;  // upper case
        int64_t at_ms = 0;
        uint16_t server = 0;
    };
    struct Confirmed {
        std::string name;
        int64_t at_ms = 0;
        uint16_t server = 0;
        ResourceReading reading;
    };
    std::optional<Pending> pending;
    std::optional<Binding> binding;
    std::optional<Confirmed> confirmed;
    int64_t latest = 0;
};

struct AccountResourcesSnapshot {
    std::optional<Wallet> wallet;
    std::map<std::string, ResourceReading> tickets;
    std::optional<ResourceReading> odyle;  // the confirmed reading only
};

AccountResourcesSnapshot snapshot_account_resources(StoreLock& store);

// A full status starts over: unless `now` is older than the newest reading,
// the odyle readings, the wallet and the tickets are cleared.
void reset_account_resources(StoreLock& store, int64_t now_ms);

// The caller holds the tracker's lock.
void record_odyle_reading(OdyleTracker& tracker, const ResourceReading& reading, bool is_full_status, int64_t now_ms);

// Replaces the readings of the given labels; other labels stay.
void merge_ticket_readings(StoreLock& store, const std::map<std::string, ResourceReading>& found);

}  // namespace store
