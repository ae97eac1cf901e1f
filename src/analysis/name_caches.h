#pragma once
// Answers about names worked out from the whole roster (every name the
// session saw), kept between passes while what they are worked out from
// holds: the store's stamps of the players, names and servers, of the
// names' classes, the party room and the server tags, and the few plain
// values the servers are read with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/data_storage.h"

namespace analysis {

struct RosterInputs {
    uint64_t roster_edits = 0;
    uint64_t classes = 0;
    uint64_t room = 0;
    uint64_t tags = 0;
    std::optional<std::string> region;
    std::optional<int64_t> local_player_id;
    std::optional<store::ServerId> local_server_id;
    bool operator==(const RosterInputs&) const = default;
};
// The caller holds the store lock.
RosterInputs roster_inputs(const store::DataStorage& store);

// `store::nickname_is_ambiguous` of the names asked, each a walk over every
// name; the answers are kept under a side seed sequence.
class NameAmbiguityCache {
public:
    // The caller holds the store lock.
    bool ask(const store::DataStorage& store, std::string_view nickname);

private:
    RosterInputs inputs_;
    std::optional<store::HashMap<std::string, bool>> answers_;
};

}  // namespace analysis
