/*
 * Checks a folder of files against a list of SHA-256 digests and hands back the helper program as
 * an open file. The manifest text is first parsed into a sorted map; each entry then has its path
 * and digest form checked just before its file is opened, measured, read and hashed. One failure
 * ends the whole check, and a program file already held is dropped with it.
 */
#include "merchant/helper_files.h"

#include <map>
#include <vector>

#include "common/json_reader.h"
#include "services/update_check.h"

namespace merchant {

namespace {

using Files = std::map<std::string, std::string>;

// Only "files" is read; every other member is provenance text and skipped.
Result<Files> parse_manifest(std::string_view text) {
    common::json::Reader reader(text, false);
    std::vector<common::json::Reader::Entry> top;
    if (!reader.read_entries(top, "an object") || !reader.finish()) return fail("invalid embedded runtime manifest");
    const common::json::Reader::Entry* files_entry = nullptr;
    for (const auto& entry : top) {
        if (entry.key != "files") continue;
        // A second "files" member is refused, so neither list can quietly win over the other.
        if (files_entry) return fail("invalid embedded runtime manifest");
        files_entry = &entry;
    }
    if (!files_entry) return fail("invalid embedded runtime manifest");
    // finish() has already accepted the whole text, so the reader goes back to the recorded offset
    // of the value. The digests below are reached the same way.
    reader.seek(files_entry->value_offset);
    std::vector<common::json::Reader::Entry> listed;
    if (!reader.read_entries(listed, "an object")) return fail("invalid embedded runtime manifest");
    Files files;
    for (const auto& entry : listed) {
        reader.seek(entry.value_offset);
        auto digest = reader.read_string();
        if (!digest) return fail("invalid embedded runtime manifest");
        files[entry.key] = std::move(*digest);  // a repeated path keeps its last digest
    }
    return files;
}

// Splitting at "/" turns a leading, trailing or doubled slash into an empty part, so "/a", "a/"
// and "a//b" are refused, as are "a/../b" and an empty path. "lib/x.dll" passes as the parts "lib"
// and "x.dll". The join with the folder relies on this, because joining an absolute path would
// replace the folder.
bool valid_entry_path(std::string_view path) {
    // NUL cannot be part of a file name; refusing it keeps the join exact.
    if (path.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) return false;
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool valid_digest(std::string_view digest) {
    if (digest.size() != 64) return false;
    for (char c : digest) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

}  // namespace

Result<platform::HeldFile> verify_helper_files(const std::filesystem::path& helper, std::string_view manifest) {
    auto files = parse_manifest(manifest);
    if (!files) return fail(files.error());
    if (!helper.has_parent_path()) return fail("missing runtime directory");
    const std::filesystem::path folder = helper.parent_path();
    // Requiring the helper's own entry here means a loop that runs to its end has filled
    // `program`.
    if (files->empty() || files->size() > kMaxManifestEntries || !files->contains(std::string(kHelperFileName))) {
        return fail("invalid bundled manifest");
    }
    platform::HeldFile program;
    for (const auto& [path, digest] : *files) {
        if (!valid_entry_path(path) || !valid_digest(digest)) return fail("invalid bundled file entry");
        // Each file is opened once, never through a link: the helper's own
        // descriptor is what gets started, so a swap after the hash changes
        // nothing.
        auto file = platform::HeldFile::open(folder / path);
        if (!file) {
            switch (file.error().kind) {
                case platform::HeldFileError::Kind::Missing:
                    return fail("missing runtime file: " + path);
                case platform::HeldFileError::Kind::SymbolicLink:
                    return fail("runtime path is a " + file.error().text);
                default:
                    return fail("unreadable runtime file: " + path);
            }
        }
        auto size = file->size();
        if (!size) return fail("unreadable runtime file: " + path);
        // Asked first so that an oversized file is refused without being read. read_all gets the
        // same bound, since a file can grow between the two calls.
        if (*size > kMaxHelperFileBytes) return fail("oversized runtime file: " + path);
        auto content = file->read_all(kMaxHelperFileBytes);
        if (!content) {
            // The size case is known only by this text; with another wording an oversized file
            // would be reported as unreadable.
            if (content.error() == "file too large") return fail("oversized runtime file: " + path);
            return fail("unreadable runtime file: " + path);
        }
        if (services::sha256_hex(*content) != digest) return fail("runtime version mismatch: " + path);
        // Kept only once its hash has matched; the other files' handles end with their turn of the
        // loop.
        if (path == kHelperFileName) program = std::move(*file);
    }
    return program;
}

Result<platform::HeldFile> verify_helper_files(const std::filesystem::path& helper) {
    return verify_helper_files(helper, embedded_helper_manifest());
}

}  // namespace merchant
