#pragma once
// The merchant pages' commands: the state document, the pending card, the
// card page's readiness and the helper's retry.

#include <string>

#include "app/command_table.h"
#include "common/result.h"

namespace app {

Result<std::string> get_cloud_merchant_offers(const CommandCall& call);
Result<std::string> get_merchant_card_state(const CommandCall& call);
Result<std::string> merchant_cards_ready(const CommandCall& call);
Result<std::string> retry_cloud_merchant_background(const CommandCall& call);

}  // namespace app
