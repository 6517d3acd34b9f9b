#include "storage/sessions/telegram_sessions.h"

#include <cstdlib>
#include <set>
#include <system_error>
#include <utility>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/env.h"
#include "base/logging.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "base/time_format.h"
#include "storage/data_root.h"
#include "storage/formats/identifier_crypto.h"
#include "storage/formats/text_scan.h"
#include "storage/index/index_db.h"
#include "storage/sessions/phone_number.h"
#include "storage/settings/settings_store.h"
#include "storage/sqlite/connection.h"

namespace qv::storage::sessions {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
constexpr std::string_view kUndecryptableSuffix = ".undecryptable-";
constexpr int kMaxAsideNames = 1000;

std::shared_ptr<qv::log::Logger> logger()
{
    return log::get("quiverly.sessions");
}

void add_folder(std::vector<fs::path>& out, std::set<fs::path>& seen, std::string_view text)
{
    const auto trimmed = text::trim_unicode(text);
    if (trimmed.empty()) {
        return;
    }
    auto folder = absolute_path(expand_user(trimmed));
    if (seen.insert(folder).second) {
        out.push_back(std::move(folder));
    }
}

bool matches_account(std::string_view stored_plain, std::string_view phone)
{
    if (stored_plain == phone) {
        return true;
    }
    const auto a = normalize_phone(stored_plain);
    return !a.empty() && a == normalize_phone(phone);
}

} // namespace

TelegramSessionStore::TelegramSessionStore(fs::path db_path, std::shared_ptr<const crypto::Fernet> cipher)
    : m_db_path(std::move(db_path))
    , m_cipher(std::move(cipher))
{}

TelegramSessionStore TelegramSessionStore::current()
{
    return TelegramSessionStore(index::get_db_name(), get_fernet());
}

Result<void>
TelegramSessionStore::save_session(std::string_view phone, std::int64_t api_id, std::string_view api_hash)
{
    const std::string plain_phone(text::trim_unicode(phone));
    if (plain_phone.empty()) {
        return Error{ErrorCode::invalid_argument, "save_session: numero di telefono mancante"};
    }
    std::string stored_phone = plain_phone;
    std::string stored_api_id = std::to_string(api_id);
    std::string stored_api_hash(api_hash);
    if (m_cipher) {
        QV_TRY(stored_phone, encrypt_value(plain_phone, *m_cipher));
        QV_TRY(stored_api_id, encrypt_value(std::to_string(api_id), *m_cipher));
        QV_TRY(stored_api_hash, encrypt_value(api_hash, *m_cipher));
    }
    QV_TRY(auto db, index::open_index_connection(m_db_path));
    QV_TRY_VOID(sqlite::write_transaction(*db, [&](sqlite::Database& conn) {
        // Tokens differ on every write: earlier rows of the account are found by their decrypted number.
        std::vector<std::int64_t> earlier;
        SQLite::Statement rows(conn, "SELECT rowid, phone FROM telegram_sessions");
        while (rows.executeStep()) {
            if (matches_account(read_login_value(sqlite::column_text(rows.getColumn(1)), m_cipher.get()),
                                plain_phone)) {
                earlier.push_back(rows.getColumn(0).getInt64());
            }
        }
        SQLite::Statement remove(conn, "DELETE FROM telegram_sessions WHERE rowid = ?");
        for (const auto rowid : earlier) {
            remove.reset();
            remove.bind(1, rowid);
            remove.exec();
        }
        SQLite::Statement insert(conn,
                                 "INSERT OR REPLACE INTO telegram_sessions (phone, api_id, api_hash)"
                                 " VALUES (?, ?, ?)");
        insert.bind(1, stored_phone);
        insert.bind(2, stored_api_id);
        insert.bind(3, stored_api_hash);
        insert.exec();
    }));
    return ok_result();
}

Result<StoredLoginTexts>
TelegramSessionStore::sealed_row(std::string_view phone, std::int64_t api_id, std::string_view api_hash) const
{
    StoredLoginTexts row{
        std::string(text::trim_unicode(phone)), std::to_string(api_id), std::string(api_hash)};
    if (row.phone.empty())
        return Error{ErrorCode::invalid_argument, "save_session: numero di telefono mancante"};
    if (m_cipher) {
        QV_TRY(row.phone, encrypt_value(row.phone, *m_cipher));
        QV_TRY(row.api_id, encrypt_value(row.api_id, *m_cipher));
        QV_TRY(row.api_hash, encrypt_value(row.api_hash, *m_cipher));
    }
    return row;
}

Result<void> TelegramSessionStore::replace_all_rows(const StoredLoginTexts& row)
{
    QV_TRY(auto db, index::open_index_connection(m_db_path));
    return sqlite::write_transaction(*db, [&](sqlite::Database& conn) {
        conn.exec("DELETE FROM telegram_sessions");
        SQLite::Statement insert(conn,
                                 "INSERT INTO telegram_sessions (phone, api_id, api_hash) VALUES (?, ?, ?)");
        insert.bind(1, row.phone);
        insert.bind(2, row.api_id);
        insert.bind(3, row.api_hash);
        insert.exec();
    });
}

std::optional<SavedLogin> TelegramSessionStore::load_session()
{
    auto read = read_session();
    if (!read.ok()) {
        logger()->error("Errore load_session: {}", read.error().message);
        return std::nullopt;
    }
    return std::move(read).value();
}

Result<std::optional<SavedLogin>> TelegramSessionStore::read_session()
{
    std::string phone;
    std::string api_id;
    std::string api_hash;
    const auto unreadable = [this](const std::string& cause) {
        const auto file = m_db_path.string();
        if (cause.find(file) != std::string::npos)
            return Error(ErrorCode::io, "indice non leggibile: " + cause);
        return Error(ErrorCode::io, "indice " + file + " non leggibile: " + cause);
    };
    try {
        auto opened = index::open_index_connection(m_db_path);
        if (!opened.ok())
            return unreadable(opened.error().message);
        auto& db = *opened.value();
        if (!sqlite::has_table(db, "telegram_sessions"))
            return std::optional<SavedLogin>();
        SQLite::Statement newest(
            db, "SELECT phone, api_id, api_hash FROM telegram_sessions ORDER BY rowid DESC LIMIT 1");
        if (!newest.executeStep()) {
            return std::optional<SavedLogin>();
        }
        phone = sqlite::column_text(newest.getColumn(0));
        api_id = sqlite::column_text(newest.getColumn(1));
        api_hash = sqlite::column_text(newest.getColumn(2));
    } catch (const std::exception& e) {
        return unreadable(e.what());
    }

    const auto is_token = [](const std::string& v) {
        return crypto::is_fernet_token(v);
    };
    if (m_cipher) {
        if (is_token(phone) && is_token(api_id) && is_token(api_hash)) {
            auto p = decrypt_value(phone, *m_cipher);
            auto i = decrypt_value(api_id, *m_cipher);
            auto h = decrypt_value(api_hash, *m_cipher);
            if (!p.ok() || !i.ok() || !h.ok()) {
                logger()->error("Errore decriptazione sessione: {}",
                                "token non valido per la chiave attuale");
                return std::optional<SavedLogin>();
            }
            phone = std::move(p).value();
            api_id = std::move(i).value();
            api_hash = std::move(h).value();
        } else {
            logger()->warn("Dati DB non sembrano criptati: uso in chiaro.");
        }
    }
    const auto id = parse_int_text(api_id);
    if (!id) {
        // The value itself is not logged: it may be a token or a mistyped secret.
        if (m_cipher) {
            logger()->error("Errore decriptazione sessione: {}", "api_id non è un numero intero");
        } else {
            logger()->error("Errore conversione sessione in chiaro: {}", "api_id non è un numero intero");
        }
        return std::optional<SavedLogin>();
    }
    return std::optional<SavedLogin>(SavedLogin{std::move(phone), *id, std::move(api_hash)});
}

Result<std::optional<StoredLoginTexts>> TelegramSessionStore::load_stored_row()
{
    std::error_code ec;
    if (!fs::exists(m_db_path, ec))
        return std::optional<StoredLoginTexts>();
    sqlite::OpenOptions options;
    options.create = false;
    options.read_only = true;
    QV_TRY(auto db, sqlite::open(m_db_path, options));
    try {
        if (!sqlite::has_table(*db, "telegram_sessions"))
            return std::optional<StoredLoginTexts>();
        SQLite::Statement newest(
            *db, "SELECT phone, api_id, api_hash FROM telegram_sessions ORDER BY rowid DESC LIMIT 1");
        if (!newest.executeStep())
            return std::optional<StoredLoginTexts>();
        return std::optional<StoredLoginTexts>(StoredLoginTexts{sqlite::column_text(newest.getColumn(0)),
                                                                sqlite::column_text(newest.getColumn(1)),
                                                                sqlite::column_text(newest.getColumn(2))});
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

std::vector<fs::path> session_folder_list(const std::vector<std::string>& folders)
{
    std::vector<fs::path> out;
    std::set<fs::path> seen;
    for (const auto& folder : folders) {
        add_folder(out, seen, folder);
    }
    return out;
}

std::vector<fs::path> session_folders()
{
    std::vector<std::string> folders;
    for (const char* name : {"QUIVERLY_DATA_DIR", "QUIVERLY_ROOT"}) {
        folders.push_back(env_text(name).value_or(""));
    }
    try {
        const nlohmann::json config = settings::get_config();
        if (const auto it = config.find("ROOT_DIR"); it != config.end() && it->is_string()) {
            folders.push_back(it->get<std::string>());
        }
    } catch (const std::exception& e) {
        logger()->warn("ROOT_DIR non leggibile: {}", e.what());
    }
    if (const auto db_folder = index::get_db_name().parent_path(); !db_folder.empty()) {
        folders.push_back(db_folder.string());
    }
    std::error_code ec;
    if (const auto cwd = fs::current_path(ec); !ec) {
        folders.push_back(cwd.string());
    }
    return session_folder_list(folders);
}

std::optional<fs::path> session_file_in(const fs::path& folder, std::string_view phone)
{
    const auto name = normalize_phone(phone);
    if (name.empty()) {
        return std::nullopt;
    }
    const auto base = absolute_path(folder);
    auto file = absolute_path(base / (name + std::string(kSessionFileSuffix)));
    if (file.parent_path() != base) {
        return std::nullopt; // cannot happen for digits, kept as the last guard
    }
    return file;
}

SessionFileStore::SessionFileStore(std::vector<fs::path> folders,
                                   std::shared_ptr<const crypto::Fernet> cipher)
    : m_folders(std::move(folders))
    , m_cipher([fixed = std::move(cipher)] { return fixed; })
{}

SessionFileStore::SessionFileStore(std::vector<fs::path> folders, CipherSource cipher)
    : m_folders(std::move(folders))
    , m_cipher(std::move(cipher))
{}

std::shared_ptr<const crypto::Fernet> SessionFileStore::cipher() const
{
    return m_cipher ? m_cipher() : nullptr;
}

SessionFileStore SessionFileStore::current()
{
    return SessionFileStore(session_folders(), get_fernet());
}

std::optional<fs::path> SessionFileStore::session_path(std::string_view phone) const
{
    std::optional<fs::path> first;
    for (const auto& folder : m_folders) {
        const auto file = session_file_in(folder, phone);
        if (!file) {
            return std::nullopt;
        }
        std::error_code ec;
        if (fs::is_regular_file(*file, ec)) {
            return file;
        }
        if (!first) {
            first = file;
        }
    }
    return first;
}

Result<void> SessionFileStore::save_session_to_file(std::string_view phone, std::string_view session)
{
    const auto file = session_path(phone);
    if (!file) {
        return Error{ErrorCode::invalid_argument, "numero di telefono non valido per il file di sessione"};
    }
    std::string content(session);
    if (const auto sealer = cipher()) {
        auto token = encrypt_value(session, *sealer);
        if (!token.ok()) {
            logger()->error("Errore nel salvataggio atomico sessione: {}", token.error().message);
            return token.error();
        }
        content = std::move(token).value();
    }
    if (auto written = write_private_file_atomic(*file, content); !written.ok()) {
        logger()->error("Errore nel salvataggio atomico sessione: {}", written.error().message);
        return written;
    }
    return ok_result();
}

std::optional<std::string> SessionFileStore::load_session_from_file(std::string_view phone)
{
    const auto file = session_path(phone);
    std::error_code ec;
    if (!file || !fs::is_regular_file(*file, ec)) {
        return std::nullopt;
    }
    auto bytes = read_file(*file);
    if (!bytes.ok()) {
        logger()->error("Errore load_session_from_file: {}", bytes.error().message);
        return std::nullopt;
    }
    const auto decoded = text::valid_utf8(bytes.value());
    std::string text(text::trim_unicode(decoded));
    if (text.find(kReplacementCharacter) != std::string::npos) {
        logger()->warn("Caratteri sostitutivi trovati: file potrebbe essere corrotto.");
    }
    if (text.empty()) {
        return std::nullopt;
    }
    const auto opener = cipher();
    if (!opener) {
        return text;
    }
    if (!crypto::is_fernet_token(text)) {
        // Written before the cipher was turned on: still the session, now stored encrypted.
        logger()->warn("File sessione in chiaro: viene salvato criptato.");
        (void)save_session_to_file(phone, text);
        return text;
    }
    auto plain = decrypt_value(text, *opener);
    if (plain.ok()) {
        return std::move(plain).value();
    }
    logger()->error("Errore decriptazione session file: {}", plain.error().message);
    // Kept for a later key: the next start asks for a new login, the old session is not lost.
    const std::string base = file->filename().string() + std::string(kUndecryptableSuffix) + file_stamp();
    for (int n = 0; n < kMaxAsideNames; ++n) {
        const auto aside = file->parent_path() / (n == 0 ? base : base + "-" + std::to_string(n));
        const auto moved = move_no_replace(*file, aside);
        if (!moved) {
            logger()->warn("File sessione non decifrabile spostato: {}", aside.filename().string());
            return std::nullopt;
        }
        if (moved != std::errc::file_exists) {
            logger()->error("Errore load_session_from_file: {}", moved.message());
            return std::nullopt;
        }
    }
    logger()->error("Errore load_session_from_file: nessun nome libero per {}", base);
    return std::nullopt;
}

Result<void> SessionFileStore::delete_session_file(std::string_view phone)
{
    const auto file = session_path(phone);
    std::error_code ec;
    if (!file || !fs::is_regular_file(*file, ec)) {
        return ok_result();
    }
    if (!fs::remove(*file, ec) || ec) {
        logger()->error("[WIPE] errore eliminazione file {}: {}", file->filename().string(), ec.message());
        return Error(ErrorCode::io, "cannot delete " + file->string() + ": " + ec.message());
    }
    logger()->info("[WIPE] file {} eliminato", file->filename().string());
    return ok_result();
}

} // namespace qv::storage::sessions
