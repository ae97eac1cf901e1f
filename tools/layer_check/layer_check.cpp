#include "layer_check/layer_check.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace layer_check {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kCall = "meter_library";
const std::set<std::string, std::less<>> kKeywords = {"DEPS", "PACKAGES", "LIBS", "SANITIZED"};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The text with every # comment (outside quotes) blanked, so that line
// numbers stay where they were.
std::string without_comments(std::string_view text) {
    std::string out(text);
    bool quoted = false;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '"') quoted = !quoted;
        if (out[i] == '\n') quoted = false;
        if (out[i] == '#' && !quoted) {
            while (i < out.size() && out[i] != '\n') out[i++] = ' ';
        }
    }
    return out;
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool is_source(const fs::path& path) {
    static const std::set<std::string> extensions = {".h", ".hpp", ".hh", ".c", ".cc", ".cpp", ".cxx", ".inc", ".ipp"};
    return extensions.count(path.extension().string()) > 0;
}

// Every source file under `dir`, sorted, as paths relative to `root`.
// `skip_dir` answers for a subfolder (relative to `dir`) that is a layer of
// its own, whose files are not this folder's.
std::vector<fs::path> sources_under(const fs::path& root, const fs::path& dir,
                                    const std::function<bool(const fs::path&)>& skip_dir = {}) {
    std::vector<fs::path> files;
    std::error_code error;
    if (!fs::is_directory(dir, error)) return files;
    for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        if (it->is_directory(error)) {
            if (skip_dir && skip_dir(it->path().lexically_relative(dir))) it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file(error) && is_source(it->path())) files.push_back(it->path().lexically_relative(root));
    }
    std::sort(files.begin(), files.end());
    return files;
}

struct Folder {
    std::vector<std::string> deps;
    std::string cmake_file;  // relative to the root
    int line = 0;
};

using Folders = std::map<std::string, Folder, std::less<>>;

// The folder an include belongs to: the longest folder name that is a path
// prefix of it ("a/b/x.h" is a/b's when that is a layer).
std::optional<std::string> folder_of_include(const Folders& folders, std::string_view include) {
    std::optional<std::string> best;
    for (size_t slash = include.find('/'); slash != std::string_view::npos; slash = include.find('/', slash + 1)) {
        const std::string_view prefix = include.substr(0, slash);
        if (folders.contains(prefix)) best = std::string(prefix);
    }
    return best;
}

// Skips the subfolders of `name`'s folder that are layers of their own.
std::function<bool(const fs::path&)> nested_layers(const Folders& folders, const std::string& name) {
    return [&folders, name](const fs::path& sub) { return folders.contains(name + "/" + sub.generic_string()); };
}

// `folder` and every folder it reaches through DEPS.
std::set<std::string, std::less<>> closure(const Folders& folders, const std::string& folder) {
    std::set<std::string, std::less<>> seen;
    std::vector<std::string> todo = {folder};
    while (!todo.empty()) {
        std::string next = std::move(todo.back());
        todo.pop_back();
        if (!seen.insert(next).second) continue;
        if (auto found = folders.find(next); found != folders.end()) {
            for (const auto& dep : found->second.deps) todo.push_back(dep);
        }
    }
    return seen;
}

// Checks the quoted includes of every file under `dir` against `allowed`.
void check_includes(const fs::path& root, const fs::path& dir, const std::string& label_folder, const std::string& label,
                    const std::function<bool(const std::string&)>& allowed, const std::string& tail,
                    const Folders& folders, std::vector<std::string>& problems) {
    for (const fs::path& file : sources_under(root, dir, nested_layers(folders, label_folder))) {
        auto text = read_file(root / file);
        if (!text) {
            problems.push_back(file.generic_string() + ": cannot be read");
            continue;
        }
        std::istringstream lines(*text);
        std::string line;
        for (int number = 1; std::getline(lines, line); ++number) {
            auto include = parse_include_line(line);
            if (!include) continue;
            auto folder = folder_of_include(folders, include->include);
            if (!folder || allowed(*folder)) continue;
            problems.push_back(file.generic_string() + ":" + std::to_string(number) + ": " + label + " includes \"" +
                               include->include + "\" but " + *folder + tail);
        }
    }
}

using Graph = std::map<std::string, std::vector<std::string>, std::less<>>;

// Each cycle of `graph` once, as its nodes from the alphabetically first;
// every node on a cycle is on at least one of those reported.
std::set<std::vector<std::string>> find_cycles(const Graph& graph) {
    std::set<std::vector<std::string>> cycles;
    std::map<std::string, int, std::less<>> state;  // 1 on the path, 2 done
    std::vector<std::string> path;
    std::function<void(const std::string&)> visit = [&](const std::string& node) {
        state[node] = 1;
        path.push_back(node);
        for (const auto& next : graph.at(node)) {
            if (!graph.contains(next)) continue;
            if (state[next] == 1) {
                std::vector<std::string> cycle(std::find(path.begin(), path.end(), next), path.end());
                std::rotate(cycle.begin(), std::min_element(cycle.begin(), cycle.end()), cycle.end());
                cycles.insert(cycle);
            } else if (state[next] == 0) {
                visit(next);
            }
        }
        path.pop_back();
        state[node] = 2;
    };
    for (const auto& [name, edges] : graph) {
        if (state[name] == 0) visit(name);
    }
    return cycles;
}

std::string cycle_text(const std::vector<std::string>& cycle) {
    std::string text;
    for (const auto& node : cycle) text += node + " -> ";
    return text + cycle.front();
}

std::string top_folder(const std::string& folder) { return folder.substr(0, folder.find('/')); }

// A folder under src/ holds one level: with its nested layers taken as one,
// the DEPS still form no cycle. A cycle through such a merged folder means a
// folder between two of its layers (replay/ below history/ and a replay
// layer above it).
std::vector<std::string> folders_spanning_levels(const Folders& folders) {
    Graph merged;
    std::map<std::string, int, std::less<>> layers;
    for (const auto& [name, folder] : folders) {
        const std::string top = top_folder(name);
        ++layers[top];
        auto& edges = merged[top];
        for (const auto& dep : folder.deps) {
            if (folders.contains(dep) && top_folder(dep) != top) edges.push_back(top_folder(dep));
        }
    }
    // Once per folder, through its shortest cycle.
    std::map<std::string, std::vector<std::string>, std::less<>> shortest;
    for (const auto& cycle : find_cycles(merged)) {
        for (const auto& top : cycle) {
            if (layers[top] < 2) continue;
            auto& kept = shortest[top];
            if (kept.empty() || cycle.size() < kept.size()) kept = cycle;
        }
    }
    std::vector<std::string> lines;
    for (const auto& [top, cycle] : shortest) lines.push_back("src/" + top + " spans two levels: " + cycle_text(cycle));
    return lines;
}

// No file includes itself around a circle of includes (a.h -> b.h -> a.h):
// "#pragma once" hides such a circle from the compiler, which then sees one
// of the two headers before the other's declarations. A file that cannot be
// read is reported by the include check.
std::vector<std::string> include_circles(const fs::path& root) {
    const fs::path src = root / "src";
    Graph files;
    for (const fs::path& file : sources_under(src, src)) {
        const std::string name = file.generic_string();
        auto& edges = files[name];
        auto text = read_file(src / file);
        if (!text) continue;
        std::istringstream lines(*text);
        std::string line;
        while (std::getline(lines, line)) {
            auto include = parse_include_line(line);
            if (include) edges.push_back(include->include);
        }
    }
    std::vector<std::string> lines;
    for (const auto& cycle : find_cycles(files)) lines.push_back("include circle: " + cycle_text(cycle));
    return lines;
}

}  // namespace

std::optional<LibraryCall> parse_library_call(std::string_view cmake_text) {
    const std::string text = without_comments(cmake_text);
    size_t at = 0;
    for (;; ++at) {
        at = text.find(kCall, at);
        if (at == std::string::npos) return std::nullopt;
        const bool starts_word = at == 0 || !is_word_char(text[at - 1]);
        size_t open = at + kCall.size();
        while (open < text.size() && is_blank(text[open])) ++open;
        if (starts_word && open < text.size() && text[open] == '(') {
            at = open + 1;
            break;
        }
    }
    LibraryCall call;
    call.line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    bool in_deps = false;
    bool named = false;
    while (at < text.size()) {
        while (at < text.size() && is_blank(text[at])) ++at;
        if (at >= text.size() || text[at] == ')') break;
        size_t end = at;
        while (end < text.size() && !is_blank(text[end]) && text[end] != ')') ++end;
        std::string word = text.substr(at, end - at);
        at = end;
        if (word.size() >= 2 && word.front() == '"' && word.back() == '"') word = word.substr(1, word.size() - 2);
        if (!named) {
            call.folder = word;
            named = true;
        } else if (kKeywords.contains(word)) {
            in_deps = word == "DEPS";
        } else if (in_deps) {
            call.deps.push_back(word);
        }
    }
    if (!named) return std::nullopt;
    return call;
}

std::optional<QuotedInclude> parse_include_line(std::string_view line) {
    size_t at = 0;
    auto skip_blanks = [&] {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    };
    skip_blanks();
    if (at >= line.size() || line[at] != '#') return std::nullopt;
    ++at;
    skip_blanks();
    constexpr std::string_view kInclude = "include";
    if (line.substr(at, kInclude.size()) != kInclude) return std::nullopt;
    at += kInclude.size();
    skip_blanks();
    if (at >= line.size() || line[at] != '"') return std::nullopt;
    const size_t close = line.find('"', at + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view include = line.substr(at + 1, close - at - 1);
    const size_t slash = include.find('/');
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    return QuotedInclude{std::string(include), std::string(include.substr(0, slash))};
}

std::vector<std::string> check_tree(const fs::path& root) {
    std::vector<std::string> problems;
    const fs::path src = root / "src";
    std::error_code error;
    if (!fs::is_directory(src, error)) return {src.generic_string() + ": not a folder"};

    Folders folders;
    // Every folder under src/ with a CMakeLists.txt is a layer named by its
    // path ("a/b" for a nested one); a top folder without one holding
    // sources is an error.
    std::vector<fs::path> dirs;
    for (fs::recursive_directory_iterator it(src, error), end; !error && it != end; it.increment(error)) {
        if (it->is_directory(error)) dirs.push_back(it->path());
    }
    std::sort(dirs.begin(), dirs.end());
    for (const auto& dir : dirs) {
        const std::string name = dir.lexically_relative(src).generic_string();
        const bool top = name.find('/') == std::string::npos;
        const fs::path cmake = dir / "CMakeLists.txt";
        const std::string cmake_name = cmake.lexically_relative(root).generic_string();
        auto text = read_file(cmake);
        if (!text) {
            // A folder without a library of its own is not a layer.
            if (top && !sources_under(root, dir).empty()) problems.push_back(cmake_name + ": missing");
            continue;
        }
        auto call = parse_library_call(*text);
        if (!call) {
            if (top) problems.push_back(cmake_name + ": no meter_library(" + name + " ...) call");
            continue;
        }
        if (call->folder != name) {
            problems.push_back(cmake_name + ":" + std::to_string(call->line) + ": meter_library names " +
                               call->folder + ", not its folder " + name);
        }
        folders[name] = Folder{call->deps, cmake_name, call->line};
    }
    for (const auto& [name, folder] : folders) {
        for (const auto& dep : folder.deps) {
            if (!folders.contains(dep)) {
                problems.push_back(folder.cmake_file + ":" + std::to_string(folder.line) + ": " + name +
                                   " lists " + dep + " in its DEPS, which is no folder under src/");
            }
        }
    }

    for (const auto& [name, folder] : folders) {
        const auto& deps = folder.deps;
        auto allowed = [&, &name = name](const std::string& other) {
            return other == name || std::find(deps.begin(), deps.end(), other) != deps.end();
        };
        check_includes(root, src / name, name, name, allowed, " is not in its DEPS", folders, problems);
    }
    // A test links its folder's library, which brings that library's own
    // dependencies along.
    for (const auto& [name, folder] : folders) {
        const auto reachable = closure(folders, name);
        auto allowed = [&](const std::string& other) { return reachable.contains(other); };
        check_includes(root, root / "tests" / name, name, "tests/" + name, allowed,
                       " is not among the dependencies of " + name, folders, problems);
    }
    Graph graph;
    for (const auto& [name, folder] : folders) graph[name] = folder.deps;
    for (const auto& cycle : find_cycles(graph)) problems.push_back("dependency cycle: " + cycle_text(cycle));
    for (auto& line : folders_spanning_levels(folders)) problems.push_back(std::move(line));
    for (auto& line : include_circles(root)) problems.push_back(std::move(line));
    return problems;
}

}  // namespace layer_check
