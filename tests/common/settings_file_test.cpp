#include "voxmere/settings_file.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

using voxmere::MAX_SETTINGS_FILE_BYTES;
using voxmere::read_settings_file;
using voxmere::testing::TempDir;
using voxmere::testing::write_file;

// Guards the rules that every settings file shares: the byte-order mark goes only at the start,
// and the size bound counts it, across the reader's chunks.
TEST(SettingsFile, DropsTheLeadingMarkAndCountsItInTheBound) {
    TempDir dir("vx-settings-file");
    const auto file = dir.path() / "settings.json";
    EXPECT_FALSE(read_settings_file(file).has_value());
    EXPECT_FALSE(read_settings_file(dir.path()).has_value());

    write_file(file, "\xEF\xBB\xBF{\"a\": \"\xEF\xBB\xBF\"}");
    EXPECT_EQ(read_settings_file(file), "{\"a\": \"\xEF\xBB\xBF\"}");
    write_file(file, "");
    EXPECT_EQ(read_settings_file(file), "");

    std::string big = "\xEF\xBB\xBF" + std::string(MAX_SETTINGS_FILE_BYTES - 4, ' ') + "1";
    write_file(file, big);
    EXPECT_EQ(read_settings_file(file), big.substr(3));
    write_file(file, big + " ");
    EXPECT_FALSE(read_settings_file(file).has_value());
}
