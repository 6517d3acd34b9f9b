/*
 * Gives settings tests a temporary data root, explicit paths into it and small helpers to write
 * and read the document. A test seeds files first and then builds a SettingsStore from paths(), so
 * each store reads what is on disk at that point.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/settings/settings_store.h"
#include "support/temp_data_root.h"

namespace qv::storage::settings::test {

/// A store over a fresh temporary data root, with explicit paths (the process store is left alone).
class SettingsFixture : public ::testing::Test
{
protected:
    // The legacy path is only named here; no such file exists until a test writes one or points
    // the field elsewhere.
    [[nodiscard]] SettingsPaths paths(Platform platform = Platform::linux_like) const
    {
        SettingsPaths out;
        out.project_root = m_root.path();
        out.config_file = m_root / "config.json";
        out.legacy_file = m_root / "backend" / "config.conf";
        out.platform = platform;
        return out;
    }

    [[nodiscard]] std::filesystem::path config_file() const { return m_root / "config.json"; }

    void write_text(const std::filesystem::path& file, const std::string& text) const
    {
        // Creates missing parent folders first, since an ofstream does not and would fail without
        // a word.
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
    }

    [[nodiscard]] static std::string read_text(const std::filesystem::path& file)
    {
        // Binary mode keeps line ends as stored. A file that cannot be opened reads as an empty
        // string.
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    void write_document(const nlohmann::json& document) const { write_text(config_file(), document.dump()); }

    [[nodiscard]] nlohmann::json stored_document() const
    {
        // Throws when the file is missing or not JSON, so call it only after a valid document was
        // written.
        return nlohmann::json::parse(read_text(config_file()));
    }

    /// get_config of a document holding only `key` = `value`.
    [[nodiscard]] nlohmann::json read_with(const std::string& key,
                                           const nlohmann::json& value,
                                           Platform platform = Platform::linux_like) const
    {
        // Replaces any earlier document, so the other keys of the result come from the store and
        // not from a previous call.
        write_document({{key, value}});
        SettingsStore store(paths(platform));
        return store.get_config();
    }

    qv::test::TempDataRoot m_root;
};

} // namespace qv::storage::settings::test
