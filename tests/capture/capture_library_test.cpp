/*
 * Checks loading the packet capture library at run time, using small fake libraries built as
 * fixtures. The tests cover the table of resolved entry points, the log line a load writes, the
 * error texts, and the refusal of relative paths. Loading is process-wide state, so several tests
 * also ask whether the file is still mapped. They rely on each handle being released at the end of
 * the test that took it.
 */
#include "capture/capture_library.h"

#include <gtest/gtest.h>

#include "fake_pcap.h"
#include "log_lines.h"
#include "test_paths.h"

namespace capture {
namespace {

using testing::fake_pcap_names;
using testing::fake_pcap_path;
using testing::library_loaded;

TEST(LoadCaptureLibrary, ResolvesEveryEntryPoint) {
    testing::LogLines logs;
    auto names = fake_pcap_names("full");
    auto library = load_capture_library(names);
    ASSERT_TRUE(library) << library.error();
    const CaptureLibrary& l = **library;
    // The entry points have different function types, so they are cast to one pointer type to be
    // checked in a single loop. The list includes pcap_setbuff, which may be null with other
    // libraries.
    for (void* entry : {reinterpret_cast<void*>(l.pcap_findalldevs), reinterpret_cast<void*>(l.pcap_freealldevs),
                        reinterpret_cast<void*>(l.pcap_open_live), reinterpret_cast<void*>(l.pcap_close),
                        reinterpret_cast<void*>(l.pcap_next_ex), reinterpret_cast<void*>(l.pcap_compile),
                        reinterpret_cast<void*>(l.pcap_setfilter), reinterpret_cast<void*>(l.pcap_freecode),
                        reinterpret_cast<void*>(l.pcap_stats), reinterpret_cast<void*>(l.pcap_geterr),
                        reinterpret_cast<void*>(l.pcap_setbuff), reinterpret_cast<void*>(l.pcap_setnonblock),
                        reinterpret_cast<void*>(l.pcap_datalink)}) {
        EXPECT_NE(entry, nullptr);
    }
    auto lines = logs.matching("[CAPTURE_LIBRARY]");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[CAPTURE_LIBRARY] wpcap_path=Some(\"" + fake_pcap_path("full") +
                            "\") packet_path=None version=Some(\"fake capture library 1.0\")"),
              std::string::npos)
        << lines[0];
}

TEST(LoadCaptureLibrary, OptionalEntryPointsMayBeMissing) {
    testing::LogLines logs;
    auto names = fake_pcap_names("minimal");
    auto library = load_capture_library(names);
    ASSERT_TRUE(library) << library.error();
    // A missing optional entry point is left null and the load still succeeds, so code using the
    // table must test pcap_setbuff before calling it.
    EXPECT_EQ((*library)->pcap_setbuff, nullptr);
    EXPECT_NE((*library)->pcap_datalink, nullptr);
    auto lines = logs.matching("[CAPTURE_LIBRARY]");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("version=None"), std::string::npos) << lines[0];
}

TEST(LoadCaptureLibrary, MissingRequiredEntryPointIsNamedAndTheLibraryUnloaded) {
    auto names = fake_pcap_names("no_datalink");
    auto library = load_capture_library(names);
    ASSERT_FALSE(library);
    // Searching backwards from position 0 is a prefix test. The rest of the message comes from the
    // system loader and is not compared.
    EXPECT_EQ(library.error().rfind("pcap_datalink: dlsym failed", 0), 0u) << library.error();
    // The library was opened before the look-up failed, so the failure path has to close it again.
    EXPECT_FALSE(library_loaded(fake_pcap_path("no_datalink")));
}

TEST(LoadCaptureLibrary, LastHolderUnloadsTheLibrary) {
    const std::string path = fake_pcap_path("full");
    auto names = fake_pcap_names("full");
    auto first = load_capture_library(names);
    ASSERT_TRUE(first);
    std::shared_ptr<const CaptureLibrary> second = *first;
    EXPECT_TRUE(library_loaded(path));
    // This resets the shared pointer inside the result, not the result itself. The second holder
    // still keeps the library mapped, and its entry points stay valid until that one goes too.
    first->reset();
    EXPECT_TRUE(library_loaded(path));
    second.reset();
    EXPECT_FALSE(library_loaded(path));
}

TEST(LoadWpcapLibrary, MissingLibraryGivesTheTwoLineText) {
    const std::vector<std::string> names = {"libmovrix-no-such-capture.so.9"};
    auto handle = load_wpcap_library(names);
    ASSERT_FALSE(handle);
    const std::string& text = handle.error();
    EXPECT_EQ(text.rfind("Failed to load libpcap. Is libpcap installed?", 0), 0u) << text;
    // Without a line break, find gives npos and adding 1 wraps to 0, so the whole text would be
    // compared and the check below would fail as it should.
    auto second_line = text.substr(text.find('\n') + 1);
    EXPECT_EQ(second_line.rfind("Error: dlopen failed: libmovrix-no-such-capture.so.9", 0), 0u) << text;

    auto library = load_capture_library(names);
    ASSERT_FALSE(library);
    // The outer loader passes the text on unchanged.
    EXPECT_EQ(library.error(), text);
}

TEST(LoadWpcapLibrary, TriesNamesInOrderAndNeverARelativePath) {
    const std::vector<std::string> names = {"libmovrix-no-such-capture.so.9", fake_pcap_path("full")};
    auto handle = load_wpcap_library(names);
    ASSERT_TRUE(handle) << handle.error();
    // The first name fails without ending the search, and the handle reports the name that did
    // load.
    EXPECT_EQ(handle->file_name(), fake_pcap_path("full"));

    // A path relative to the working folder is refused even when the file exists there.
    ASSERT_EQ(chdir(test_paths::build_dir().c_str()), 0);
    // Both spellings, with and without the leading dot, lead to a fixture below the new working
    // folder. The refusal therefore comes from the form of the path, not from a missing file. The
    // folder change lasts for the rest of the process.
    const std::vector<std::string> relative = {"./fixtures/libfake_pcap_minimal.so",
                                               "fixtures/libfake_pcap_minimal.so"};
    auto refused = load_wpcap_library(relative);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("refused to load"), std::string::npos) << refused.error();
    EXPECT_FALSE(library_loaded(fake_pcap_path("minimal")));
}

TEST(CaptureLibraryPath, OnlyForLoadedLibraries) {
    const std::string path = fake_pcap_path("minimal");
    EXPECT_EQ(capture_library_path(path), std::nullopt);
    EXPECT_FALSE(library_loaded(path));  // the look-up loaded nothing
    auto names = fake_pcap_names("minimal");
    auto handle = load_wpcap_library(names);
    ASSERT_TRUE(handle);
    // The look-up succeeds only because the handle above is still alive and keeps the library
    // mapped.
    EXPECT_EQ(capture_library_path(path), path);
    EXPECT_EQ(capture_library_path("Packet.dll"), std::nullopt);
}

}  // namespace
}  // namespace capture
