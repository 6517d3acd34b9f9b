#include "identities/account_session_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <SQLiteCpp/Database.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/crypto/fernet.h"
#include "base/env.h"
#include "base/logging.h"
#include "base/text/bool_text.h"
#include "identities/phone_number.h"
#include "storage/data_root.h"
#include "storage/formats/identifier_crypto.h"
#include "storage/settings/settings_constants.h"
#include "storage/settings/settings_store.h"
#include "storage/sqlite/connection.h"

namespace qv::identities {

namespace {

auto logger()
{
    return qv::log::get("telegram_auth");
}

bool switch_on(const nlohmann::json& value)
{
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value.get<double>() != 0.0;
    if (value.is_string())
        return !value.get_ref<const std::string&>().empty();
    return false;
}

bool encryption_setting()
{
    try {
        const auto config = storage::settings::get_config();
        const auto it = config.find("ENABLE_DB_ENCRYPTION");
        return it != config.end() && switch_on(*it);
    } catch (const std::exception& e) {
        logger()->warn("[LOAD SESSION] impostazioni non leggibili: {}", e.what());
        return false;
    }
}

std::string current_dir_text()
{
    std::error_code ec;
    const auto dir = std::filesystem::current_path(ec);
    return ec ? std::string() : dir.string();
}

// Writes the whole text to `tmp` with owner-only rights and flushes it to disk.
Result<void> write_private_tmp(const std::filesystem::path& tmp, std::string_view bytes)
{
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return Error(ErrorCode::io, tmp.string() + ": " + std::strerror(errno));
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    const int saved = errno;
    ok = (::close(fd) == 0) && ok;
    if (!ok)
        return Error(ErrorCode::io, tmp.string() + ": " + std::strerror(saved ? saved : errno));
    return ok_result();
}

} // namespace

SessionFileRules default_session_file_rules()
{
    SessionFileRules rules;
    rules.bases = {qv::env_text("QUIVERLY_DATA_DIR").value_or(""),
                   qv::env_text("QUIVERLY_ROOT").value_or(""),
                   storage::settings::settings_constants().ROOT_DIR(),
                   current_dir_text()};
    rules.encryption_enabled = &encryption_setting;
    rules.cipher = [] {
        return storage::get_fernet();
    };
    return rules;
}

std::vector<std::filesystem::path> session_file_candidates(std::string_view phone,
                                                           const std::vector<std::string>& bases)
{
    std::vector<std::filesystem::path> out;
    const std::string normal = normalize_phone(phone);
    if (normal.empty())
        return out;
    const std::string name = normal + ".session";
    for (const auto& base : bases) {
        if (qv::text::trim_ascii(base).empty())
            continue;
        auto candidate = storage::absolute_path(storage::expand_user(base) / name);
        if (std::find(out.begin(), out.end(), candidate) == out.end())
            out.push_back(std::move(candidate));
    }
    return out;
}

std::optional<std::filesystem::path> session_file_path(std::string_view phone, const SessionFileRules& rules)
{
    const auto candidates = session_file_candidates(phone, rules.bases);
    if (candidates.empty())
        return std::nullopt;
    for (const auto& candidate : candidates) {
        std::error_code ec;
        if (std::filesystem::exists(candidate, ec))
            return candidate;
    }
    return candidates.front();
}

std::optional<std::string> load_session_from_file(std::string_view phone, const SessionFileRules& rules)
{
    const auto file = session_file_path(phone, rules);
    std::error_code ec;
    if (!file || !std::filesystem::exists(*file, ec))
        return std::nullopt;
    auto raw = qv::read_file(*file);
    if (!raw.ok()) {
        logger()->error("[LOAD SESSION] lettura fallita: {}", raw.error().message);
        return std::nullopt;
    }
    std::string text(qv::text::trim_ascii(*raw));
    if (!(rules.encryption_enabled && rules.encryption_enabled()))
        return text;
    const auto cipher = rules.cipher ? rules.cipher() : nullptr;
    if (!cipher) {
        logger()->warn("[LOAD SESSION] crittografia attiva ma fernet non disponibile, uso stringa raw");
        return text;
    }
    auto plain = cipher->decrypt(text);
    if (!plain.ok()) {
        logger()->error("[LOAD SESSION] decrypt fallita, elimino file: {}", file->string());
        std::filesystem::remove(*file, ec);
        if (ec)
            logger()->error("[LOAD SESSION] eliminazione fallita: {}", ec.message());
        return std::nullopt;
    }
    return std::move(plain).value();
}

bool save_session_to_file(std::string_view phone, std::string_view session, const SessionFileRules& rules)
{
    const auto file = session_file_path(phone, rules);
    if (!file)
        return false;
    std::filesystem::path tmp = *file;
    tmp += ".tmp";
    const auto fail = [&](const std::string& why) {
        logger()->error("[SAVE SESSION] errore salvataggio: {}", why);
        std::error_code ec;
        std::filesystem::remove(tmp, ec);
        return false;
    };
    if (auto dir = qv::ensure_directory(file->parent_path()); !dir.ok())
        return fail(dir.error().message);
    std::string content(session);
    if (const auto cipher = rules.cipher ? rules.cipher() : nullptr) {
        auto token = cipher->encrypt(session);
        if (!token.ok())
            return fail(token.error().message);
        content = std::move(token).value();
    }
    if (auto written = write_private_tmp(tmp, content); !written.ok())
        return fail(written.error().message);
    std::error_code ec;
    std::filesystem::rename(tmp, *file, ec);
    if (ec)
        return fail(ec.message());
    return true;
}

bool delete_session_file(std::string_view phone, const SessionFileRules& rules)
{
    const auto file = session_file_path(phone, rules);
    std::error_code ec;
    if (!file || !std::filesystem::exists(*file, ec))
        return true;
    if (!std::filesystem::remove(*file, ec) || ec) {
        logger()->error("[WIPE] errore eliminazione file {}: {}", file->filename().string(), ec.message());
        return false;
    }
    logger()->info("[WIPE] file {} eliminato", file->filename().string());
    return true;
}

void clear_all_session_data(std::string_view phone,
                            const SessionFileRules& rules,
                            const std::filesystem::path& index_db)
{
    storage::sqlite::OpenOptions options;
    options.create = false;
    auto db = storage::sqlite::open(index_db, options);
    if (!db.ok()) {
        logger()->error("[WIPE] errore svuotamento telegram_sessions: {}", db.error().message);
    } else {
        auto wiped = storage::sqlite::write_transaction(**db, [](storage::sqlite::Database& conn) {
            if (storage::sqlite::has_table(conn, "telegram_sessions"))
                conn.exec("DELETE FROM telegram_sessions");
        });
        if (wiped.ok())
            logger()->info("[WIPE] tabella telegram_sessions svuotata");
        else
            logger()->error("[WIPE] errore svuotamento telegram_sessions: {}", wiped.error().message);
    }
    if (!normalize_phone(phone).empty())
        (void)delete_session_file(phone, rules);
}

} // namespace qv::identities
