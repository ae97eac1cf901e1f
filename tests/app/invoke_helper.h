#pragma once
// Calls commands on a headless core the way a page does, waiting for the
// answer of asynchronous commands.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/headless_app.h"
#include "common/result.h"
#include "temp_folder.h"

namespace app::testing {

struct Invoked {
    bool dispatched = false;
    std::optional<Result<std::string>> answer;
};

// Waits for the answer when the name is dispatched.
Invoked invoke(HeadlessApp& app, std::string command, std::string payload_json = "{}",
               std::string window_label = "main");

// A fresh, empty folder under the temporary folder, removed on destruction.
class TempFolder : public test_folder::TempFolder {
public:
    TempFolder() : test_folder::TempFolder("movrix-app-test") {}
};

}  // namespace app::testing
