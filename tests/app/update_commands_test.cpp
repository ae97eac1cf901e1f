/*
 * Checks how update addresses are read from the settings and how an installer is downloaded,
 * verified, saved and revealed. The download test serves the installer from a local web server,
 * allows that server's address as a prefix in the settings, and passes the resulting addresses to
 * the download together with the checksum, the target folder and a reveal callback. Results are
 * read from the returned path, the folder, the callback's record and the captured log.
 */
#include "app/update_commands.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "config/settings.h"
#include "logging/startup_fixture.h"
#include "services/local_web_service.h"

namespace app {
namespace {

using services::testing::LocalWebService;
using services::testing::SeenRequest;

class UpdateCommands : public ::testing::Test {
protected:
    void set(std::string_view key, std::string value) { (void)settings->set_setting(std::string(key), std::move(value)); }

    // Members are built in the order they are declared, and both the log capture and the settings
    // take this folder, so it has to stay first.
    std::filesystem::path folder = startup_test::fresh_folder("update_commands");
    startup_test::LogCapture log{folder};
    std::shared_ptr<config::Settings> settings =
        std::make_shared<config::Settings>(folder / config::kSettingsFileName);
    LocalWebService server;
};

// Unset keys give empty values rather than an error. In the installer list the number 5 is dropped
// while the strings around it stay, and a value that is not JSON gives an empty list.
TEST_F(UpdateCommands, AddressesComeFromTheSettings) {
    auto empty = update_addresses(*settings);
    EXPECT_TRUE(empty.service_base.empty() && empty.mirror_url.empty() && empty.site_base.empty());
    EXPECT_TRUE(empty.installer_prefixes.empty() && empty.share_page_prefixes.empty());

    set(config::kServiceBaseUrlKey, "https://api.example");
    set(kUpdateMirrorUrlKey, "https://mirror.example/p/api/dps/version.json");
    set(kSiteBaseUrlKey, "https://site.example");
    set(kInstallerPrefixesKey, R"(["https://raw.example/acct/", 5, ""])");
    set(kSharePagePrefixesKey, "not json");
    auto a = update_addresses(*settings);
    EXPECT_EQ(a.service_base, "https://api.example");
    EXPECT_EQ(a.mirror_url, "https://mirror.example/p/api/dps/version.json");
    EXPECT_EQ(a.site_base, "https://site.example");
    EXPECT_EQ(a.installer_prefixes, (std::vector<std::string>{"https://raw.example/acct/", ""}));
    EXPECT_TRUE(a.share_page_prefixes.empty());
}

TEST_F(UpdateCommands, ASavedInstallerIsLoggedAndShown) {
    const std::string installer = "MZ" + std::string(1'000'000, 'z');
    server.set_handler([&](const SeenRequest&, httplib::Response& response) {
        response.set_content(installer, "application/octet-stream");
    });
    set(kInstallerPrefixesKey, "[\"" + server.base_url() + "/\"]");
    const auto save = folder / "private";
    std::filesystem::create_directory(save);
    // A download killed before its rename, long ago: it goes with the next one.
    const auto left = save / "setup.exe.tmp-Ab12cZ";
    std::ofstream(left) << "MZ";
    timespec times[2]{};
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    // Access and modification time are both put back 600 seconds, so the leftover counts as ten
    // minutes old; a file just written would look like a download still running.
    times[0].tv_sec -= 600;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, left.c_str(), times, 0), 0);
    std::vector<std::filesystem::path> shown;
    // Records the path instead of opening a file manager, so the test can tell how often and with
    // what the callback ran.
    auto reveal = [&](const std::filesystem::path& path) -> Status {
        shown.push_back(path);
        return {};
    };
    auto path = download_and_install_update(update_addresses(*settings), server.base_url() + "/setup.exe",
                                            services::sha256_hex(installer), save, reveal);
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(*path, save / "setup.exe");
    EXPECT_EQ(shown, std::vector<std::filesystem::path>{save / "setup.exe"});
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_EQ(log.matching("[UPDATE] checksum verified").size(), 1u);
    EXPECT_EQ(log.matching("[UPDATE] installer saved to " + (save / "setup.exe").string()).size(), 1u);

    // A refused download shows nothing.
    auto refused = download_and_install_update(update_addresses(*settings), "https://x/a.exe", "12", save, reveal);
    // The checksum "12" has 2 characters where a SHA-256 in hex has 64, and the error names the
    // checksum. The list of shown paths keeps its one entry from the first download.
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "the release manifest has no valid SHA-256 checksum");
    EXPECT_EQ(shown.size(), 1u);
}

}  // namespace
}  // namespace app
