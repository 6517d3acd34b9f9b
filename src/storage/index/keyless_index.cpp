#include "storage/index/keyless_index.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto/fernet.h"
#include "base/json_text.h"
#include "base/text/regex.h"
#include "storage/formats/identifier_crypto.h"

namespace qv::storage::index {

namespace fs = std::filesystem;

namespace {

// A few rows tell: an index is encrypted as a whole, and a full scan would slow every start.
constexpr int kRowsLooked = 50;

bool holds_tokens(const fs::path& db_path)
{
    std::error_code ec;
    if (!fs::is_regular_file(db_path, ec))
        return false;
    try {
        SQLite::Database db(db_path.string(), SQLite::OPEN_READONLY);
        db.exec("PRAGMA busy_timeout = 5000");
        SQLite::Statement query(
            db,
            "SELECT channel_id, message_id FROM files WHERE channel_id IS NOT NULL LIMIT " +
                std::to_string(kRowsLooked));
        while (query.executeStep())
            for (int column = 0; column < 2; ++column)
                if (crypto::is_fernet_token(query.getColumn(column).getString()))
                    return true;
    } catch (const std::exception&) {
        // No files table, or unreadable: not this problem (the index's own checks report it).
    }
    return false;
}

std::vector<fs::path> set_aside_documents(const fs::path& config_file)
{
    std::vector<fs::path> out;
    std::error_code ec;
    const std::string prefix = config_file.filename().string() + ".broken-";
    for (fs::directory_iterator it(config_file.parent_path(), ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(prefix))
            out.push_back(it->path());
    // The stamp sorts by time.
    std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a > b; });
    return out;
}

} // namespace

std::optional<KeylessIndex> encrypted_index_without_key(const fs::path& db_path,
                                                        const nlohmann::json& config,
                                                        const fs::path& config_file)
{
    const auto settings = encryption_settings_in(config);
    if (is_valid_key(settings.key) || !holds_tokens(db_path))
        return std::nullopt;
    return KeylessIndex{db_path, set_aside_documents(config_file)};
}

std::string keyless_index_message(const KeylessIndex& problem)
{
    std::string text = fmt::format("Indice cifrato senza chiave: gli identificativi di {} sono cifrati ma "
                                   "config.json non ha una chiave valida (ENCRYPTION_KEY_ENC).",
                                   problem.index.string());
    if (problem.set_aside.empty())
        return text + " Rimetti la chiave in config.json prima di continuare.";
    return text + fmt::format(" La configurazione precedente è conservata in {}: riprendi la chiave da lì.",
                              problem.set_aside.front().string());
}

std::optional<std::string> key_in_set_aside(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string key;
    if (const auto parsed = qv::json::parse(content); parsed && parsed->is_object()) {
        if (const auto it = parsed->find("ENCRYPTION_KEY_ENC"); it != parsed->end() && it->is_string())
            key = it->get<std::string>();
    } else if (const auto found = text::cached_regex(R"re("ENCRYPTION_KEY_ENC"\s*:\s*"([A-Za-z0-9_=-]+)")re")
                                      .search(content)) {
        key = std::string(found->group(1));
    }
    if (!is_valid_key(key))
        return std::nullopt;
    return key;
}

} // namespace qv::storage::index
