/*
 * Gives each test its own settings store, reached like a pointer and filled through set.
 */
#pragma once
// A settings store in a private temporary folder, removed afterwards.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "config/settings.h"
#include "temp_folder.h"

namespace publish::testing {

class TempSettings {
public:
    TempSettings() : settings_(std::make_shared<config::Settings>(folder_.path() / config::kSettingsFileName)) {}
    config::Settings& operator*() { return *settings_; }
    config::Settings* operator->() { return settings_.get(); }
    // The result is dropped, so a failed write shows only in later checks.
    void set(const std::string& key, const std::string& value) { (void)settings_->set_setting(key, value); }

private:
    // Declared before settings_, which needs its path during construction and is destroyed before
    // the folder.
    test_folder::TempFolder folder_{"publish-test"};
    std::shared_ptr<config::Settings> settings_;
};

}  // namespace publish::testing
