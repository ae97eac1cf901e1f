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
#include <vector>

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
    size_t size() const { return answers_ ? answers_->size() : 0; }

private:
    RosterInputs inputs_;
    std::optional<store::HashMap<std::string, bool>> answers_;
};

using NameTable = store::HashMap<store::EntityId, std::string>;

// The session's names, kept between passes while the entity table's roster
// stamp holds (every name added, renamed or dropped moves it), with the ids
// in the table's own order. Made under the side seeds: keeping it takes no
// seed from the pass's tables.
struct KeptNames {
    std::optional<uint64_t> stamp;
    std::optional<NameTable> table;
    std::vector<store::EntityId> walk;
};

// The names one pass reads: the kept names, looked up in place, and the ids
// laid out as the pass's own copy of the names would have been (one seed
// drawn when the pass is made, one as it takes the names, one for the copy's
// move into the pass), so a stage that walks them meets them in the order it
// met them in that copy. The layout is made at the first walk or bind, with
// the seed drawn when the names were taken: most passes walk none. A table
// given outright (a test's) is read as it is.
class PassNames {
public:
    using const_iterator = NameTable::const_iterator;

    PassNames() = default;
    PassNames(const PassNames& other) = default;
    PassNames& operator=(const PassNames& other) = default;
    PassNames& operator=(NameTable table);
    PassNames& operator=(std::initializer_list<NameTable::value_type> names) { return *this = NameTable(names); }

    // The caller holds the store lock.
    void take(KeptNames& kept, const store::DataStorage& store);

    template <class Q>
    bool contains(const Q& id) const {
        return table().contains(id);
    }
    template <class Q>
    const_iterator find(const Q& id) const {
        return table().find(id);
    }
    const_iterator end() const { return table().end(); }
    template <class Q>
    const std::string& at(const Q& id) const {
        return table().at(id);
    }
    bool empty() const { return table().empty(); }
    size_t size() const { return table().size(); }
    operator const NameTable&() const { return table(); }

    // A name the pass binds itself; the kept names are made afresh next pass.
    std::string& operator[](store::EntityId id);

    // Calls f(id, name) for every name, in the order of the pass's copy.
    template <class F>
    void walk(F&& f) const {
        if (!kept_) {
            for (const auto& [id, name] : table()) f(id, name);
            return;
        }
        const NameTable& names = *kept_->table;
        for (store::EntityId id : order()) f(id, names.at(id));
    }

private:
    const NameTable& table() const;
    // The ids in the copy's layout, made at the first ask.
    const store::IdSet& order() const;

    KeptNames* kept_ = nullptr;
    // The ids where the names are kept (once laid out); the names
    // themselves where not.
    mutable store::IdSet order_;
    store::DrawnSeed order_seed_;
    mutable bool laid_out_ = false;
    std::optional<NameTable> own_;
};

}  // namespace analysis
