/*
 * Joins the store's knowledge of the played character with the merchant state and returns the
 * classified offers. The store's lock is taken first, shared, and the merchant mutex second; other
 * code taking both must keep that order to avoid a deadlock.
 */
#include "merchant/view.h"

#include <mutex>
#include <shared_mutex>

#include "gamedata/region.h"
#include "merchant/offers.h"
#include "store/caches.h"

namespace merchant {
namespace {

bool usable_identity(const store::DataStorage& s) {
    // An identity without a nickname is never stored (the nickname is
    // plain text), so an empty one is what "absent" looks like here.
    return s.own_identity && !s.pending_login_bonuses && s.last_own_char_ms >= 1 &&
           gamedata::is_global_server_id(s.own_identity->server_id);
}

}  // namespace

std::optional<std::string> merchant_bonuses_key(const store::DataStorage& s) {
    if (!usable_identity(s) || s.own_identity->nickname.empty()) return std::nullopt;
    return store::stable_character_key(*s.own_identity);
}

store::MerchantView current_merchant_view(store::StoreLock& store, int64_t now_ms) {
    std::shared_lock lock(store.mutex);
    const store::DataStorage& s = store.data;
    // Left absent when no source is found, which tells the classifier "unknown" rather than "owns
    // nothing".
    std::optional<std::vector<store::OwnedPet>> owned_pets;
    std::optional<std::map<uint32_t, uint32_t>> pet_souls;
    const std::optional<std::string> key = merchant_bonuses_key(s);
    if (usable_identity(s)) {
        const store::LocalPlayerBonuses* source = nullptr;
        if (s.own_bonuses && store::same_character(*s.own_identity, s.own_bonuses->identity)) {
            // Live bonuses win, but only if they belong to this same character; otherwise the
            // entry cached under its key is used.
            source = &*s.own_bonuses;
        } else if (key) {
            if (auto cached = s.bonuses_by_character.find(*key); cached != s.bonuses_by_character.end()) {
                source = &cached->second;
            }
        }
        if (source) {
            owned_pets = source->owned_pets;
            pet_souls = source->pet_souls;
        }
    }
    auto& merchant = store.data.merchant_skin_cache;
    // The store is locked only for reading, so this mutex is what permits changing the merchant
    // state in the next step.
    std::lock_guard state_lock(merchant.mutex);
    store::rescope_merchant_state(merchant.value, key, s.last_own_char_ms);
    return classify_merchant_offers(merchant.value, owned_pets, pet_souls, now_ms);
}

}  // namespace merchant
