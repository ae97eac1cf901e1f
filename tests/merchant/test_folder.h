#pragma once
// A private scratch folder for one test, removed afterwards.

#include <sys/un.h>

#include <filesystem>

#include "merchant/helper_pipe.h"
#include "temp_folder.h"

namespace merchant_test {

// Below the temporary folder, or /tmp where that is too long for a helper
// pipe's socket path inside the folder.
inline std::filesystem::path socket_parent() {
    const std::filesystem::path temp = std::filesystem::temp_directory_path();
    const size_t folder = temp.native().size() + sizeof("/movrix-merchant-XXXXXX/") - 1;
    return folder + merchant::kLongestHelperPipeName < sizeof(sockaddr_un::sun_path) ? temp : "/tmp";
}

class TestFolder : public test_folder::TempFolder {
public:
    TestFolder() : test_folder::TempFolder("movrix-merchant", socket_parent()) {}
};

}  // namespace merchant_test
