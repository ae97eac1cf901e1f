#pragma once
// Reads what the decoders left in a real store: the hits recorded on a
// target, and a summary of the combat state that a malformed frame must not
// change.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "protocol/stream_processor.h"
#include "store/data_storage.h"
#include "store/hits.h"
#include "store/registry.h"

namespace protocol::testing {

struct DecodeFixture {
    store::StoreHandle store = store::new_data_storage();
    std::shared_ptr<store::NpcNameTable> npcs = std::make_shared<store::NpcNameTable>();
    std::unique_ptr<StreamProcessor> processor = create_stream_processor(store, nullptr, npcs);

    std::vector<store::LedgerHit> hits_on(uint32_t target) const {
        std::shared_lock lock(store->mutex);
        const auto& ledger = store->data.hit_ledger;
        auto it = ledger.find(target);
        return it == ledger.end() ? std::vector<store::LedgerHit>{}
                                   : std::vector<store::LedgerHit>(it->second.hits.begin(), it->second.hits.end());
    }

    uint64_t hit_count() const {
        std::shared_lock lock(store->mutex);
        return store->data.hit_ledger_len;
    }

    void name_npc(uint32_t code, bool boss) {
        std::unique_lock lock(npcs->mutex);
        npcs->npcs[code] = store::NpcNameEntry{"npc", boss};
    }

    // Counts of every table the HP, battle and death arms write.
    std::string fingerprint() const {
        std::shared_lock lock(store->mutex);
        const auto& s = store->data;
        std::string out;
        for (size_t n : {static_cast<size_t>(s.hit_ledger_len), s.max_hp.size(), s.current_hp.size(), s.dead.size(),
                         s.battle_state.size(), s.bosses.size(), s.boss_mob_codes.size(), s.confirmed_kills.size(),
                         s.finalized_mob_codes.size(), s.mob_codes.size()}) {
            out += std::to_string(n) + ",";
        }
        out += s.codeless_dead_boss ? std::to_string(*s.codeless_dead_boss) : "-";
        return out;
    }
};

}  // namespace protocol::testing
