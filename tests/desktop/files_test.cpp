// The icon cache, the screenshot file names and PNG files, and the link check.
#include <gtest/gtest.h>

#include <png.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "desktop/icon_cache.h"
#include "desktop/links.h"
#include "desktop/screenshot.h"
#include "logging/logger.h"
#include "temp_folder.h"

namespace desktop {
namespace {

namespace fs = std::filesystem;

// Fixes the name handed to the base class, so a test declares a folder with no arguments. Each
// test makes its own and shares no files with the others.
class TempFolder : public test_folder::TempFolder {
public:
    TempFolder() : test_folder::TempFolder("movrix-desktop-test") {}
};

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, so a missing and an empty file look alike here.
std::string read_all(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The order of directory iteration is unspecified, so the paths are sorted before they are
// compared. Folders are left out; only regular files count.
std::vector<fs::path> files_below(const fs::path& root) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) found.push_back(fs::relative(entry.path(), root));
    }
    std::sort(found.begin(), found.end());
    return found;
}

TEST(IconCache, RoundTripsTextsAndKeepsTheLastWrite) {
    TempFolder data;
    EXPECT_EQ(read_cached_icon(data.path(), "never-written.png"), std::nullopt);
    write_cached_icon(data.path(), "skill_1.png", "data:image/png;base64,AAA");
    EXPECT_TRUE(fs::is_directory(data.path() / "icon_cache"));
    EXPECT_EQ(read_all(data.path() / "icon_cache" / "skill_1.png"), "data:image/png;base64,AAA");
    write_cached_icon(data.path(), "skill_1.png", "second ✓");
    EXPECT_EQ(read_cached_icon(data.path(), "skill_1.png"), "second ✓");
    // An empty text is a stored value: it reads back as "", not as nullopt.
    write_cached_icon(data.path(), "empty", "");
    EXPECT_EQ(read_cached_icon(data.path(), "empty"), "");

    // A file that is not UTF-8 reads as missing.
    std::ofstream(data.path() / "icon_cache" / "binary", std::ios::binary) << "\xff\xfe";
    // The byte 0xff never occurs in UTF-8, so this content cannot be decoded.
    EXPECT_EQ(read_cached_icon(data.path(), "binary"), std::nullopt);
}

TEST(IconCache, KeysThatAreNotPlainFileNamesReachNothing) {
    TempFolder data;
    // The files named by "../secret" and ".hidden" exist, so a nullopt for those keys comes from
    // the key and not from an absent file.
    fs::create_directories(data.path() / "icon_cache");
    std::ofstream(data.path() / "secret") << "outside";
    std::ofstream(data.path() / "icon_cache" / ".hidden") << "hidden";
    // The length is given because the literal alone would end at the NUL and leave the ordinary
    // key "a".
    const std::string with_nul("a\0b", 3);
    for (const std::string& key : {std::string(""), std::string("."), std::string(".."), std::string("../secret"),
                                  std::string(".hidden"), std::string("a/b"), std::string("/etc/passwd"),
                                  std::string("..\\secret"), with_nul}) {
        EXPECT_FALSE(is_icon_key(key)) << key;
        EXPECT_EQ(read_cached_icon(data.path(), key), std::nullopt) << key;
        EXPECT_FALSE(write_cached_icon(data.path(), key, "written")) << key;
    }
    // Just the two planted files remain, so no refused write left anything inside or outside the
    // cache folder.
    EXPECT_EQ(files_below(data.path()), (std::vector<fs::path>{"icon_cache/.hidden", "secret"}));
    EXPECT_EQ(read_all(data.path() / "secret"), "outside");
    // Two dots within a longer name do not refer to a parent folder.
    EXPECT_TRUE(is_icon_key("a..b.png"));
}

// A write that fails is answered as one, and the cache stays as it was.
TEST(IconCache, AFailedWriteIsAnsweredAsAFailure) {
    TempFolder data;
    ASSERT_TRUE(write_cached_icon(data.path(), "kept.png", "kept"));
    // Where the file goes is a folder: the rename over it fails.
    fs::create_directories(data.path() / "icon_cache" / "taken.png" / "inside");
    auto written = write_cached_icon(data.path(), "taken.png", "new");
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with("Could not cache the icon: ")) << written.error();
    // The folders "taken.png" and "inside" are not regular files and do not show up, but a
    // temporary file left by the failed write would.
    EXPECT_EQ(files_below(data.path()), (std::vector<fs::path>{"icon_cache/kept.png"}));
    EXPECT_EQ(write_cached_icon(data.path(), "../secret", "x").error(), "Invalid icon key");
}

TEST(ScreenshotFiles, NamesAndFoldersMakeOnePath) {
    struct Case {
        std::string folder;
        std::string name;
        std::optional<std::string> path;
    };
    // Trailing slashes on the folder collapse into one separator, and a relative folder stays
    // relative. nullopt marks a refused pair: an empty folder, or a name that is not one plain
    // file name.
    const Case cases[] = {
        {"/home/u/shots", "a.png", "/home/u/shots/a.png"},
        {"/home/u/shots/", "a.png", "/home/u/shots/a.png"},
        {"/home/u/shots//", "a.png", "/home/u/shots/a.png"},
        {"/", "a.png", "/a.png"},
        {"D", "a.png", "D/a.png"},
        {"/tmp/x", "", std::nullopt},
        {"/tmp/x", ".", std::nullopt},
        {"/tmp/x", "..", std::nullopt},
        {"/tmp/x", "../a.png", std::nullopt},
        {"/tmp/x", "sub/a.png", std::nullopt},
        {"/tmp/x", std::string("a\0.png", 6), std::nullopt},
        {"", "a.png", std::nullopt},
    };
    for (const auto& c : cases) {
        auto path = screenshot_path(c.folder, c.name);
        // Compared as strings, because two fs::path values are equal even when one has doubled
        // slashes; "shots//a.png" would pass for "shots/a.png".
        EXPECT_EQ(path ? std::optional<std::string>(path->string()) : std::nullopt, c.path) << c.folder << " " << c.name;
    }
}

TEST(ScreenshotFiles, SizesAreCheckedIn64Bits) {
    EXPECT_TRUE(screenshot_size_allowed(1, 1));
    EXPECT_TRUE(screenshot_size_allowed(32768, 8192));  // exactly 2^28 pixels
    // One row more is 268,468,224 pixels, 32768 above the limit.
    EXPECT_FALSE(screenshot_size_allowed(32768, 8193));
    // Few pixels, but one side is over 32768: the sides are limited apart from the area.
    EXPECT_FALSE(screenshot_size_allowed(32769, 1));
    EXPECT_FALSE(screenshot_size_allowed(1, 32769));
    EXPECT_FALSE(screenshot_size_allowed(0, 10));
    EXPECT_FALSE(screenshot_size_allowed(10, -1));
    // In 32 bits this product would wrap around to 1 and look like a tiny image.
    EXPECT_FALSE(screenshot_size_allowed(2147483647, 2147483647));
}

// The chunk types of a PNG file in order.
std::vector<std::string> chunk_types(const std::string& png) {
    std::vector<std::string> types;
    // The chunks begin after the 8-byte PNG signature.
    std::size_t at = 8;
    while (at + 8 <= png.size()) {
        const auto* p = reinterpret_cast<const unsigned char*>(png.data() + at);
        // PNG stores lengths with the highest byte first. The bytes are widened to unsigned before
        // the shift, so a high first byte does not reach a sign bit.
        const uint32_t length = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
        types.emplace_back(png.substr(at + 4, 4));
        // The length counts the data alone; the length field, type and checksum add 4 bytes each.
        // IHDR starts at 8 with 13 data bytes, so the next chunk is at 8 + 12 + 13 = 33.
        at += 12 + length;
    }
    return types;
}

TEST(ScreenshotFiles, WritesAnRgbaPngWithoutAncillaryChunks) {
    TempFolder folder;
    const fs::path path = folder.path() / "shot.png";
    std::ofstream(path) << "old content";
    // Two pixels: opaque blue and half-transparent red.
    const std::vector<uint8_t> rgba = {0, 0, 255, 255, 255, 0, 0, 128};
    ASSERT_TRUE(write_png_file(path, rgba, 2, 1).has_value());
    const std::string png = read_all(path);
    // The signature and the whole IHDR chunk take 33 bytes, so the fixed offsets read below lie
    // inside the file.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // Offset 24 is 8 bytes of signature, 8 of chunk length and type, and 4 each for width and
    // height.
    EXPECT_EQ(png[24], 8);   // bit depth
    EXPECT_EQ(png[25], 6);   // colour type RGBA
    for (const auto& type : chunk_types(png)) EXPECT_TRUE(type == "IHDR" || type == "IDAT" || type == "IEND") << type;
    EXPECT_EQ(chunk_types(png).back(), "IEND");

    // libpng's simplified reader needs the version set before the header is read. The output
    // format is chosen after that and before the buffer is sized, because PNG_IMAGE_SIZE depends
    // on it.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
    image.format = PNG_FORMAT_RGBA;
    std::vector<uint8_t> decoded(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, decoded.data(), 0, nullptr));
    // The red pixel comes back as 255 with alpha 128, so colours are not multiplied by their
    // alpha.
    EXPECT_EQ(decoded, rgba);
    EXPECT_EQ(files_below(folder.path()), std::vector<fs::path>{"shot.png"});
}

TEST(ScreenshotFiles, AFailedWriteLeavesNoFile) {
    TempFolder folder;
    const std::vector<uint8_t> rgba(4, 255);
    // The parent folder does not exist, and the write must not create it.
    EXPECT_FALSE(write_png_file(folder.path() / "missing" / "a.png", rgba, 1, 1).has_value());
    EXPECT_FALSE(fs::exists(folder.path() / "missing"));
    // Four bytes are one pixel, while 2 by 1 needs eight bytes.
    EXPECT_FALSE(write_png_file(folder.path() / "a.png", rgba, 2, 1).has_value());  // too few pixels
    EXPECT_TRUE(files_below(folder.path()).empty());
}

TEST(Links, OnlyWebLinksReachTheLauncher) {
    std::vector<std::vector<std::string>> started;
    // Records the arguments and reports success, so no program is started.
    const Launcher launch = [&](const std::vector<std::string>& argv) -> Status {
        started.push_back(argv);
        return {};
    };
    logging::LogCapture capture(logging::Level::Warn);
    // The scheme matches in either case, and the address stays a single argument even with a space
    // in it.
    for (const char* url : {"https://example.org/a?b=c d", "HTTP://EXAMPLE.ORG", "hTTpS://x"}) {
        open_url_with_shell(url, launch);
    }
    // Among the refused are a scheme with nothing after it, a leading space or dash, and a line
    // break inside an otherwise valid address.
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "-https://x", "--help", "", "https:",
                            "https:x", "https://", "ftp://example.org", "xdg-open https://x", "https://a\nb",
                            "mailto:a@b", " https://x", "about:blank", "http"}) {
        open_url_with_shell(url, launch);
    }
    EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{"xdg-open", "https://example.org/a?b=c d"},
                                                              {"xdg-open", "HTTP://EXAMPLE.ORG"},
                                                              {"xdg-open", "hTTpS://x"}}));
    // One log line for each of the 15 refused addresses above.
    EXPECT_EQ(capture.matching("open_url: refused").size(), 15u);
    // The page's text stays out of the log.
    EXPECT_TRUE(capture.matching("passwd").empty());
}

}  // namespace
}  // namespace desktop
