/*
 * Checks a loader that binds function pointers by name from a shared library, with the C library
 * standing in for a real one. The bind calls answer nothing that is looked at here; the outcome of
 * all of them comes from finish, which must be asked before a pointer is called.
 */
#include "common/library_loader.h"

#include <gtest/gtest.h>

#include <cstring>

namespace common {
namespace {

using StrlenFn = size_t (*)(const char*);

TEST(LibraryLoader, BindsEveryFunctionOrSaysWhatFailed) {
    {
        LibraryLoader libc("libc.so.6");
        StrlenFn length = nullptr;
        libc.bind(length, "strlen");
        ASSERT_TRUE(libc.finish());
        ASSERT_NE(length, nullptr);
        EXPECT_EQ(length("four"), 4u);
    }
    {
        LibraryLoader libc("libc.so.6");
        StrlenFn length = nullptr, absent = nullptr;
        libc.bind(length, "strlen");
        libc.bind(absent, "no_such_function_here");
        auto loaded = libc.finish();
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), "libc.so.6 lacks a function it needs");
        // One missing name fails the whole load, although strlen was asked for first.
        EXPECT_EQ(absent, nullptr);
    }
    {
        LibraryLoader missing("libno-such-library.so.9");
        StrlenFn length = nullptr;
        missing.bind(length, "strlen");
        auto loaded = missing.finish();
        ASSERT_FALSE(loaded);
        EXPECT_TRUE(loaded.error().starts_with("cannot load libno-such-library.so.9 ("));
        EXPECT_NE(loaded.error().find("libno-such-library.so.9"), std::string::npos);
        EXPECT_EQ(length, nullptr);
    }
}

}  // namespace
}  // namespace common
