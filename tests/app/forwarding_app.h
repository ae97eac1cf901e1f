#pragma once
// A headless core whose window questions a test answers itself: events,
// main-thread jobs, exit and the runtime go to `inner`; a class that derives
// from it overrides the window calls it fakes.

#include <filesystem>
#include <functional>
#include <string_view>

#include "app/headless_app.h"

namespace app::testing {

class ForwardingApp : public AppHandle {
public:
    explicit ForwardingApp(const std::filesystem::path& folder) : inner(folder) {}
    void emit(std::string_view event, std::string_view payload) override { inner.emit(event, payload); }
    void emit_to(std::string_view label, std::string_view event, std::string_view payload) override {
        inner.emit_to(label, event, payload);
    }
    void post_main(std::function<void()> job) override { inner.post_main(std::move(job)); }
    void exit(int code) override { inner.exit(code); }
    common::Runtime& runtime() override { return inner.runtime(); }

    HeadlessApp inner;
};

}  // namespace app::testing
