/*
 * Checks which tray menu texts a language value selects, and how a saved window position is read
 * from two coordinate texts. The first two tests walk tables of cases with non-fatal checks, so a
 * failing row is reported and the remaining rows still run. The last test covers how two
 * coordinate texts combine into one position.
 */
#include "shell/tray_menu.h"

#include <gtest/gtest.h>

#include "shell/main_window_placement.h"

namespace shell {
namespace {

TEST(TrayLabels, ChosenByTheExactLanguageValue) {
    struct Case {
        // Optional, so that a missing language and an empty one are separate rows.
        std::optional<std::string_view> language;
        std::string_view restore;
        std::string_view quit;
    };
    const Case cases[] = {
        {"ru", "Показать DPS-метр", "Выход"},
        {"de", "DPS-Meter anzeigen", "Beenden"},
        {"fr", "Afficher le DPS-mètre", "Quitter"},
        {"es", "Mostrar medidor DPS", "Salir"},
        {"pt", "Mostrar medidor DPS", "Sair"},
        {"pt-BR", "Mostrar medidor DPS", "Sair"},
        {"ja", "DPSメーターを表示", "終了"},
        {"ko", "DPS 미터 표시", "종료"},
        {"zh-CN", "显示DPS统计", "退出"},
        {"zh-TW", "顯示DPS統計", "結束"},
        // Everything else is English: no value, other codes, other letter
        // case, surrounding blanks.
        {std::nullopt, "Show DPS meter", "Quit"},
        {"en", "Show DPS meter", "Quit"},
        {"", "Show DPS meter", "Quit"},
        {"zh-Hans", "Show DPS meter", "Quit"},
        {"zh-Hant", "Show DPS meter", "Quit"},
        {"RU", "Show DPS meter", "Quit"},
        {"pt-br", "Show DPS meter", "Quit"},
        {" de", "Show DPS meter", "Quit"},
    };
    for (const auto& c : cases) {
        TrayLabels labels = tray_labels(c.language);
        EXPECT_EQ(labels.restore, c.restore) << c.language.value_or("<none>");
        EXPECT_EQ(labels.quit, c.quit) << c.language.value_or("<none>");
    }
}

TEST(WindowPosition, CoordinatesAreStrictSigned32BitAtLeastMinus9999) {
    struct Case {
        std::string_view text;
        // Empty means the text must be refused, which differs from a valid 0.
        std::optional<int32_t> value;
    };
    // The lower limit is inclusive: -9999 passes, while -10000 is refused although it fits 32
    // bits. 2147483648, one past the largest value, must be refused, not wrapped or clamped. One
    // leading sign is allowed, and leading zeros stay decimal, so "007" gives 7.
    const Case cases[] = {
        {"0", 0},
        {"120", 120},
        {"+120", 120},
        {"-9999", -9999},
        {"-10000", std::nullopt},
        {"2147483647", 2147483647},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"007", 7},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-5", std::nullopt},
        {"++5", std::nullopt},
        {" 120", std::nullopt},
        {"120 ", std::nullopt},
        {"120px", std::nullopt},
        {"12.0", std::nullopt},
        {"0x10", std::nullopt},
        {"１２", std::nullopt},
    };
    // The quotes make leading and trailing blanks visible in a failure message.
    for (const auto& c : cases) EXPECT_EQ(parse_window_coordinate(c.text), c.value) << '"' << c.text << '"';
}

TEST(WindowPosition, UsedOnlyWhenBothCoordinatesAreValid) {
    using Position = std::optional<std::pair<int32_t, int32_t>>;
    // The two numbers differ, so swapped coordinates would fail here too.
    EXPECT_EQ(saved_window_position("-9999", "0"), Position(std::pair(-9999, 0)));
    EXPECT_EQ(saved_window_position("+120", "-5"), Position(std::pair(120, -5)));
    EXPECT_EQ(saved_window_position("-10000", "0"), std::nullopt);
    // A valid "10" is not kept on its own: one bad coordinate discards the pair.
    EXPECT_EQ(saved_window_position("10", "120px"), std::nullopt);
    EXPECT_EQ(saved_window_position("10", std::nullopt), std::nullopt);
    EXPECT_EQ(saved_window_position(std::nullopt, "10"), std::nullopt);
    EXPECT_EQ(saved_window_position(std::nullopt, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace shell
