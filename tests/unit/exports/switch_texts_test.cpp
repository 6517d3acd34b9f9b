// The share's and the mounts' switches written by hand as texts read as the settings store reads them,
// whichever way they are reached: the document on disk through the store, or a document given directly.

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exports/webdav/dav_access.h"
#include "exports/webdav/webdav_config.h"
#include "storage/data_root.h"
#include "storage/settings/settings_store.h"
#include "support/temp_data_root.h"

namespace qv::exports::test {
namespace {

namespace settings = storage::settings;
using nlohmann::json;

struct SwitchText
{
    json value;
    bool expected;
};

const SwitchText kTexts[] = {
    {"false", false},
    {" False ", false},
    {"0", false},
    {"off", false},
    {"no", false},
    {"true", true},
    {" TRUE", true},
    {"1", true},
    {"on", true},
    {"yes", true},
    {false, false},
    {true, true},
    {0, false},
    {1, true},
};

TEST(SwitchTexts, TheShareReadsATextSwitchAsTheStoreDoes)
{
    for (const auto& c : kTexts) {
        SCOPED_TRACE(c.value.dump());
        const json config{
            {"WEBDAV_ENABLED", c.value}, {"WEBDAV_ALLOW_LAN", c.value}, {"WEBDAV_REQUIRE_AUTH", c.value}};
        const auto webdav = webdav::webdav_config_from(config);
        EXPECT_EQ(webdav.enabled, c.expected);
        EXPECT_EQ(webdav.allow_lan, c.expected);
        EXPECT_EQ(webdav.require_auth, c.expected);
    }
}

TEST(SwitchTexts, AHandWrittenTextInConfigJsonKeepsAnotherMachineOut)
{
    for (const auto& c : kTexts) {
        SCOPED_TRACE(c.value.dump());
        qv::test::TempDataRoot root;
        // A password is set, so only the switch decides whether another machine may log in.
        const json document{{"WEBDAV_ALLOW_LAN", c.value},
                            {"WEBDAV_REQUIRE_AUTH", true},
                            {"WEBDAV_AUTH_PASSWORD_SALT", "c2FsdHNhbHRzYWx0c2FsdA"},
                            {"WEBDAV_AUTH_PASSWORD_HASH", "aGFzaA"}};
        std::ofstream(root / "config.json") << document.dump(2) << "\n";
        settings::testing::reset_settings_store(settings::settings_paths_from_environment(root.path()));
        const auto config = settings::get_config();
        const auto webdav = webdav::webdav_config_from(config);
        EXPECT_EQ(webdav.allow_lan, c.expected);
        EXPECT_EQ(webdav::access_rule(false, webdav),
                  c.expected ? webdav::AccessRule::authenticate : webdav::AccessRule::lan_off);
    }
    // Later tests of this binary read the settings of the environment's data root again.
    settings::testing::reset_settings_store(settings::settings_paths_from_environment(storage::data_root()));
}

} // namespace
} // namespace qv::exports::test
