/*
 * Checks how an index whose identifiers are Fernet tokens is recognised when the configuration
 * holds no usable key, using a real SQLite file and config file in a temporary root. The fixture
 * encrypts one row under a fresh key and keeps that key in memory, so each test decides what the
 * config says about it. One test walks the whole recovery: damaged config, copy set aside, key
 * read from that copy, key saved again. The other varies key and identifiers, then covers an
 * absent index and copies with and without a valid key.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto/fernet.h"
#include "storage/index/keyless_index.h"
#include "storage/settings/settings_store.h"
#include "support/temp_data_root.h"

namespace qv::storage::index {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class EncryptedIndexWithoutKey : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_key = crypto::Fernet::generate_key().value();
        const auto cipher = crypto::Fernet::from_key(m_key).value();
        SQLite::Database db(index().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.exec("CREATE TABLE files (channel_id TEXT, message_id TEXT, file_name TEXT)");
        SQLite::Statement add(db, "INSERT INTO files VALUES (?, ?, 'a.mkv')");
        // Both identifiers are tokens here while the file name stays plain, so a test can turn the
        // row into a plain one with a single UPDATE.
        add.bind(1, cipher.encrypt("-1001234").value());
        add.bind(2, cipher.encrypt("17").value());
        add.exec();
    }

    [[nodiscard]] fs::path index() const { return m_root / "database.db"; }

    [[nodiscard]] settings::SettingsStore store() const
    {
        settings::SettingsPaths p;
        p.project_root = m_root.path();
        p.config_file = m_root / "config.json";
        p.legacy_file = m_root / "backend" / "config.conf";
        return settings::SettingsStore(p);
    }

    void write_config(const std::string& text) const
    {
        // The temporary stream closes at the end of this statement, so the whole text is on disk
        // before a store reads it.
        std::ofstream(m_root / "config.json", std::ios::binary | std::ios::trunc) << text;
    }

    qv::test::TempDataRoot m_root;
    std::string m_key;
};

TEST_F(EncryptedIndexWithoutKey, ADamagedConfigIsNamedAndItsKeyCanBeTakenBack)
{
    // The document breaks mid-write after its key: the store sets it aside and reads the defaults.
    write_config("{\"ENABLE_DB_ENCRYPTION\": true, \"ENCRYPTION_KEY_ENC\": \"" + m_key + "\", \"UI_SC");
    auto settings = store();
    // The store has to read the file before the detection runs: the broken document is only found
    // as a set-aside copy once the store has moved it.
    const json config = settings.get_config();
    EXPECT_EQ(config["ENCRYPTION_KEY_ENC"], "");

    const auto problem = encrypted_index_without_key(index(), config, settings.paths().config_file);
    ASSERT_TRUE(problem.has_value());
    ASSERT_EQ(problem->set_aside.size(), 1u);
    EXPECT_TRUE(problem->set_aside[0].filename().string().starts_with("config.json.broken-"));
    const std::string message = keyless_index_message(*problem);
    EXPECT_NE(message.find(index().string()), std::string::npos);
    EXPECT_NE(message.find(problem->set_aside[0].string()), std::string::npos) << message;
    // The copy stops inside "UI_SC and is no valid JSON, so the key has to be recovered from the
    // text before the break.
    EXPECT_EQ(key_in_set_aside(problem->set_aside[0]), m_key);

    // With the key back, the index reads again.
    ASSERT_TRUE(
        settings.save_config(json{{"ENCRYPTION_KEY_ENC", m_key}, {"ENABLE_DB_ENCRYPTION", true}}).ok());
    EXPECT_FALSE(encrypted_index_without_key(index(), settings.get_config(), settings.paths().config_file));
}

TEST_F(EncryptedIndexWithoutKey, OnlyTokensWithoutAValidKeyAreTheProblem)
{
    struct Case
    {
        const char* what;
        json config;
        bool tokens;
        bool problem;
    };

    // Order matters: the plain-id case rewrites the shared row and nothing restores the tokens, so
    // a case that needs tokens must stand before it.
    const Case cases[] = {
        {"no key, tokens", json{{"ENCRYPTION_KEY_ENC", ""}}, true, true},
        {"a key that is no key", json{{"ENCRYPTION_KEY_ENC", "not-a-key"}}, true, true},
        {"the key", json{{"ENCRYPTION_KEY_ENC", m_key}}, true, false},
        {"no key, plain ids", json{{"ENCRYPTION_KEY_ENC", ""}}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.tokens) {
            SQLite::Database db(index().string(), SQLite::OPEN_READWRITE);
            db.exec("UPDATE files SET channel_id = '-1001234', message_id = '17'");
        }
        EXPECT_EQ(encrypted_index_without_key(index(), c.config, m_root / "config.json").has_value(),
                  c.problem);
    }
    // A missing index or one without files is not this problem.
    EXPECT_FALSE(encrypted_index_without_key(m_root / "none.db", json::object(), m_root / "config.json"));
    // No set-aside document: the message says to put the key back.
    {
        SQLite::Database db(index().string(), SQLite::OPEN_READWRITE);
        // Only channel_id becomes a token again; message_id is still the plain '17' from the loop.
        // One encrypted column is enough to report the problem.
        db.exec("UPDATE files SET channel_id = '" + crypto::Fernet::from_key(m_key)->encrypt("x").value() +
                "'");
    }
    // An empty object has no key entry at all, which counts the same as an empty key.
    const auto bare = encrypted_index_without_key(index(), json::object(), m_root / "config.json");
    ASSERT_TRUE(bare.has_value());
    EXPECT_TRUE(bare->set_aside.empty());
    EXPECT_NE(keyless_index_message(*bare).find("Rimetti la chiave"), std::string::npos);
    // A set-aside document without a valid key offers nothing.
    write_config("{\"ENCRYPTION_KEY_ENC\": \"short\"");
    EXPECT_FALSE(key_in_set_aside(m_root / "config.json"));
    write_config(json{{"ENCRYPTION_KEY_ENC", m_key}}.dump());
    EXPECT_EQ(key_in_set_aside(m_root / "config.json"), m_key);
}

} // namespace
} // namespace qv::storage::index
