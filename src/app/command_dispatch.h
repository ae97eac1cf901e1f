#pragma once
// The one entry through which pages call the native side.

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace app {

class AppHandle;
struct CommandSpec;

// One page call as the shell delivers it. `reply` is called exactly once,
// with compact JSON text or an error text: for synchronous commands on the
// calling thread before dispatch returns, for asynchronous ones later from a
// run-time thread (a shell with thread-bound views posts it to its own).
struct InvokeMessage {
    std::string command;
    std::string payload_json;  // an object of camelCase arguments
    std::string window_label;  // the calling window
    std::function<void(Result<std::string>)> reply;
};

// True when the name is a command: the message is then answered (now or from
// a task). False for an unknown name: the message is left unanswered and the
// shell answers with its own not-found error.
bool dispatch_command(AppHandle& app, InvokeMessage message);

// Runs one command of the table (or any row built like one) on a message:
// decodes its arguments, runs its body in its run mode and answers once.
void run_command(AppHandle& app, const CommandSpec& spec, InvokeMessage message);

// Reads a payload by the command's own rule (for the fight record commands a
// repeated key keeps its last value, elsewhere it fails): whether it is an
// object, or the parser's error. Well-formed text nested beyond the bound
// counts as what it is: running the command answers the refusal.
Result<bool> payload_is_object(std::string_view command, const std::string& payload_json);

}  // namespace app
