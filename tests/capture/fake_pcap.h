/*
 * Lets a test find a scripted capture library on disk and steer the copy that the code under test
 * has loaded. The path helpers turn a variant name into a file path, and FakePcap looks up the
 * control functions inside that same loaded copy, so both sides share its script and counters. The
 * library must therefore be loaded before a FakePcap is made, and making one resets the script.
 * Calls then go straight through the stored function pointers.
 */
#pragma once
// Access to the scripted stand-in capture libraries built into
// <build>/fixtures by tests/capture/fake_pcap.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_paths.h"

namespace capture::testing {

inline std::string fake_pcap_path(const std::string& variant) {
    std::string path = test_paths::build_dir();
    path.append("/fixtures/libfake_pcap_").append(variant).append(".so");
    return path;
}

inline std::vector<std::string> fake_pcap_names(const std::string& variant) { return {fake_pcap_path(variant)}; }

// RTLD_NOLOAD yields a handle only when the library is already in the process, but that handle
// counts as a reference, so it is closed again to leave the count as it was.
inline bool library_loaded(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

// The control functions of a loaded fake; the fake must be loaded already.
class FakePcap {
public:
    explicit FakePcap(const std::string& variant) {
        handle_ = dlopen(fake_pcap_path(variant).c_str(), RTLD_NOW | RTLD_NOLOAD);
        // The pointers stay null on this path, so no control method may be called after the
        // failure has been reported.
        if (!handle_) {
            ADD_FAILURE() << "fake library not loaded: " << variant;
            return;
        }
        reset_ = reinterpret_cast<void (*)()>(dlsym(handle_, "fake_pcap_reset"));
        set_ = reinterpret_cast<void (*)(const char*, int)>(dlsym(handle_, "fake_pcap_set"));
        get_ = reinterpret_cast<int (*)(const char*)>(dlsym(handle_, "fake_pcap_get"));
        set_list_ = reinterpret_cast<void (*)(int, const int*)>(dlsym(handle_, "fake_pcap_set_tstamp_list"));
        push_ = reinterpret_cast<void (*)(int, long, long, const unsigned char*, unsigned)>(
            dlsym(handle_, "fake_pcap_push_packet"));
        devices_out_ = reinterpret_cast<int (*)()>(dlsym(handle_, "fake_pcap_devices_out"));
        last_filter_ = reinterpret_cast<const char* (*)()>(dlsym(handle_, "fake_pcap_last_filter"));
        reset_();
    }
    ~FakePcap() {
        if (handle_) dlclose(handle_);
    }
    FakePcap(const FakePcap&) = delete;
    FakePcap& operator=(const FakePcap&) = delete;

    void set(const char* key, int value) { set_(key, value); }
    int get(const char* key) { return get_(key); }
    void set_timestamp_types(std::vector<int> types) { set_list_(static_cast<int>(types.size()), types.data()); }
    // A null array leaves the stored values alone, so a count can be scripted by itself, such as a
    // negative one that the fake returns as an error.
    void set_timestamp_count(int count) { set_list_(count, nullptr); }
    void push_packet(int rc, long sec = 0, long usec = 0, const std::vector<uint8_t>& data = {}) {
        push_(rc, sec, usec, data.data(), static_cast<unsigned>(data.size()));
    }
    int device_lists_out() { return devices_out_(); }
    // The text of the last filter compiled successfully.
    std::string last_filter() { return last_filter_(); }

private:
    void* handle_ = nullptr;
    void (*reset_)() = nullptr;
    void (*set_)(const char*, int) = nullptr;
    int (*get_)(const char*) = nullptr;
    void (*set_list_)(int, const int*) = nullptr;
    void (*push_)(int, long, long, const unsigned char*, unsigned) = nullptr;
    int (*devices_out_)() = nullptr;
    const char* (*last_filter_)() = nullptr;
};

}  // namespace capture::testing
