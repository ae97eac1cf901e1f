// Build-time generator: writes a C++ source that holds the listed files as
// byte arrays with a table sorted by path. A list line is a path under the
// source root, or "<embedded path><TAB><file>" for a file staged elsewhere
// (the pages' package files).
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// Returns 2 for a wrong call, 1 for a duplicate path or a failed read or write, and 0 when the
// output is written or already up to date.
int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: embed_files <source root> <list file> <output.cpp>\n";
        return 2;
    }
    std::string root = argv[1];
    std::ifstream list(argv[2]);
    std::vector<std::pair<std::string, std::string>> entries;  // embedded path, file
    for (std::string line; std::getline(list, line);) {
        if (line.empty()) continue;
        const auto tab = line.find('\t');
        if (tab == std::string::npos) {
            entries.emplace_back(line, root + "/" + line);
        } else {
            // The part after the tab is used as it stands, without the source root in front.
            entries.emplace_back(line.substr(0, tab), line.substr(tab + 1));
        }
    }
    // Sorting puts equal embedded paths side by side, so comparing neighbours finds each
    // duplicate.
    std::sort(entries.begin(), entries.end());
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (entries[i].first == entries[i - 1].first) {
            std::cerr << "embed_files: " << entries[i].first << " is listed twice\n";
            return 1;
        }
    }
    std::vector<std::string> paths;
    for (const auto& entry : entries) paths.push_back(entry.first);
    std::ostringstream out;
    out << "// Generated at build time.\n#include <cstddef>\nnamespace common {\n"
           "struct EmbeddedEntry { const char* path; const unsigned char* data; std::size_t size; };\n";
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // Binary mode keeps line endings as they are, so the array matches the file byte for byte.
        std::ifstream in(entries[i].second, std::ios::binary);
        if (!in) {
            std::cerr << "embed_files: cannot read " << entries[i].second << "\n";
            return 1;
        }
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        sizes.push_back(bytes.size());
        out << "static const unsigned char f" << i << "[] = {";
        for (std::size_t j = 0; j < bytes.size(); ++j) {
            if (j % 24 == 0) out << "\n";
            // The inner cast keeps bytes above 127 from turning negative; the outer one prints a
            // number instead of a character. Byte 0xFF becomes "255,".
            out << static_cast<unsigned>(static_cast<unsigned char>(bytes[j])) << ",";
        }
        // The closing 0 gives an empty file a valid array too. It is not counted: a 3-byte file
        // has four elements and size 3.
        out << "0};\n";
    }
    // Constants at namespace scope are local to their source file unless declared extern first, so
    // these lines let other sources link to them.
    out << "extern const EmbeddedEntry kEmbeddedFiles[];\nextern const std::size_t kEmbeddedFileCount;\n";
    out << "const EmbeddedEntry kEmbeddedFiles[] = {\n";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        std::string escaped;
        for (char c : paths[i]) {
            // Quotes and backslashes would otherwise end or alter the generated string literal.
            if (c == '"' || c == '\\') escaped += '\\';
            escaped += c;
        }
        out << "  {\"" << escaped << "\", f" << i << ", " << sizes[i] << "},\n";
    }
    // An array without a given size cannot have an empty initialiser, so an empty list gets one
    // dummy row while the count stays 0.
    if (paths.empty()) out << "  {\"\", nullptr, 0},\n";
    out << "};\nconst std::size_t kEmbeddedFileCount = " << paths.size() << ";\n}\n";

    // Rewrite only on change, so dependants are not rebuilt for nothing.
    std::string text = out.str();
    // If there is no output yet, this reads as empty text, which differs from the generated one
    // and leads to a write.
    std::ifstream old(argv[3], std::ios::binary);
    std::string previous((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    if (previous == text) return 0;
    std::ofstream file(argv[3], std::ios::binary | std::ios::trunc);
    file << text;
    return file ? 0 : 1;
}
