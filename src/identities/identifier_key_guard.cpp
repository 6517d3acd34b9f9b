/*
 * Decides whether the identifier encryption settings may change, and writes them when they may.
 * save_security_settings leads the steps: the form of the key, the stored settings, the count of
 * tokens in the database and session files, the comparison of old and new, then the write. A step
 * that refuses or fails returns before the write, with a message for the user.
 */
#include "identities/identifier_key_guard.h"

#include <exception>
#include <fstream>
#include <system_error>

#include <SQLiteCpp/Statement.h>

#include "base/text/ascii.h"
#include "identities/account_session.h"
#include "storage/index/index_db.h"
#include "storage/sessions/telegram_sessions.h"
#include "storage/settings/settings_store.h"
#include "storage/sqlite/connection.h"

namespace qv::identities {

namespace fs = std::filesystem;

namespace {

// The test every reader applies to a stored identifier (kIdentifierTokenPrefix).
constexpr char kIsToken[] = "substr(COALESCE({},''),1,5)='gAAAA'";

// The column name is pasted into the SQL text, so it must be a fixed name from the code and not
// input. For "phone" the result is substr(COALESCE(phone,''),1,5)='gAAAA'.
std::string token_test(const std::string& column)
{
    std::string out = kIsToken;
    out.replace(out.find("{}"), 2, column);
    return out;
}

/// Rows of `table` with a token in any of the columns it has.
std::int64_t count_token_rows(storage::sqlite::Database& db,
                              const std::string& table,
                              const std::vector<std::string>& columns)
{
    // Missing tables and columns count as holding no token. Naming one in the query would make it
    // fail to prepare, and the caller would then report the whole index as unreadable.
    if (!storage::sqlite::has_table(db, table))
        return 0;
    std::string where;
    for (const auto& column : columns) {
        if (!storage::sqlite::has_column(db, table, column))
            continue;
        where += (where.empty() ? "" : " OR ") + token_test(column);
    }
    if (where.empty())
        return 0;
    // The tests are joined with OR, so a row with tokens in two columns counts once.
    SQLite::Statement query(db, "SELECT COUNT(*) FROM " + table + " WHERE " + where);
    return query.executeStep() ? query.getColumn(0).getInt64() : 0;
}

// The head is as long as the token prefix, since views of different lengths never compare equal. A
// file shorter than that gives a smaller gcount and does not count.
bool file_starts_with_token(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    char head[5] = {};
    in.read(head, sizeof head);
    return in.gcount() == static_cast<std::streamsize>(sizeof head) &&
           std::string_view(head, sizeof head) == storage::kIdentifierTokenPrefix;
}

// Zero counts are left out: two index rows and one saved login give "2 file dell'indice, 1 accesso
// salvato".
std::string count_text(const EncryptedIdentifiers& found)
{
    std::string text;
    const auto add = [&](std::int64_t n, const char* one, const char* many) {
        if (n <= 0)
            return;
        text += (text.empty() ? "" : ", ") + std::to_string(n) + " " + (n == 1 ? one : many);
    };
    add(found.file_rows, "file dell'indice", "file dell'indice");
    add(found.session_rows, "accesso salvato", "accessi salvati");
    add(found.session_files, "file di sessione", "file di sessione");
    return text;
}

} // namespace

Result<EncryptedIdentifiers> find_encrypted_identifiers(const fs::path& db_path,
                                                        const std::vector<fs::path>& session_folders)
{
    EncryptedIdentifiers found;
    std::error_code ec;
    if (!db_path.empty() && fs::exists(db_path, ec)) {
        storage::sqlite::OpenOptions options;
        // The count must not create a database as a side effect, nor write to one.
        options.create = false;
        options.read_only = true;
        auto db = storage::sqlite::open(db_path, options);
        if (!db.ok())
            return db.error();
        // SQLite errors thrown while counting become an error result, which makes
        // save_security_settings stop instead of taking the count as zero.
        try {
            found.file_rows = count_token_rows(**db, "files", {"message_id", "channel_id", "file_id"});
            found.session_rows = count_token_rows(**db, "telegram_sessions", {"phone", "api_id", "api_hash"});
        } catch (const std::exception& e) {
            return Error(ErrorCode::database, std::string("lettura dell'indice non riuscita: ") + e.what());
        }
    }
    for (const auto& folder : session_folders) {
        fs::directory_iterator it(folder, ec);
        if (ec) {
            ec.clear();
            continue; // a candidate folder that is not there holds no session
        }
        for (const auto& entry : it) {
            if (entry.path().extension() != storage::sessions::kSessionFileSuffix ||
                !entry.is_regular_file(ec))
                continue;
            if (file_starts_with_token(entry.path()))
                ++found.session_files;
        }
    }
    return found;
}

std::optional<std::string> security_key_refusal(const SecurityChoice& wanted)
{
    const std::string_view key = text::trim_ascii(wanted.key);
    // An empty key with the switch off passes here. Whether that would lose stored tokens is for
    // security_change_refusal to judge, which sees it as a changed key if one was stored.
    if (key.empty()) {
        if (wanted.enabled)
            return std::string(
                "Con la crittografia attiva serve una chiave: inseriscila o usa \"Genera chiave\". "
                "Nulla è stato salvato.");
        return std::nullopt;
    }
    if (!storage::is_valid_key(key))
        return std::string(
            "Chiave non valida: serve una chiave Fernet (base64 URL-safe di 32 byte, 44 caratteri). "
            "Usa \"Genera chiave\". Nulla è stato salvato.");
    return std::nullopt;
}

std::optional<std::string> security_change_refusal(const storage::EncryptionSettings& stored,
                                                   const SecurityChoice& wanted,
                                                   const EncryptedIdentifiers& found)
{
    if (!found.any())
        return std::nullopt;
    // Both keys are trimmed, so spaces pasted around the same key are no change. Turning
    // encryption on with the same key is allowed as well.
    const bool key_changes = text::trim_ascii(wanted.key) != text::trim_ascii(stored.key);
    const bool turned_off = stored.enabled && !wanted.enabled;
    if (!key_changes && !turned_off)
        return std::nullopt;
    // When the key changes and the switch goes off together, the sentence names the key.
    return "Ci sono identificativi cifrati con la chiave attuale (" + count_text(found) + "). " +
           (key_changes ? std::string("Con un'altra chiave")
                        : std::string("Con la crittografia disattivata")) +
           " diventerebbero illeggibili: nulla viene convertito e la chiave attuale andrebbe persa. "
           "Nulla è stato salvato.";
}

IdentifierPlaces IdentifierPlaces::current()
{
    return IdentifierPlaces{storage::index::get_db_name(), account_session_folders()};
}

SecuritySaveOutcome
save_security_settings(const SecurityChoice& wanted, const fs::path& root_dir, const IdentifierPlaces& places)
{
    using Kind = SecuritySaveOutcome::Kind;
    if (auto refusal = security_key_refusal(wanted))
        return {Kind::refused, std::move(*refusal), {}};
    // The whole map is read and three entries are replaced, so the other settings are written back
    // as they were read.
    nlohmann::json config = storage::settings::get_config();
    const storage::EncryptionSettings stored = storage::encryption_settings_in(config);
    const auto found = find_encrypted_identifiers(places.db_path, places.session_folders);
    if (!found.ok())
        return {Kind::failed,
                "Impossibile controllare gli identificativi cifrati: " + found.error().message +
                    ". Nulla è stato salvato.",
                {}};
    if (auto refusal = security_change_refusal(stored, wanted, *found))
        return {Kind::refused, std::move(*refusal), {}};
    config["ROOT_DIR"] = root_dir.string();
    config["ENABLE_DB_ENCRYPTION"] = wanted.enabled;
    config["ENCRYPTION_KEY_ENC"] = std::string(text::trim_ascii(wanted.key));
    if (const auto saved = storage::settings::save_config(config); !saved.ok())
        return {Kind::failed, "Salvataggio config fallito.", {}};
    // The map may be moved out here because save_config has already finished with it.
    return {Kind::saved, "Sicurezza salvata.", std::move(config)};
}

} // namespace qv::identities
