// Main of a folder's test program: the tests of every module of the folder
// are linked into one program, which builds much faster than one program per
// module. "--module=<name>_test" runs only the tests written in
// <name>_test.cpp (each ctest entry runs one module this way, in a process of
// its own as before); --gtest_filter still narrows further.
#include <cstdio>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

// One pattern of a test filter: '*' any text, '?' one character.
bool matches_pattern(std::string_view pattern, std::string_view name) {
    size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool matches_any(std::string_view patterns, std::string_view name) {
    while (true) {
        const size_t colon = patterns.find(':');
        if (matches_pattern(patterns.substr(0, colon), name)) return true;
        if (colon == std::string_view::npos) return false;
        patterns.remove_prefix(colon + 1);
    }
}

// GoogleTest's filter form: "positive patterns[-negative patterns]".
bool matches_filter(std::string_view filter, std::string_view name) {
    const size_t dash = filter.find('-');
    std::string_view positive = filter.substr(0, dash);
    if (positive.empty()) positive = "*";
    if (!matches_any(positive, name)) return false;
    return dash == std::string_view::npos || !matches_any(filter.substr(dash + 1), name);
}

std::string_view file_stem(std::string_view path) {
    const size_t slash = path.find_last_of('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
    return path.substr(0, path.find('.'));
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleMock(&argc, argv);
    std::string module;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--module=")) {
            module = arg.substr(9);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    if (!module.empty()) {
        const std::string filter = testing::GTEST_FLAG(filter);
        std::string selected;
        bool known = false;
        const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
        for (int i = 0; i < unit.total_test_suite_count(); ++i) {
            const testing::TestSuite& suite = *unit.GetTestSuite(i);
            for (int j = 0; j < suite.total_test_count(); ++j) {
                const testing::TestInfo& test = *suite.GetTestInfo(j);
                if (file_stem(test.file()) != module) continue;
                known = true;
                const std::string name = std::string(suite.name()) + "." + test.name();
                if (matches_filter(filter, name)) selected += name + ":";
            }
        }
        if (!known) {
            fprintf(stderr, "no tests of module \"%s\" in this program\n", module.c_str());
            return 1;
        }
        // An empty positive part would mean every test.
        testing::GTEST_FLAG(filter) = selected.empty() ? "-*" : selected;
    }
    return RUN_ALL_TESTS();
}
