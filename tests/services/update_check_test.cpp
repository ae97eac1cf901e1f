/*
 * Exercises the update check, the plain URL fetch and the installer download over HTTP against
 * servers whose handlers run inside the test process. A test sets a handler, calls the code with
 * addresses built from the server's base URL, then compares the answer and often the list of
 * requests the server saw, which shows whether a refusal came before any network traffic. The
 * update check tests use one server as both service and site and a second as mirror. The installer
 * tests serve a generated file and change the allowed prefixes between calls. The clock offset is
 * shared beyond a single fixture, so the order of its checks matters.
 */
#include "services/update_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "local_web_service.h"
#include "services/server_clock.h"

namespace services {
namespace {

using testing::LocalWebService;
using testing::SeenRequest;

constexpr std::string_view kVersion = "1.1.55";

// Shifts the present time by the given seconds and formats it in GMT as an HTTP Date header, so a
// server can pretend its clock runs ahead of this machine. The text is 29 characters long, well
// inside the buffer.
std::string http_date(std::chrono::seconds ahead) {
    const std::time_t when = std::time(nullptr) + ahead.count();
    std::tm tm{};
    gmtime_r(&when, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

// Folds "no update" and the serialized manifest into one string, so a single comparison covers
// both outcomes and also pins the member order of the JSON.
std::string check_answer(const UpdateAddresses& addresses) {
    auto manifest = check_for_update(addresses, kVersion);
    return manifest ? manifest_json(*manifest) : "null";
}

TEST(SplitVersionNumbers, ComparesAgainstTheBuiltInVersion) {
    struct Case {
        const char* version;
        std::vector<uint32_t> numbers;
        bool newer;
    };
    const Case cases[] = {
        {"1.1.55", {1, 1, 55}, false},
        {"1.1.56", {1, 1, 56}, true},
        {"1.1.55.0", {1, 1, 55, 0}, true},
        {"1.1.55.1", {1, 1, 55, 1}, true},
        {"1.1", {1, 1}, false},
        {"1.0.99", {1, 0, 99}, false},
        {"1.2.0-beta", {1, 2}, true},
        {"1.1.56-beta", {1, 1}, false},
        {"ver1.1.56", {1, 56}, true},
        {"+1.+1.+56", {1, 1, 56}, true},
        {"1.01.055", {1, 1, 55}, false},
        {"", {}, false},
        {"1.4294967296.56", {1, 56}, true},
        {"1.4294967295", {1, 4294967295u}, true},
        {"1..1. 55.+.-1.++2", {1, 1}, false},
    };
    const auto current = split_version_numbers(kVersion);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(split_version_numbers(c.version), c.numbers);
        EXPECT_EQ(is_newer_version(split_version_numbers(c.version), current), c.newer);
    }
}

// Googletest builds a new fixture object for each test, so both servers start with an empty
// request list and the request counts below belong to one test alone.
class UpdateCheckTest : public ::testing::Test {
protected:
    // The service address and the site address point at the same server, so a service answer can
    // also feed the clock and supply the base of the download page.
    UpdateAddresses addresses() const {
        UpdateAddresses a;
        a.service_base = service.base_url();
        a.mirror_url = mirror.base_url() + "/project/api/dps/version.json";
        a.site_base = service.base_url();
        return a;
    }
    static void answer(LocalWebService& server, int status, std::string body, std::string date = {}) {
        // The captures are copies because the handler runs after this function has returned. A
        // later call replaces the handler, which lets one test go through several answers.
        server.set_handler([=](const SeenRequest&, httplib::Response& response) {
            response.status = status;
            response.set_content(body, "application/json");
            if (!date.empty()) response.set_header("Date", date);
        });
    }
    LocalWebService service;
    LocalWebService mirror;
};

TEST_F(UpdateCheckTest, ANewerManifestIsAnsweredInItsFixedOrder) {
    // The members arrive shuffled and with an unknown one, so the expected text can only come from
    // a manifest that was parsed and written again, not from a body passed through.
    answer(service, 200, R"({"sha256":"ab","extra":1,"notes":"fixes","url":"https://x/a.exe","version":"1.1.56"})");
    EXPECT_EQ(check_answer(addresses()),
              R"({"version":"1.1.56","url":"https://x/a.exe","notes":"fixes","sha256":"ab"})");
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].path, "/api/dps/version.json");
    EXPECT_EQ(mirror.requests().size(), 0u);

    // Missing or mistyped members: the download page, "" and null.
    answer(service, 200, R"({"version":"2","sha256":5,"notes":null})");
    EXPECT_EQ(check_answer(addresses()),
              R"({"version":"2","url":")" + service.base_url() + R"(/dps-meter","notes":"","sha256":null})");
    // An address that is present but empty is kept as it is; the download page stands in for a
    // missing member only.
    answer(service, 200, R"({"version":"2","url":""})");
    EXPECT_EQ(check_answer(addresses()), R"({"version":"2","url":"","notes":"","sha256":null})");
}

TEST_F(UpdateCheckTest, TheFirstBodyReadDecidesEvenWhenItGivesNull) {
    // The mirror offers a much newer version, so falling through to it in any round would turn the
    // expected "null" into a manifest.
    answer(mirror, 200, R"({"version":"9.9.9"})");
    for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
             {200, R"({"version":"1.1.55"})"},
             {200, "not json"},
             {200, R"(["1.1.56"])"},
             {200, R"({"version":1.2})"},
             {404, "<html>Not Found</html>"},
         }) {
        SCOPED_TRACE(body);
        answer(service, status, body);
        EXPECT_EQ(check_answer(addresses()), "null");
    }
    EXPECT_EQ(mirror.requests().size(), 0u);
}

TEST_F(UpdateCheckTest, TheMirrorAnswersWhenTheServiceIsDownAndOnlyTheSiteFeedsTheClock) {
    auto a = addresses();
    {
        // A server that is started and destroyed at once yields an address with nothing listening
        // behind it. The site address uses it too, so no clock sample can come from the site in
        // this half.
        LocalWebService closed;
        a.service_base = closed.base_url();
        a.site_base = closed.base_url();
    }  // its port is closed now
    answer(mirror, 200, R"({"version":"1.2"})", http_date(std::chrono::seconds(120)));
    EXPECT_EQ(check_answer(a), R"({"version":"1.2","url":")" + a.site_base + R"(/dps-meter","notes":"","sha256":null})");
    // The mirror's Date header was 120 seconds ahead and must leave the offset alone. This check
    // has to precede the site sample below, which moves the offset.
    EXPECT_EQ(clock_offset_ms(), 0);

    // A 404 page of the site still gives a sample.
    answer(service, 404, "<html/>", http_date(std::chrono::seconds(120)));
    EXPECT_EQ(check_answer(addresses()), "null");
    // The sample is about 120,000 ms ahead; the bound leaves room for whole-second dates and for
    // time spent on the request.
    EXPECT_GT(clock_offset_ms(), 100'000);
}

TEST(UpdateCheck, NoAddressGivesNull) {
    EXPECT_FALSE(check_for_update({}, kVersion).has_value());
}

TEST(FetchUrl, AnswersErrorBodiesRefusesOtherSchemesAndTimesOut) {
    LocalWebService server;
    server.set_handler([](const SeenRequest& request, httplib::Response& response) {
        // The sleep is far longer than the 200 ms limit passed for this path, so the client gives
        // up first.
        if (request.path == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        if (request.path == "/large") {
            // One byte over the limit is the smallest body that has to be refused.
            response.set_content(std::string(kFetchMaxBytes + 1, 'a'), "text/plain");
            return;
        }
        response.status = 500;
        response.set_content("broken \xff body", "text/plain");
    });
    auto body = fetch_url(server.base_url() + "/page");
    ASSERT_TRUE(body.has_value()) << body.error();
    // Status 500 still yields its body. The byte 0xFF is not valid UTF-8 and comes back as U+FFFD,
    // whose encoding is EF BF BD.
    EXPECT_EQ(*body, "broken \xEF\xBF\xBD body");

    auto file = fetch_url("file:///etc/passwd");
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error(), "only http and https addresses can be fetched");

    auto slow = fetch_url(server.base_url() + "/slow", std::chrono::milliseconds(200));
    EXPECT_FALSE(slow.has_value());

    auto large = fetch_url(server.base_url() + "/large");
    ASSERT_FALSE(large.has_value());
    EXPECT_EQ(large.error(), "response too large");
}

class InstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep test programs running side by side out of each other's
        // folder, and the removal clears what an aborted run may have left.
        folder = std::filesystem::temp_directory_path() /
                 ("update-test-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        // Exactly 1,000,000 bytes including the "MZ" signature, so dropping a single byte gives
        // the 999,999 that is refused as too small.
        installer = "MZ" + std::string(1'000'000 - 2, 'x');
        digest = sha256_hex(installer);
        server.set_handler([this](const SeenRequest& request, httplib::Response& response) {
            if (request.path.starts_with("/missing")) {
                response.status = 404;
                response.set_content("<html/>", "text/html");
                return;
            }
            response.set_content(request.path.starts_with("/short") ? installer.substr(1) : body_for(request),
                                 "application/octet-stream");
        });
        sources.installer_prefixes = {server.base_url() + "/files/"};
        sources.share_page_prefixes = {"https://share.example/"};
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    std::string body_for(const SeenRequest& request) const {
        // Swapping the two signature bytes keeps the length, so this body passes the size check
        // and fails on the signature.
        if (request.path.starts_with("/files/zip")) return "PK" + installer.substr(2);
        return installer;
    }
    // The prefixes are read from the fixture at the time of the call, so a test can change them
    // between two downloads.
    Result<std::filesystem::path> download(const std::string& url, const std::string& sha) {
        return download_verified_installer(url, sha, sources, folder);
    }
    std::string url(const std::string& path) const { return server.base_url() + path; }

    LocalWebService server;
    UpdateAddresses sources;
    std::filesystem::path folder;
    std::string installer;
    std::string digest;
};

TEST_F(InstallerTest, ChecksumAndAddressAreCheckedBeforeAnyRequest) {
    // With 64 hex digits as the valid form, these are an empty text, 63 digits, 65 digits, 64
    // characters ending in a non-hex "g", and a very short one.
    const std::string bad_sums[] = {"", digest.substr(1), digest + "a", digest.substr(1) + "g", "12"};
    for (const auto& sha : bad_sums) {
        auto result = download(url("/files/setup.exe"), sha);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "the release manifest has no valid SHA-256 checksum");
    }
    EXPECT_EQ(download("https://share.example/s/abc", digest).error(),
              "https://share.example/s/abc is a share page, not a file \u2014 open it in a browser");
    EXPECT_EQ(download("https://elsewhere.example/setup.exe", digest).error(),
              "refusing to download an installer from https://elsewhere.example/setup.exe");
    EXPECT_EQ(download("", digest).error(), "refusing to download an installer from ");
    // Upper-case scheme matches no prefix.
    auto upper = url("/files/setup.exe");
    upper.replace(0, 4, "HTTP");
    EXPECT_EQ(download(upper, digest).error(), "refusing to download an installer from " + upper);
    // An empty prefix allows nothing.
    sources.installer_prefixes = {""};
    EXPECT_EQ(download(url("/files/setup.exe"), digest).error(),
              "refusing to download an installer from " + url("/files/setup.exe"));
    EXPECT_EQ(server.requests().size(), 0u);
}

// The address fetched must be the one checked: dot segments (which the HTTP
// library resolves before sending), plain or encoded, are refused, and a
// prefix without a "/" after its host admits no look-alike host or port.
TEST_F(InstallerTest, DotSegmentsAndLookAlikeHostsAreRefused) {
    sources.installer_prefixes = {url("/files/alice"), "https://dl.example", "https://cdn.example:8443/"};
    const std::string refused[] = {
        url("/files/alice-evil/setup.exe"),
        url("/files/alicesetup.exe"),
        url("/files/setup.exe"),
        url("/files/../other/setup.exe"),
        url("/files/%2e%2e/other/setup.exe"),
        url("/files/%2E%2e/other/setup.exe"),
        url("/files/.%2e/setup.exe"),
        url("/files/..%2fother/setup.exe"),
        url("/files/..%5Cother/setup.exe"),
        url("/files/..\\other/setup.exe"),
        url("/files/./setup.exe"),
        url("/files/sub/.."),
        "https://dl.example.evil.net/setup.exe",
        "https://dl.example:444/setup.exe",
        "https://dl.example@evil.net/setup.exe",
        "https://cdn.example:84430/setup.exe",
    };
    for (const auto& address : refused) {
        EXPECT_EQ(download(address, digest).error(), "refusing to download an installer from " + address);
    }
    EXPECT_EQ(server.requests().size(), 0u);
    // A prefix without a trailing "/" still admits what lies below it.
    const std::string below = url("/files/alice/setup.exe");
    auto fetched = download(below, digest);
    // Success is turned into an empty string, so this passes for any outcome other than the
    // address refusal. The same form below matters for "setup.exe?x=/../y", as names with a query
    // are rejected by a separate file name rule.
    EXPECT_NE(fetched ? std::string() : fetched.error(), "refusing to download an installer from " + below);
    // Dots inside a name, or after the query starts, are no segments.
    sources.installer_prefixes = {url("/files/")};
    for (const auto* name : {"setup..exe", "..setup.exe", "setup.exe?x=/../y"}) {
        auto result = download(url("/files/") + name, digest);
        EXPECT_NE(result ? std::string() : result.error(), "refusing to download an installer from " + url("/files/") + name)
            << name;
    }
}

TEST_F(InstallerTest, TheBodyIsCheckedInOrder) {
    // Admits /missing and /short, which lie outside /files/ and would otherwise be refused before
    // a request is sent.
    sources.installer_prefixes.push_back(url("/"));
    EXPECT_EQ(download(url("/missing/setup.exe"), digest).error(), "download failed: HTTP 404 Not Found");
    // This body has also lost its "M" and no longer fits the checksum, so the message shows that
    // size is checked first. The zip body likewise shows the signature being checked before the
    // checksum.
    EXPECT_EQ(download(url("/short/setup.exe"), digest).error(),
              "downloaded file is only 999999 bytes \u2014 not an installer");
    EXPECT_EQ(download(url("/files/zip.exe"), digest).error(), "downloaded file is not a Windows installer");
    EXPECT_EQ(download(url("/files/setup.exe"), sha256_hex("other")).error(),
              "the download does not match the checksum in the manifest");
    for (const auto* name : {"setup.exe?v=2", "SETUP.EXE", "set%20up.exe", "", "x.ex"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(download(url("/files/") + name, digest).error(), "installer URL does not have a safe .exe filename");
    }
    // None of the failures above may leave a file behind, not even a partial one.
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST_F(InstallerTest, AVerifiedInstallerIsSavedPrivatelyReplacingAnOldOne) {
    {
        std::ofstream old(folder / "setup.exe");
        old << "old";
    }
    std::string upper = digest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The checksum is accepted in upper case and with blanks or a line break around it.
    auto path = download(url("/files/setup.exe"), " " + upper + "\n");
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(*path, folder / "setup.exe");
    struct stat info {};
    ASSERT_EQ(::stat(path->c_str(), &info), 0);
    // Only the owner may read and write the result, even though an older file with default
    // permissions stood at the same path.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<std::size_t>(info.st_size), installer.size());

    // A name made of nothing but the extension is accepted.
    auto bare = download(url("/files/.exe"), digest);
    ASSERT_TRUE(bare.has_value()) << bare.error();
}

}  // namespace
}  // namespace services
