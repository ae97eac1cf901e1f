#pragma once
// Forced into every source of the fuzz build (scripts/fuzz). clang 14 lacks
// the builtin that libstdc++ 12 needs for std::source_location, so the
// library headers that use it would not compile there; this stand-in keeps
// file and line through the builtins clang 14 does have. Other compilers
// and later clangs see nothing from it. `current` is constexpr, not
// consteval: clang 14 refuses a consteval call as a default argument.
#if defined(__cplusplus) && __cplusplus >= 202002L
#include <source_location>
#endif

#if defined(__clang__) && defined(__cplusplus) && __cplusplus >= 202002L && !defined(__cpp_lib_source_location)
#include <cstdint>

namespace std {
struct source_location {
    static constexpr source_location current(const char* file = __builtin_FILE(),
                                             const char* function = __builtin_FUNCTION(),
                                             uint_least32_t line = __builtin_LINE()) noexcept {
        source_location where;
        where.file_ = file;
        where.function_ = function;
        where.line_ = line;
        return where;
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr const char* function_name() const noexcept { return function_; }
    constexpr uint_least32_t line() const noexcept { return line_; }
    constexpr uint_least32_t column() const noexcept { return 0; }

private:
    const char* file_ = "";
    const char* function_ = "";
    uint_least32_t line_ = 0;
};
}  // namespace std
#endif
