/*
 * Turns cached character records (identity, bonuses, wings, pets and skins) into JSON and back.
 * One field table per record drives both directions: write_value hands it to the object writer,
 * and read_value or a deserialize function hands it to read_form, which takes an object or a plain
 * array. The deserialize functions go through from_text, which limits the size before parsing.
 * Errors are kept in the Reader, so each step checks failed() before storing a result, and maps
 * are built aside and moved out only when they were read whole.
 */
#include "store/cache_records.h"

#include <fmt/format.h>

namespace store {

namespace {

using common::json::defaulted;
using common::json::Field;
using common::json::optional;
using common::json::Reader;
using common::json::required;
using common::json::omitted;
using common::json::Token;
using common::json::Writer;

constexpr std::string_view kNumericKeyError = "invalid value: expected key to be a number in quotes";

// Object or array form. In the array form the fields the array does not
// reach take their defaults up to the first required one, which fails.
template <typename Record, size_t N>
void read_form(Reader& r, Record& record, const Field<Record> (&fields)[N], std::string_view expected,
               std::string_view expected_length) {
    // Anything but an array goes to the object reader, so a value of the wrong type is reported
    // there using `expected`.
    if (r.peek() != Token::Array) {
        common::json::read_object(r, record, fields, expected);
        return;
    }
    if (!r.begin_array(expected_length) || !r.enter()) return;
    // Pairs the successful enter() with a leave() on every return below, including the failing
    // ones.
    struct Leave {
        Reader& r;
        ~Leave() { r.leave(); }
    } leave{r};
    size_t count = 0;
    while (count < N) {
        if (!r.next_element()) {
            if (r.failed()) return;
            // An array of bonuses with four elements resets petSouls and farmingPetIds, then fails
            // at petEffects, the first required field left. The length passed on is that field's
            // index, 6.
            for (size_t i = count; i < N; ++i) {
                if (fields[i].required) {
                    r.fail_length(i, expected_length);
                    return;
                }
                if (fields[i].absent) fields[i].absent(record);
            }
            return;
        }
        const Field<Record>& field = fields[count];
        // For a nullable field null means the same as absent. For others the null is left in place
        // for the field's own reader to deal with.
        if (field.nullable && r.take_null()) {
            if (field.absent) field.absent(record);
        } else {
            field.read(r, record);
            // Stops at the first error, leaving the record partly filled, so callers must check
            // the reader before using it.
            if (r.failed()) return;
        }
        ++count;
    }
    if (r.next_element()) {
        // The count starts at N + 1 because next_element has already found one element too many:
        // for a pet with two fields it starts at 3.
        const size_t total = r.skip_rest_of_array(N + 1);
        if (!r.failed()) r.fail_length(total, "fewer elements in array");
    }
}

// The members of one object, each read by `read`; a repeated key keeps its
// last value.
template <typename Read>
void read_members(Reader& r, std::string_view expected, Read&& read) {
    // Keys and value offsets are gathered first, and the values are then read by seeking to each
    // in turn.
    std::vector<Reader::Entry> entries;
    if (!r.read_entries(entries, expected)) return;
    // Noted before the seeks below move the reader, so that parsing can go on after the object
    // whatever was read last.
    const size_t end = r.offset();
    for (const auto& entry : entries) {
        r.seek(entry.value_offset);
        read(entry);
        if (r.failed()) return;
    }
    r.seek(end);
}

void read_stat_map(Reader& r, StatMap& out) {
    // Filled aside so that a bad value halfway through leaves `out` as it was.
    StatMap map;
    read_members(r, "a map", [&](const Reader::Entry& entry) {
        if (auto v = r.read_int<int64_t>()) map.insert_or_assign(entry.key, *v);
    });
    if (!r.failed()) out = std::move(map);
}

// A decimal u32 key: digits only, or a negative number (out of range).
std::optional<uint32_t> numeric_key(Reader& r, const Reader::Entry& entry) {
    const std::string& key = entry.key;
    const bool negative = !key.empty() && key[0] == '-';
    const size_t digits = negative ? 1 : 0;
    // Refuses an empty key, a lone minus sign and leading zeros: "0" passes, "07" does not.
    bool number = key.size() > digits && !(key[digits] == '0' && key.size() > digits + 1);
    for (size_t i = digits; number && i < key.size(); ++i) number = key[i] >= '0' && key[i] <= '9';
    if (!number) {
        r.fail_at(entry.key_offset, std::string(kNumericKeyError));
        return std::nullopt;
    }
    uint64_t value = 0;
    bool too_big = false;
    for (size_t i = digits; i < key.size() && !too_big; ++i) {
        value = value * 10 + static_cast<uint64_t>(key[i] - '0');
        // Checked after each digit, so the loop stops long before the 64-bit value could wrap,
        // however long the key. 4294967295 passes and 4294967296 does not.
        too_big = value > UINT32_MAX;
    }
    // A key such as "-5" is a well-formed number, so it gets the range error and not the one for
    // malformed keys.
    if (negative || too_big) {
        r.fail_at(entry.key_offset, fmt::format("invalid value: integer `{}`, expected u32", key));
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

void read_numeric_map(Reader& r, std::map<uint32_t, uint32_t>& out) {
    // Sorted by number, so 9 comes before 10. As numeric_key refuses leading zeros, two
    // differently written keys cannot land on the same entry.
    std::map<uint32_t, uint32_t> map;
    read_members(r, "a map", [&](const Reader::Entry& entry) {
        const auto key = numeric_key(r, entry);
        if (!key) return;
        r.seek(entry.value_offset);
        if (auto v = r.read_int<uint32_t>()) map.insert_or_assign(*key, *v);
    });
    if (!r.failed()) out = std::move(map);
}

// In these tables the order is part of the format, since the array form matches fields by
// position. Adding a field also means changing the element count in the matching read_value text.
constexpr Field<CharIdentity> kIdentityFields[] = {
    required<&CharIdentity::char_no>("charNo"),
    required<&CharIdentity::server_id>("serverId"),
    required<&CharIdentity::nickname>("nickname"),
    required<&CharIdentity::job_id>("jobId"),
};

constexpr Field<GenusSlot> kGenusFields[] = {
    required<&GenusSlot::genus_type>("genusType"), required<&GenusSlot::slot>("slot"),
    required<&GenusSlot::grade>("grade"),          required<&GenusSlot::optid>("optid"),
    required<&GenusSlot::value>("value"),          required<&GenusSlot::stat>("stat"),
    required<&GenusSlot::name>("name"),
};

constexpr Field<OwnedPet> kOwnedPetFields[] = {
    required<&OwnedPet::pet_id>("petId"),
    required<&OwnedPet::level>("level"),
};

// The two stat maps spell out their entries in full because they are read by read_stat_map. Both
// are required, so a wing without them fails instead of getting empty maps.
constexpr Field<WingEntry> kWingFields[] = {
    required<&WingEntry::wing_id>("wingId"),
    required<&WingEntry::name>("name"),
    required<&WingEntry::grade>("grade"),
    required<&WingEntry::level>("level"),
    required<&WingEntry::equipped>("equipped"),
    {"equipStats", true, false, [](Reader& r, WingEntry& w) { read_stat_map(r, w.equip_stats); }, nullptr,
     &common::json::write_member<&WingEntry::equip_stats>},
    {"ownedEffects", true, false, [](Reader& r, WingEntry& w) { read_stat_map(r, w.owned_effects); }, nullptr,
     &common::json::write_member<&WingEntry::owned_effects>},
};

using B = LocalPlayerBonuses;
// Mixes required members with ones that may be missing: for instance a missing or null petSouls
// clears the optional, while a missing petEffects is an error.
constexpr Field<B> kBonusesFields[] = {
    defaulted<&B::identity>("identity"),
    required<&B::genus>("genus"),
    required<&B::pet_count>("petCount"),
    omitted<&B::owned_pets>("ownedPets"),
    {"petSouls", false, true,
     [](Reader& r, B& b) {
         // Read into a local first, so the optional is set only by a complete map. An empty object
         // gives an empty map, which stays distinct from no value.
         std::map<uint32_t, uint32_t> souls;
         read_numeric_map(r, souls);
         if (!r.failed()) b.pet_souls = std::move(souls);
     },
     [](B& b) { b.pet_souls.reset(); }, &common::json::write_member_if_present<&B::pet_souls>},
    {"farmingPetIds", false, false, &common::json::read_member<&B::farming_pet_ids>,
     &common::json::reset_member<&B::farming_pet_ids>,
     [](Writer& w, std::string_view key, const B& b) {
         // Left out while empty.
         if (!b.farming_pet_ids.empty()) common::json::write_member<&B::farming_pet_ids>(w, key, b);
     }},
    {"petEffects", true, false, [](Reader& r, B& b) { read_stat_map(r, b.pet_effects); }, nullptr,
     &common::json::write_member<&B::pet_effects>},
    defaulted<&B::wings>("wings"),
    defaulted<&B::equipped_wing_id>("equippedWingId"),
};

// These keys are written with underscores, unlike the camel case of the tables above. Renaming one
// would make text that is already saved fail, as both are required.
constexpr Field<SavedSkins> kSavedSkinsFields[] = {
    required<&SavedSkins::captured_at_ms>("captured_at_ms"),
    {"skins", true, false, [](Reader& r, SavedSkins& s) { read_numeric_map(r, s.skins); }, nullptr,
     &common::json::write_member<&SavedSkins::skins>},
};

void read_saved_skins_map(Reader& r, SavedSkinsMap& out) {
    SavedSkinsMap map;
    read_members(r, "a map", [&](const Reader::Entry& entry) {
        // A fresh record for each entry, so a repeated key replaces the earlier skins whole
        // instead of mixing with them.
        SavedSkins skins;
        read_value(r, skins);
        if (!r.failed()) map.insert_or_assign(entry.key, std::move(skins));
    });
    if (!r.failed()) out = std::move(map);
}

void read_bonuses_map(Reader& r, BonusesMap& out) {
    BonusesMap map;
    // One bad character fails the whole map: read_members stops there and `out` keeps its old
    // content.
    read_members(r, "a map", [&](const Reader::Entry& entry) {
        LocalPlayerBonuses bonuses;
        read_value(r, bonuses);
        if (!r.failed()) map.insert_or_assign(entry.key, std::move(bonuses));
    });
    if (!r.failed()) out = std::move(map);
}

// Both members are required, so a bare map of characters is not accepted here;
// deserialize_bonuses_map reads that form.
constexpr Field<BonusesCacheFile> kBonusesFileFields[] = {
    required<&BonusesCacheFile::v>("v"),
    {"chars", true, false, [](Reader& r, BonusesCacheFile& f) { read_bonuses_map(r, f.chars); }, nullptr,
     &common::json::write_member<&BonusesCacheFile::chars>},
};

constexpr Field<SkinCache> kSkinCacheFields[] = {
    required<&SkinCache::v>("v"),
    {"chars", true, false, [](Reader& r, SkinCache& c) { read_saved_skins_map(r, c.chars); }, nullptr,
     &common::json::write_member<&SkinCache::chars>},
};

template <typename T, typename Read>
Result<T> from_text(std::string_view text, Read&& read, bool with_positions = true) {
    // Checked before any parsing, so oversized text costs no work. Text of exactly the limit is
    // still accepted.
    if (text.size() > kMaxCacheRecordTextBytes) {
        return fail(fmt::format("record text larger than {} bytes", kMaxCacheRecordTextBytes));
    }
    return common::json::parse_text<T>(text, std::forward<Read>(read), with_positions);
}

}  // namespace

// Each writer uses the same table as its reader, so the key names cannot drift apart.
void write_value(Writer& w, const CharIdentity& v) { common::json::write_object(w, v, kIdentityFields); }
void write_value(Writer& w, const GenusSlot& v) { common::json::write_object(w, v, kGenusFields); }
void write_value(Writer& w, const OwnedPet& v) { common::json::write_object(w, v, kOwnedPetFields); }
void write_value(Writer& w, const WingEntry& v) { common::json::write_object(w, v, kWingFields); }
void write_value(Writer& w, const LocalPlayerBonuses& v) { common::json::write_object(w, v, kBonusesFields); }
void write_value(Writer& w, const SavedSkins& v) { common::json::write_object(w, v, kSavedSkinsFields); }
void write_value(Writer& w, const BonusesCacheFile& v) { common::json::write_object(w, v, kBonusesFileFields); }
void write_value(Writer& w, const SkinCache& v) { common::json::write_object(w, v, kSkinCacheFields); }

void read_value(Reader& r, CharIdentity& out) {
    read_form(r, out, kIdentityFields, "struct CharIdentity", "struct CharIdentity with 4 elements");
}

void read_value(Reader& r, GenusSlot& out) {
    read_form(r, out, kGenusFields, "struct GenusSlot", "struct GenusSlot with 7 elements");
}

void read_value(Reader& r, OwnedPet& out) {
    read_form(r, out, kOwnedPetFields, "struct OwnedPet", "struct OwnedPet with 2 elements");
}

void read_value(Reader& r, WingEntry& out) {
    read_form(r, out, kWingFields, "struct WingEntry", "struct WingEntry with 7 elements");
}

// The nine elements include the optional fields, because the array form counts every position.
void read_value(Reader& r, LocalPlayerBonuses& out) {
    read_form(r, out, kBonusesFields, "struct LocalPlayerBonuses", "struct LocalPlayerBonuses with 9 elements");
}

void read_value(Reader& r, SavedSkins& out) {
    read_form(r, out, kSavedSkinsFields, "struct SavedSkins", "struct SavedSkins with 2 elements");
}

Result<CharIdentity> deserialize_char_identity(std::string_view text) {
    return from_text<CharIdentity>(text, [](Reader& r, CharIdentity& v) { read_value(r, v); });
}

Result<LocalPlayerBonuses> deserialize_local_player_bonuses(std::string_view text) {
    return from_text<LocalPlayerBonuses>(text, [](Reader& r, LocalPlayerBonuses& v) { read_value(r, v); });
}

Result<LocalPlayerBonuses> parse_local_player_bonuses_value(const common::json::Json& value) {
    // Written out and read by the same rules; only the positions differ.
    const std::string text = value.dump(-1, ' ', false, common::json::Json::error_handler_t::replace);
    // Positions are turned off because they would point into the text made above, which the caller
    // never sees. The size limit applies to that text too.
    return from_text<LocalPlayerBonuses>(
        text, [](Reader& r, LocalPlayerBonuses& v) { read_value(r, v); }, false);
}

Result<SavedSkinsMap> deserialize_saved_skins_map(std::string_view text) {
    return from_text<SavedSkinsMap>(text, [](Reader& r, SavedSkinsMap& v) { read_saved_skins_map(r, v); });
}

Result<BonusesCacheFile> deserialize_bonuses_cache_file(std::string_view text) {
    // Calls read_form directly, so the file may also be a two-element array whose second element
    // is the character map.
    return from_text<BonusesCacheFile>(text, [](Reader& r, BonusesCacheFile& v) {
        read_form(r, v, kBonusesFileFields, "struct BonusesCacheFile", "struct BonusesCacheFile with 2 elements");
    });
}

Result<BonusesMap> deserialize_bonuses_map(std::string_view text) {
    // Reads the same map that a cache file holds under "chars", without the object around it.
    return from_text<BonusesMap>(text, [](Reader& r, BonusesMap& v) { read_bonuses_map(r, v); });
}

Result<SkinCache> deserialize_skin_cache(std::string_view text) {
    return from_text<SkinCache>(text, [](Reader& r, SkinCache& v) {
        read_form(r, v, kSkinCacheFields, "struct SkinCache", "struct SkinCache with 2 elements");
    });
}

}  // namespace store
