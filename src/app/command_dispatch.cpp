/*
 * Takes a page call from its name and raw JSON text to a single answer. dispatch_command finds the
 * table row, run_command picks the thread by the row's mode, and run_body decodes the arguments,
 * calls the handler and turns an exception into an error text. The reply sits in a ReplyOnce
 * shared between the task and the code that starts it, so a failed start, a dropped task and a
 * normal end all come to one answer. Decoding checks the values but leaves them in the payload,
 * where handlers read them later.
 */
#include "app/command_dispatch.h"

#include <atomic>
#include <exception>
#include <limits>
#include <memory>

#include "app/app_handle.h"
#include "app/command_table.h"
#include "common/json.h"
#include "common/panic_hook.h"
#include "common/runtime.h"

namespace app {
namespace {

using common::json::Json;

// Sends at most one answer. A reply dropped without an answer (a task that
// never ran because the run time stopped) still answers, so no page call is
// left pending forever.
class ReplyOnce {
public:
    ReplyOnce(std::function<void(Result<std::string>)> reply, std::string_view command)
        : reply_(std::move(reply)), command_(command) {}
    // A copy would carry its own flag and could answer a second time, so holders share one object
    // through a shared_ptr.
    ReplyOnce(const ReplyOnce&) = delete;
    ReplyOnce& operator=(const ReplyOnce&) = delete;

    ~ReplyOnce() {
        // Runs when the last holder lets go. The exchange returns the old value, so this delivers
        // only if send has not.
        if (!answered_.exchange(true)) deliver(fail("Command `" + command_ + "` ended without an answer"));
    }

    void send(Result<std::string> answer) {
        if (answered_.exchange(true)) return;
        deliver(std::move(answer));
    }

private:
    // Must not throw, as the destructor calls it: an exception leaving a destructor would end the
    // program. What the reply throws is reported instead.
    void deliver(Result<std::string> answer) noexcept {
        if (!reply_) return;
        try {
            reply_(std::move(answer));
        } catch (...) {
            common::report_exception(std::current_exception());
        }
    }

    std::function<void(Result<std::string>)> reply_;
    std::string command_;
    // Atomic because the answer may come from a run-time thread while the starting thread still
    // holds the object.
    std::atomic<bool> answered_{false};
};

bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Fight records handed in by the pages are read as the window shell hands
// them over: a repeated key keeps its last value.
bool keeps_last_of_repeated_keys(std::string_view command) {
    return command == "save_fight" || command == "export_fight_json";
}

// Both readers bound the nesting (common::json::kMaxNestingDepth), the same
// for every command, before anything walks the value.
Result<Json> parse_arguments(std::string_view command, const std::string& payload_json) {
    return keeps_last_of_repeated_keys(command) ? common::json::parse_last_wins(payload_json)
                                                : common::json::parse_strict(payload_json);
}

// Arguments are checked in declared order: the first failing one is reported.
Result<CommandArgs> decode_arguments(const CommandSpec& spec, const std::string& payload_json) {
    // The payload is not even parsed here, so malformed text cannot fail a command that takes no
    // arguments.
    if (spec.args.empty()) return CommandArgs{};
    // A fault of the whole payload belongs to no single argument and is reported under the first
    // declared one. For set_tool_lock, the payload [] gives "invalid args `kind` for command
    // `set_tool_lock`: the arguments are not a JSON object".
    std::string_view first_key = spec.args.front().key;
    Json payload = Json::object();
    // Blank text counts as an empty object: optional arguments pass, and the first required one is
    // reported as missing.
    if (!is_blank(payload_json)) {
        auto parsed = parse_arguments(spec.name, payload_json);
        if (!parsed) return fail(argument_error(spec.name, first_key, parsed.error()));
        payload = std::move(*parsed);
    }
    if (!payload.is_object()) return fail(argument_error(spec.name, first_key, "the arguments are not a JSON object"));
    for (const auto& arg : spec.args) {
        if (auto decoded = decode_argument(spec.name, arg, payload); !decoded) return fail(decoded.error());
    }
    return CommandArgs(std::move(payload));
}

Result<std::string> run_body(AppHandle& app, const CommandSpec& spec, const InvokeMessage& message) {
    // Decoding is inside the try as well, so whatever it or the handler throws becomes an answer
    // and does not escape into the pool.
    try {
        auto args = decode_arguments(spec, message.payload_json);
        if (!args) return fail(args.error());
        CommandCall call{app, spec.name, message.window_label, *args};
        if (!spec.handler) return not_implemented(call);
        return spec.handler(call);
    } catch (...) {
        auto error = std::current_exception();
        common::report_exception(error);
        return fail("Command `" + std::string(spec.name) + "` failed: " + describe(error));
    }
}

// Runs `work` on the blocking pool (on the writer thread for a write) and
// resumes the calling task afterwards on its own executor.
template <typename Work>
asio::awaitable<void> off_the_task(common::Runtime& runtime, RunMode mode, Work& work) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&runtime, mode, &work](auto handler) {
            // The awaitable's handler can be moved but not copied; behind a shared pointer the job
            // that carries it stays copyable.
            auto pending = std::make_shared<decltype(handler)>(std::move(handler));
            // `work` is held by reference: it lives in the frame of the waiting coroutine, which
            // is resumed only after the job has run it.
            auto job = [pending, &work] {
                work();
                // Posting returns the coroutine to its own executor, so the rest of it does not
                // occupy the pool or writer thread.
                asio::post(std::move(*pending));
            };
            if (mode == RunMode::Write) {
                runtime.spawn_writing(std::move(job));
            } else {
                runtime.spawn_blocking(std::move(job));
            }
        },
        asio::use_awaitable);
}

// The task of one asynchronous command; it owns everything it uses.
asio::awaitable<void> command_task(AppHandle& app, CommandSpec spec, InvokeMessage message,
                                   std::shared_ptr<ReplyOnce> reply) {
    // A placeholder that `work` overwrites before the task resumes and sends it.
    Result<std::string> answer = fail("");
    auto work = [&] { answer = run_body(app, spec, message); };
    co_await off_the_task(app.runtime(), spec.mode, work);
    reply->send(std::move(answer));
}

}  // namespace

Result<bool> payload_is_object(std::string_view command, const std::string& payload_json) {
    auto parsed = parse_arguments(command, payload_json);
    if (parsed) return parsed->is_object();
    // Well-formed but nested too deep: the command itself answers the refusal.
    // Checked without building the value (the check does not recurse).
    if (parsed.error() == common::json::nesting_error() && Json::accept(payload_json)) {
        // The text is known to be valid JSON at this point, so its first character after white
        // space settles the kind: { means an object.
        const auto first = payload_json.find_first_not_of(" \t\r\n");
        return first != std::string::npos && payload_json[first] == '{';
    }
    return fail(parsed.error());
}

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(command).append("`: ").append(reason);
    return text;
}

// Checks one argument without storing it. A missing key passes only for an optional argument; what
// is present must then match the declared type.
Status decode_argument(std::string_view command, const ArgSpec& spec, const Json& payload) {
    const std::string key(spec.key);
    auto it = payload.find(key);
    if (it == payload.end()) {
        if (spec.optional) return {};
        return fail(argument_error(command, key, "missing required key " + key));
    }
    const Json& value = *it;
    // For a required Any argument, null is a value but absence is not: {"payload":null} passes for
    // show_update_dialog, while {} fails with a missing key.
    if (value.is_null() && (spec.optional || spec.type == ArgType::Any)) return {};

    // The reader keeps its error, so the typed cases below ignore the returned value and the
    // single check after the switch reports a mismatch.
    common::json::ObjectReader reader(payload);
    auto wrong = [&](std::string_view expected) {
        return fail(argument_error(command, key, "member \"" + key + "\" is not " + std::string(expected)));
    };
    switch (spec.type) {
        case ArgType::String: reader.required<std::string>(key); break;
        case ArgType::Boolean: reader.required<bool>(key); break;
        case ArgType::Int32: reader.required<int32_t>(key); break;
        case ArgType::Int64: reader.required<int64_t>(key); break;
        case ArgType::Number: reader.required<double>(key); break;
        case ArgType::Any: break;
        case ArgType::Object:
            if (!value.is_object()) return wrong("an object");
            break;
        case ArgType::Int32Array: {
            if (!value.is_array()) return wrong("an array of signed 32-bit integers");
            for (std::size_t i = 0; i < value.size(); ++i) {
                const Json& element = value[i];
                bool fits = false;
                if (element.is_number_unsigned()) {
                    // Compared as unsigned, because a cast to a signed type first could turn a
                    // huge value negative. 2147483647 fits, 2147483648 does not; a fraction such
                    // as 1.5 matches neither branch and is refused.
                    fits = element.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
                } else if (element.is_number_integer()) {
                    auto n = element.get<int64_t>();
                    fits = n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max();
                }
                if (!fits) {
                    return fail(argument_error(command, key, "element " + std::to_string(i) + " of member \"" + key +
                                                                 "\" is not a signed 32-bit integer"));
                }
            }
            break;
        }
        case ArgType::StringArray: {
            if (!value.is_array()) return wrong("an array of strings");
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (!value[i].is_string()) {
                    return fail(argument_error(command, key,
                                               "element " + std::to_string(i) + " of member \"" + key +
                                                   "\" is not a string"));
                }
            }
            break;
        }
    }
    if (!reader.ok()) return fail(argument_error(command, key, reader.error()));
    return {};
}

void run_command(AppHandle& app, const CommandSpec& spec, InvokeMessage message) {
    // Taken out of the message before the message is moved into a task, and shared so that the
    // catch below can still answer when starting fails.
    auto reply = std::make_shared<ReplyOnce>(std::move(message.reply), spec.name);
    if (spec.mode == RunMode::Sync) {
        reply->send(run_body(app, spec, message));
        return;
    }
    // Nothing is decoded before the task starts; nobody waits for the task.
    try {
        if (spec.mode == RunMode::Ordered) {
            // The row is copied, as the caller's may be gone when the task runs; the app is held
            // by reference and must outlive the task.
            app.runtime().spawn_ordered([&app, spec, message = std::move(message), reply]() mutable {
                reply->send(run_body(app, spec, message));
            });
            return;
        }
        app.runtime().spawn(command_task(app, spec, std::move(message), reply));
    } catch (...) {
        auto error = std::current_exception();
        common::report_exception(error);
        reply->send(fail("Command `" + std::string(spec.name) + "` failed: " + describe(error)));
    }
}

bool dispatch_command(AppHandle& app, InvokeMessage message) {
    const CommandSpec* spec = find_command(message.command);
    // Nothing has wrapped the reply yet, so returning here really leaves it uncalled.
    if (!spec) return false;
    run_command(app, *spec, std::move(message));
    return true;
}

}  // namespace app
