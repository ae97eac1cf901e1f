/*
 * Writes small bundle folders to disk and checks them against JSON manifests with
 * verify_helper_files. The fixture supplies a helper and a licence file, a map of their digests,
 * and a function that turns such a map into manifest text; check() boils the result down to "ok"
 * or the error text. The tests then spoil one thing at a time, such as the document, a path, a
 * digest, the entry count, a file size or a link. Because exact error texts are compared, the
 * order in which the checks run is tested too.
 */
#include "merchant/helper_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "services/update_check.h"
#include "test_folder.h"

namespace merchant {
namespace {

using merchant_test::TestFolder;

// Both the files on disk and their expected digests are made from these strings, so the two sides
// stay in step if the text changes.
const std::string kExe = "exe bytes";
const std::string kLicence = "licence text";

class HelperFiles : public ::testing::Test {
protected:
    // Listed paths are resolved against the folder that holds the helper, so the licence has to
    // lie below that same folder.
    void SetUp() override {
        helper_ = folder_.write("kiosk-bridge.exe", kExe);
        folder_.write("licenses/LICENSE.txt", kLicence);
    }

    // The map hands out its paths in sorted order. Paths go into the JSON without escaping, so a
    // caller that wants a backslash in a path must pass it already escaped for JSON.
    static std::string manifest(const std::map<std::string, std::string>& files) {
        std::string text = R"({"helper":"kiosk-bridge.exe","dependencies":{"a":"1"},"gameKeysEmbedded":false,)"
                           R"("sourceSha256":{"main.cpp":"00"},"files":{)";
        bool first = true;
        for (const auto& [path, digest] : files) {
            if (!first) text += ",";
            first = false;
            text += "\"" + path + "\":\"" + digest + "\"";
        }
        return text + "}}";
    }

    // Returns a new map on each call, so a test can add, change or erase entries without touching
    // another test's data.
    std::map<std::string, std::string> good() const {
        return {{"kiosk-bridge.exe", services::sha256_hex(kExe)},
                {"licenses/LICENSE.txt", services::sha256_hex(kLicence)}};
    }

    std::string check(const std::string& text) const {
        const auto result = verify_helper_files(helper_, text);
        return result ? std::string("ok") : result.error();
    }

    TestFolder folder_;
    std::filesystem::path helper_;
};

TEST_F(HelperFiles, MatchingFolderPassesAndUnlistedFilesAreNotLookedAt) {
    // On disk but in no manifest entry: the check goes by the manifest's list, not by what the
    // folder contains.
    folder_.write("extra.bin", "not listed");
    EXPECT_EQ(check(manifest(good())), "ok");
}

TEST_F(HelperFiles, ManifestDocumentForms) {
    // The helper's digest, for rows written by hand because manifest() cannot produce their shape.
    const std::string files = services::sha256_hex(kExe);
    // White space may follow the document, but any further token is refused. A second "files" key
    // is refused, while a repeated path inside "files" is allowed. The last two rows are
    // well-formed but do not list the helper under its exact name, so they fail with the other
    // error text.
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {manifest(good()) + " \n\t", "ok"},
        {manifest(good()) + " {}", "invalid embedded runtime manifest"},
        {manifest(good()) + " x", "invalid embedded runtime manifest"},
        {"[]", "invalid embedded runtime manifest"},
        {"{\"helper\":1}", "invalid embedded runtime manifest"},
        {"{\"files\":{\"kiosk-bridge.exe\":\"" + files + "\"},\"files\":{}}", "invalid embedded runtime manifest"},
        {"{\"files\":{\"kiosk-bridge.exe\":1}}", "invalid embedded runtime manifest"},
        {"{\"files\":[]}", "invalid embedded runtime manifest"},
        {"{\"x\":[1,{\"y\":null}],\"files\":{\"kiosk-bridge.exe\":\"" + files + "\"}}", "ok"},
        // A repeated path keeps its last digest.
        {"{\"files\":{\"kiosk-bridge.exe\":\"" + std::string(64, '0') + "\",\"kiosk-bridge.exe\":\"" + files + "\"}}",
         "ok"},
        {"{\"files\":{}}", "invalid bundled manifest"},
        {"{\"files\":{\"Kiosk-Bridge.exe\":\"" + files + "\"}}", "invalid bundled manifest"},
    };
    for (const auto& c : cases) EXPECT_EQ(check(c.text), c.expected) << c.text;
}

TEST_F(HelperFiles, EntryPathsAndDigests) {
    // The licence's true digest: rows with a bad path carry it, so only the path can be the reason
    // they fail.
    const std::string digest = services::sha256_hex(kLicence);
    // The three malformed digests are 63 characters, 65 characters, and 64 characters ending in a
    // non-hex "g". The doubled backslashes reach the JSON as an escaped one, so the parsed path
    // holds a single backslash. The last row names a folder, which exists but cannot be read as a
    // file.
    const struct {
        std::string path;
        std::string digest;
        std::string expected;
    } cases[] = {
        {"a/../LICENSE.txt", digest, "invalid bundled file entry"},
        {"./LICENSE.txt", digest, "invalid bundled file entry"},
        {"licenses//LICENSE.txt", digest, "invalid bundled file entry"},
        {"/licenses/LICENSE.txt", digest, "invalid bundled file entry"},
        {"licenses/", digest, "invalid bundled file entry"},
        {"licenses\\\\LICENSE.txt", digest, "invalid bundled file entry"},
        {"c:LICENSE.txt", digest, "invalid bundled file entry"},
        {"licenses/LICENSE.txt", digest.substr(1), "invalid bundled file entry"},
        {"licenses/LICENSE.txt", digest + "0", "invalid bundled file entry"},
        {"licenses/LICENSE.txt", digest.substr(1) + "g", "invalid bundled file entry"},
        {"licenses/LICENSE.txt", services::sha256_hex(kExe), "runtime version mismatch: licenses/LICENSE.txt"},
        {"licenses/missing.txt", digest, "missing runtime file: licenses/missing.txt"},
        {"licenses", digest, "unreadable runtime file: licenses"},
    };
    for (const auto& c : cases) {
        auto files = good();
        // The row's entry takes the place of the licence entry, so each manifest lists the valid
        // helper and exactly one entry under test.
        files.erase("licenses/LICENSE.txt");
        files[c.path] = c.digest;
        EXPECT_EQ(check(manifest(files)), c.expected) << c.path << " " << c.digest;
    }
    // Upper-case digests have the right form but never match.
    auto files = good();
    for (auto& ch : files["licenses/LICENSE.txt"]) ch = static_cast<char>(std::toupper(ch));
    EXPECT_EQ(check(manifest(files)), "runtime version mismatch: licenses/LICENSE.txt");
}

TEST_F(HelperFiles, EntryCountBoundsAndFirstBadEntryInPathOrder) {
    auto files = good();
    // good() already has 2 entries, so the loop adds many/0 to many/509 and stops at 512, the
    // largest count accepted.
    for (int i = 0; files.size() < 512; ++i) {
        const std::string name = "many/" + std::to_string(i);
        folder_.write(name, "x");
        files[name] = services::sha256_hex("x");
    }
    EXPECT_EQ(check(manifest(files)), "ok");
    // Entry 513 is never written to disk. The error is still about the manifest and not about a
    // missing file, so the count is what decides.
    files["many/zz"] = services::sha256_hex("x");
    EXPECT_EQ(check(manifest(files)), "invalid bundled manifest");

    // "b/.." sorts before "c" (bad digest) but after "a" (missing): the
    // missing file is named first.
    auto two = good();
    two["a-missing"] = services::sha256_hex("x");
    // This path is malformed, yet the missing file sorted before it is reported first. Entries are
    // therefore checked in full one after another, not all paths first and then all files.
    two["b/../x"] = services::sha256_hex("x");
    EXPECT_EQ(check(manifest(two)), "missing runtime file: a-missing");
    two.erase("a-missing");
    EXPECT_EQ(check(manifest(two)), "invalid bundled file entry");
}

TEST_F(HelperFiles, SizeLimitOnSparseFiles) {
    const auto at_limit = folder_.path() / "at-limit.bin";
    const auto over = folder_.path() / "over.bin";
    // Extending an empty file with truncate gives zero bytes on reading, without writing them out.
    ASSERT_EQ(::truncate(folder_.write("at-limit.bin", "").c_str(), kMaxHelperFileBytes), 0);
    ASSERT_EQ(::truncate(folder_.write("over.bin", "").c_str(), kMaxHelperFileBytes + 1), 0);
    // Builds the whole limit's worth of zeros in memory to get the digest that at-limit.bin must
    // match.
    const std::string zeros_digest = services::sha256_hex(std::string(kMaxHelperFileBytes, '\0'));
    auto files = good();
    files["at-limit.bin"] = zeros_digest;
    EXPECT_EQ(check(manifest(files)), "ok");
    // This digest is wrong for the longer file, but the size is reported and not a mismatch, so an
    // oversized file is refused before its digest counts.
    files["over.bin"] = zeros_digest;
    EXPECT_EQ(check(manifest(files)), "oversized runtime file: over.bin");
}

// A symbolic link anywhere on a listed file's path is refused, even one to
// the very same bytes: where a link points can change after the check.
TEST_F(HelperFiles, SymbolicLinksOnThePathAreRefused) {
    // A real bundle outside the fixture's folder for the links to point to. The last row checks it
    // directly and passes, which shows that its bytes are good and that only the links cause the
    // refusals.
    TestFolder elsewhere;
    const auto real_exe = elsewhere.write("bundle/kiosk-bridge.exe", kExe);
    elsewhere.write("bundle/licenses/LICENSE.txt", kLicence);
    const auto linked_folder = folder_.path() / "merchant-runtime";
    std::filesystem::create_directory_symlink(elsewhere.path() / "bundle", linked_folder);
    const auto linked_file = folder_.path() / "linked/kiosk-bridge.exe";
    std::filesystem::create_directories(linked_file.parent_path());
    std::filesystem::create_symlink(real_exe, linked_file);
    folder_.write("linked/licenses/LICENSE.txt", kLicence);
    const auto linked_licences = folder_.path() / "licences-linked";
    folder_.write("licences-linked/kiosk-bridge.exe", kExe);
    std::filesystem::create_directory_symlink(elsewhere.path() / "bundle/licenses", linked_licences / "licenses");

    // The link sits in a different place in each refused row: the folder holding the helper, the
    // helper itself, and a folder below it on the way to the licence. The error names the link,
    // not the listed file that was reached through it.
    const struct {
        std::filesystem::path helper;
        std::string expected;
    } cases[] = {
        {linked_folder / "kiosk-bridge.exe", "runtime path is a symbolic link on the path: " + linked_folder.string()},
        {linked_file, "runtime path is a symbolic link on the path: " + linked_file.string()},
        {linked_licences / "kiosk-bridge.exe",
         "runtime path is a symbolic link on the path: " + (linked_licences / "licenses").string()},
        {elsewhere.path() / "bundle/kiosk-bridge.exe", "ok"},
    };
    for (const auto& c : cases) {
        const auto result = verify_helper_files(c.helper, manifest(good()));
        EXPECT_EQ(result ? std::string("ok") : result.error(), c.expected) << c.helper;
    }
    // What comes back is the helper itself, held open.
    auto program = verify_helper_files(helper_, manifest(good()));
    ASSERT_TRUE(program) << program.error();
    EXPECT_EQ(program->read_all(100).value_or(""), kExe);
}

TEST_F(HelperFiles, HelperWithoutParentAndCompiledManifest) {
    // A bare file name has an empty parent path, so there is no folder to resolve the listed files
    // against.
    EXPECT_EQ(verify_helper_files("kiosk-bridge.exe", manifest(good())).error(), "missing runtime directory");
    // The compiled-in manifest lists the stand-in bundle the build made.
    const std::string embedded(embedded_helper_manifest());
    // Matches only the start of the "files" object, with the helper as its first entry; the digest
    // that follows is not compared.
    EXPECT_NE(embedded.find("\"files\":{\"kiosk-bridge.exe\":\""), std::string::npos) << embedded;
}

}  // namespace
}  // namespace merchant
