#pragma once
// A settings store in a private temporary folder, removed afterwards.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "config/settings.h"

namespace publish::testing {

class TempSettings {
public:
    TempSettings() {
        std::string pattern = (std::filesystem::temp_directory_path() / "publish-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
        settings_ = std::make_shared<config::Settings>(folder_ / config::kSettingsFileName);
    }
    ~TempSettings() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    config::Settings& operator*() { return *settings_; }
    config::Settings* operator->() { return settings_.get(); }
    void set(const std::string& key, const std::string& value) { (void)settings_->set_setting(key, value); }

private:
    std::filesystem::path folder_;
    std::shared_ptr<config::Settings> settings_;
};

}  // namespace publish::testing
