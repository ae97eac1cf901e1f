/*
 * Answers three commands from the calculator held in the shared AppState. Each one fails with an
 * argument error when the state or its calculator is absent. Otherwise it builds a plain result
 * under the calculator's mutex and turns it into JSON text only after the lock is released, so
 * that writing the text does not keep the calculator locked.
 */
#include "app/details_commands.h"

#include <mutex>

#include "analysis/details_context.h"
#include "analysis/dps_calculator.h"
#include "analysis/target_details.h"
#include "analysis/target_details_builder.h"
#include "app/app_handle.h"
#include "app/app_state.h"

namespace app {
namespace {

// A missing key and an empty array both give an empty list, so a caller that must tell them apart
// looks the key up first.
std::vector<int32_t> int32_list(const CommandArgs& args, std::string_view key) {
    std::vector<int32_t> out;
    if (const auto* list = args.find(key)) {
        for (const auto& id : *list) out.push_back(id.get<int32_t>());
    }
    return out;
}

}  // namespace

Result<std::string> get_details_context(const CommandCall& call) {
    auto state = call.app.state<AppState>();
    if (!state) return fail(argument_error(call.command, "state", "state not managed"));
    analysis::DetailsContext context;
    {
        std::lock_guard lock(state->calculator.mutex);
        if (!state->calculator.value) return fail(argument_error(call.command, "state", "state not managed"));
        context = analysis::build_details_context(*state->calculator.value);
    }
    return analysis::serialize_details_context(context);
}

Result<std::string> get_skill_details(const CommandCall& call) {
    auto state = call.app.state<AppState>();
    if (!state) return fail(argument_error(call.command, "state", "state not managed"));
    std::optional<std::vector<int32_t>> actors;
    // Without "actorIds" the optional stays unset, while an empty array passes a set but empty
    // list: skill_details receives two different requests.
    if (call.args.find("actorIds")) actors = int32_list(call.args, "actorIds");
    analysis::TargetDetailsResponse details;
    {
        std::lock_guard lock(state->calculator.mutex);
        if (!state->calculator.value) return fail(argument_error(call.command, "state", "state not managed"));
        details = analysis::skill_details(*state->calculator.value, call.args.get<int32_t>("targetId"), actors);
    }
    return common::json::to_text(details);
}

Result<std::string> get_personal_skill_details(const CommandCall& call) {
    auto state = call.app.state<AppState>();
    if (!state) return fail(argument_error(call.command, "state", "state not managed"));
    // A placeholder failure, overwritten under the lock; a missing calculator returns its own
    // error before that.
    Result<analysis::TargetDetailsResponse> details = fail(analysis::kPersonalScopeChanged);
    {
        std::lock_guard lock(state->calculator.mutex);
        if (!state->calculator.value) return fail(argument_error(call.command, "state", "state not managed"));
        details = analysis::personal_skill_details(*state->calculator.value, int32_list(call.args, "targetIds"),
                                                   call.args.get<int32_t>("actorId"));
    }
    if (!details) return fail(details.error());
    return common::json::to_text(*details);
}

}  // namespace app
