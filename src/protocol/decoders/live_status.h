#pragma once
// Live status of players named in 97 and E2 family messages: the first
// plausible name after the opcode, and the job code, level, gear score and
// combat power found around it, for a name the store binds to an entity.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "protocol/wire.h"
#include "store/data_storage.h"

namespace protocol {

struct StreamProcessor;

// The gear score and combat power a row shows for an entity. The answers
// live above this stage; app fills them in. Unset, the store's per-entity
// readings answer.
struct KnownPowerLookups {
    std::function<std::optional<int64_t>(store::StoreLock&, store::EntityId)> gear_score;
    std::function<std::optional<int64_t>(store::StoreLock&, store::EntityId)> combat_power;
};
void set_known_power_lookups(KnownPowerLookups lookups);

// What one message yields before the store is asked.
struct LiveStatusFinding {
    std::string name;
    uint16_t server_id = 0;
    uint32_t job_code = 0;
    uint32_t level = 0;
    uint32_t gear_score = 0;
    uint32_t combat_power = 0;

    bool operator==(const LiveStatusFinding&) const = default;
};

// Decodes the messages at many opcode offsets of one block in time linear in
// the block: the next name is found by a pointer that only moves forward,
// and the facts after a name, and how far back its scan looked, are kept.
class LiveStatusScan {
public:
    LiveStatusScan(StreamProcessor& processor, ByteView block);

    // The finding for the message whose opcode starts at `opcode_offset`,
    // without touching the store's facts (the region is read once).
    std::optional<LiveStatusFinding> find(int64_t opcode_offset);

    // find, then the store: class, and gear score and combat power where the
    // store has none. The same finding twice in a row is applied once.
    void decode(int64_t opcode_offset);

private:
    struct Entry {
        int64_t at = -1;  // offset of the server id
        int64_t end = 0;  // first byte after the name
        uint16_t sid = 0;
        std::string name;
        // After the first form and the forward scan.
        uint32_t job = 0, level = 0, gear = 0, power = 0;
        // The backward scan, from its top down to `low`; where each field was
        // set (-1: not by it), and the state at `low`.
        int64_t low = 0;
        int64_t job_at = -1, level_at = -1, gear_at = -1;
        uint32_t job_found = 0, level_found = 0, gear_found = 0;
    };

    bool party_server(uint16_t id);
    std::optional<Entry> entry_at(int64_t i);
    // entry_at once the name's length byte fits.
    std::optional<Entry> entry_with_name_at(int64_t i);
    // The length byte after a server id at `i` (i + 2 inside the block)
    // gives a name of 2 to 36 bytes that ends inside the block.
    bool name_fits_at(int64_t i) const {
        const int64_t len = block_[static_cast<size_t>(i + 2)];
        return len >= 2 && len <= 36 && i + 3 + len <= n_;
    }
    void collect(Entry& entry);
    void scan_back(Entry& entry, int64_t bound);
    Entry* next_entry(int64_t from);
    // The first offset from `i` on, below `end`, that may hold an entry
    // (`end` when none does; `i` when i >= end).
    int64_t next_candidate(int64_t i, int64_t end) const;

    StreamProcessor& processor_;
    ByteView block_;
    int64_t n_ = 0;
    std::optional<bool> global_;
    int64_t probe_ = 0;            // every offset below it has been tried
    std::optional<Entry> found_;  // the first name at or after its own offset
    std::optional<LiveStatusFinding> applied_;
};

void decode_live_status(StreamProcessor& processor, ByteView buffer, int64_t opcode_offset);

}  // namespace protocol
