/*
 * Checks what happens at start when an index holds encrypted rows but the settings have lost their
 * key. Setup writes the encrypted index and a cut-off settings file that still contains the key,
 * then loads the settings once. Each test scripts the user's answer, calls settle_keyless_index
 * and checks its result, the boxes shown and the key now in the settings.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto/fernet.h"
#include "shell/lock/keyless_index_prompt.h"
#include "storage/settings/settings_store.h"
#include "support/fake_prompter.h"
#include "support/temp_data_root.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;

/// An encrypted index whose config.json broke after its key: the store set it aside and reads defaults.
class KeylessIndexPrompt : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_key = crypto::Fernet::generate_key().value();
        SQLite::Database db(index().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE files (channel_id TEXT, message_id TEXT)");
        const auto cipher = crypto::Fernet::from_key(m_key).value();
        // Fernet tokens are base64url text without quotes, so they can be placed inside the SQL
        // literals as they are.
        db.exec("INSERT INTO files VALUES ('" + cipher.encrypt("-1001234").value() + "', '" +
                cipher.encrypt("5").value() + "')");
        // The text ends inside the next member name, so it is not valid JSON although the key
        // before it is complete. The temporary stream closes at the end of the statement, so the
        // file is fully written before the settings are read.
        std::ofstream(m_root / "config.json") << "{\"ENCRYPTION_KEY_ENC\": \"" + m_key + "\", \"UI";
        (void)m_store.get_config();
    }

    [[nodiscard]] fs::path index() const { return m_root / "database.db"; }

    [[nodiscard]] static storage::settings::SettingsPaths paths(const fs::path& root)
    {
        storage::settings::SettingsPaths p;
        p.project_root = root;
        p.config_file = root / "config.json";
        p.legacy_file = root / "backend" / "config.conf";
        return p;
    }

    qv::test::TempDataRoot m_root;
    // Uses m_root, so it must be declared after it.
    storage::settings::SettingsStore m_store{paths(m_root.path())};
    qv::test::FakePrompter m_prompter;
    std::string m_key;
};

TEST_F(KeylessIndexPrompt, TheKeyOfTheSetAsideDocumentIsOfferedAndTakenBack)
{
    // The scripted answer to the first yes/no question.
    m_prompter.yes_no = {true};
    ASSERT_TRUE(settle_keyless_index(m_prompter, m_store, index()));
    ASSERT_EQ(m_prompter.boxes.size(), 1u);
    EXPECT_NE(m_prompter.boxes[0].find("config.json.broken-"), std::string::npos) << m_prompter.boxes[0];
    EXPECT_NE(m_prompter.boxes[0].find("Riprendere la chiave"), std::string::npos);
    EXPECT_EQ(m_store.get_config()["ENCRYPTION_KEY_ENC"], m_key);
    // Settled: the next start asks nothing.
    EXPECT_TRUE(settle_keyless_index(m_prompter, m_store, index()));
    // Still one box: the second call succeeded without asking, although just one answer had been
    // scripted.
    EXPECT_EQ(m_prompter.boxes.size(), 1u);
}

TEST_F(KeylessIndexPrompt, DecliningStopsTheStartAndMakesNoKey)
{
    m_prompter.yes_no = {false};
    EXPECT_FALSE(settle_keyless_index(m_prompter, m_store, index()));
    ASSERT_EQ(m_prompter.boxes.size(), 2u) << "the offer, then the refusal";
    // After a refusal the second box explains why the start stops.
    EXPECT_NE(m_prompter.boxes[1].find("Indice cifrato senza chiave"), std::string::npos);
    EXPECT_EQ(m_store.get_config()["ENCRYPTION_KEY_ENC"], "") << "no key was made over the index";
}

} // namespace
} // namespace qv::shell
