/*
 * Feeds one table of switch texts to each listed function that turns text into on or off, and
 * expects the same answer from all of them. A SwitchReader hides where the text has to go:
 * straight into a call, into an environment variable, or into config.json under the test's root.
 * The test first points the settings store at that root, then runs every reader on every text. The
 * readers that go through the file depend on a fixed order: write it, forget the cached encryption
 * settings, then read.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/env.h"
#include "base/text/bool_text.h"
#include "launcher/db_guard.h"
#include "shell/config_values.h"
#include "storage/formats/identifier_crypto.h"
#include "storage/index/identifier_keys.h"
#include "storage/settings/settings_constants.h"
#include "storage/settings/settings_rules.h"
#include "storage/settings/settings_store.h"
#include "support/temp_data_root.h"
#include "support/test_data.h"

namespace qv::test {
namespace {

using nlohmann::json;

/// A valid identifier key: the encryption readers must judge the switch alone.
constexpr const char* kKey = "MTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTI=";

struct SwitchReader
{
    const char* name;
    // Puts the text where this reader looks for it and returns the reader's verdict.
    std::function<bool(const std::string& text)> read;
};

/// Every way the tree turns switch text (settings, environment, raw values) into on or off.
std::vector<SwitchReader> readers(const TempDataRoot& root)
{
    // Holds root by reference, so the returned readers must not outlive it; the lambda itself is
    // copied into each reader that needs it.
    const auto with_settings = [&root](const std::string& text) {
        write_text_file(root / "config.json",
                        json{{"ENABLE_DB_ENCRYPTION", text}, {"ENCRYPTION_KEY_ENC", kKey}}.dump());
        // Without this a cached answer for the previous text could be returned for the new one.
        storage::testing::forget_encryption_settings();
    };
    return {
        {"text::parse_bool",
         [](const std::string& t) {
             return text::parse_bool_or(t, false);
         }},
        {"env_bool",
         [](const std::string& t) {
             ScopedEnv env("QV_ONE_WAY_SWITCH", t.c_str());
             return env_bool("QV_ONE_WAY_SWITCH", false);
         }},
        {"settings switch_value",
         [](const std::string& t) {
             return storage::settings::switch_value(json(t), false);
         }},
        {"settings constants flag",
         [](const std::string& t) {
             return storage::settings::SettingsConstants(json{{"FLAG", t}}).flag("FLAG");
         }},
        {"start-up check switch",
         [](const std::string& t) {
             ScopedEnv full("QUIVERLY_STARTUP_FULL_DB_CHECK", nullptr);
             ScopedEnv quick("QUIVERLY_STARTUP_QUICK_DB_CHECK", t.c_str());
             // The check has more than two outcomes, so quick_check counts as on and anything else
             // as off.
             return launcher::startup_db_check() == launcher::DbCheck::quick_check;
         }},
        {"settings document get_config",
         [with_settings](const std::string& t) {
             with_settings(t);
             // The file holds a string, and get<bool>() throws on one, so this passes only if
             // get_config() has already converted the value.
             return storage::settings::get_config().at("ENABLE_DB_ENCRYPTION").get<bool>();
         }},
        {"identifier encryption",
         [with_settings](const std::string& t) {
             with_settings(t);
             // On requires a usable Fernet as well as the flag; when the flag is off, get_fernet()
             // is not called.
             return storage::encryption_settings().enabled && storage::get_fernet() != nullptr;
         }},
        {"identifier encryption, uncached",
         [with_settings](const std::string& t) {
             with_settings(t);
             return storage::encryption_settings_now().enabled;
         }},
        {"shell config_flag",
         [](const std::string& t) {
             return shell::config_flag(json{{"FLAG", t}}, "FLAG");
         }},
        {"index identifier keys",
         [with_settings](const std::string& t) {
             with_settings(t);
             return storage::index::IdentifierKeys::current().on();
         }},
    };
}

TEST(OneWay, EverySwitchReaderAgrees)
{
    TempDataRoot root;
    storage::settings::testing::reset_settings_store(
        storage::settings::settings_paths_from_environment(root.path()));

    struct Case
    {
        std::string text;
        bool on;
    };

    // Covers case, surrounding spaces and an accented letter in UTF-8: " TRUE " must be read as
    // "true" is.
    const Case cases[] = {
        {"1", true},
        {"true", true},
        {"yes", true},
        {"on", true},
        {"si", true},
        {"s\xc3\xac", true},
        {" TRUE ", true},
        {"Yes", true},
        {"false", false},
        {"0", false},
        {"", false},
        {"no", false},
        {"off", false},
        {" FALSE ", false},
        {"Off", false},
        {"maybe", false}, // unknown text: every reader's default (off here)
    };
    // EXPECT_EQ lets the run go on, so one pass over the 10 readers and 16 texts reports every
    // mismatch.
    for (const auto& reader : readers(root)) {
        for (const auto& c : cases) {
            EXPECT_EQ(reader.read(c.text), c.on) << reader.name << " of \"" << c.text << "\"";
        }
    }
    // Drops the settings cached from this test's folder, so that later tests in the process do not
    // inherit them.
    storage::testing::forget_encryption_settings();
}

} // namespace
} // namespace qv::test
