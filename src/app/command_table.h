#pragma once
// The command set of the pages as data: one row per command with its name,
// run mode, declared arguments (in decoding order) and body.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace app {

class AppHandle;

// Sync bodies run on the calling (event-loop) thread before the dispatcher
// returns; async bodies run later from a task, their work on the blocking
// pool; write bodies likewise, on the run time's one writer thread, for they
// may wait for a lock another process holds; ordered bodies run later on the
// task workers, one at a time in the order they were asked for (a window
// opened or closed by a click).
enum class RunMode : uint8_t { Sync, Async, Write, Ordered };

enum class ArgType : uint8_t {
    String,
    Boolean,
    Int32,
    Int64,
    Number,       // a 64-bit float; integers are accepted
    Object,
    Any,          // any JSON value, null included
    Int32Array,
    StringArray,
};

struct ArgSpec {
    std::string_view key;
    ArgType type;
    bool optional = false;  // missing or null: absent
};

constexpr ArgSpec required_arg(std::string_view key, ArgType type) { return {key, type, false}; }
constexpr ArgSpec optional_arg(std::string_view key, ArgType type) { return {key, type, true}; }

// The payload after decoding: every declared argument has been checked for
// presence, type and width, so the getters below cannot fail for them.
class CommandArgs {
public:
    CommandArgs() = default;
    explicit CommandArgs(common::json::Json payload) : payload_(std::move(payload)) {}

    // The member, or nullptr when it is missing or null.
    const common::json::Json* find(std::string_view key) const;

    template <typename T>
    T get(std::string_view key) const {
        const common::json::Json* member = find(key);
        return member ? member->get<T>() : T{};
    }

    template <typename T>
    std::optional<T> get_optional(std::string_view key) const {
        const common::json::Json* member = find(key);
        if (!member) return std::nullopt;
        return member->get<T>();
    }

private:
    common::json::Json payload_ = common::json::Json::object();
};

// What a body sees of one call.
struct CommandCall {
    AppHandle& app;
    std::string_view command;
    std::string_view window_label;
    const CommandArgs& args;
};

// A body answers compact JSON text or an error text.
using CommandHandler = std::function<Result<std::string>(const CommandCall&)>;

struct CommandSpec {
    std::string_view name;
    RunMode mode;
    std::vector<ArgSpec> args;
    CommandHandler handler;
};

// The whole table, built once; its order carries no meaning.
const std::vector<CommandSpec>& command_table();

// Exact, case-sensitive lookup; nullptr for an unknown name.
const CommandSpec* find_command(std::string_view name);

// Checks one argument of the payload; absent optional arguments pass.
Status decode_argument(std::string_view command, const ArgSpec& spec, const common::json::Json& payload);

// The text every argument error starts with.
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);

inline constexpr std::string_view kNullAnswer = "null";

// Compact JSON text of a value; a value that cannot be written (invalid
// UTF-8) answers the writer's error instead.
Result<std::string> json_answer(const common::json::Json& value);

// The body of every command whose subsystem is not built yet.
Result<std::string> not_implemented(const CommandCall& call);

}  // namespace app
