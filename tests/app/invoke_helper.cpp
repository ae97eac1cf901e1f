/*
 * Dispatches one command and runs the app's main loop until the answer arrives, so asynchronous
 * commands look synchronous to a test.
 */
#include "app/invoke_helper.h"

#include <cstdlib>
#include <system_error>

#include "app/command_dispatch.h"

namespace app::testing {

Invoked invoke(HeadlessApp& app, std::string command, std::string payload_json, std::string window_label) {
    Invoked result;
    InvokeMessage message{std::move(command), std::move(payload_json), std::move(window_label),
                          [&app, &result](Result<std::string> answer) {
                              // Posting leaves the write of result to the main loop, where the
                              // condition below reads it.
                              app.post_main([&result, answer = std::move(answer)] { result.answer = answer; });
                          }};
    result.dispatched = dispatch_command(app, std::move(message));
    if (result.dispatched) app.run_main_until([&result] { return result.answer.has_value(); });
    return result;
}

}  // namespace app::testing
