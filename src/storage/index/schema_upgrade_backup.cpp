#include "storage/index/schema_upgrade_backup.h"

#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "storage/index/index_names.h"
#include "storage/index/local_time_stamp.h"

namespace qv::storage::index {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxReasonChars = 80;

auto logger()
{
    return log::get("db");
}

fs::path unique_folder(const fs::path& parent, const std::string& base)
{
    std::error_code ec;
    fs::path candidate = parent / base;
    for (int n = 1; fs::exists(candidate, ec); ++n) {
        candidate = parent / fmt::format("{}-{}", base, n);
    }
    return candidate;
}

void write_manifest(const fs::path& folder,
                    std::string_view reason,
                    const fs::path& source,
                    const fs::path& backup,
                    std::string_view method,
                    const std::vector<std::string>& errors)
{
    nlohmann::ordered_json manifest;
    manifest["created_at"] = readable_local_time();
    manifest["reason"] = std::string(reason);
    manifest["source"] = source.string();
    manifest["backup"] = backup.string();
    manifest["method"] = std::string(method);
    manifest["errors"] = errors;
    manifest["user_version_target"] = kTargetUserVersion;
    json::Style style;
    style.separators = json::Style::Separators::spaced;
    style.ensure_ascii = false;
    style.indent = 2;
    const auto written = write_private_file_atomic(folder / "manifest.json", json::write(manifest, style));
    if (!written.ok()) {
        logger()->error("Impossibile scrivere manifest backup DB: {}", written.error().message);
    }
}

// The copy holds the saved logins as the database does: owner-only.
void make_private(const fs::path& file)
{
    std::error_code ec;
    fs::permissions(file, kPrivateFileMode, fs::perm_options::replace, ec);
}

std::vector<std::string> raw_copy(const fs::path& db_path, const fs::path& target_dir, std::size_t& copied)
{
    std::vector<std::string> errors;
    std::error_code ec;
    fs::create_directories(target_dir, ec);
    for (const auto* suffix : {"", "-wal", "-shm"}) {
        const fs::path source = db_path.string() + suffix;
        if (!fs::exists(source, ec)) {
            continue;
        }
        const fs::path target = target_dir / source.filename();
        // Never fs::copy_file: its close would drop the locks of this process's connections on the file.
        if (const auto made = sqlite::copy_database_file(source, target, true); !made.ok()) {
            errors.push_back(
                fmt::format("raw-copy {}: {}", source.filename().string(), made.error().message));
            continue;
        }
        const auto time = fs::last_write_time(source, ec);
        if (!ec) {
            fs::last_write_time(target, time, ec);
        }
        ++copied;
    }
    return errors;
}

} // namespace

std::string sanitize_backup_reason(std::string_view reason)
{
    std::string out;
    for (std::size_t i = 0; i < reason.size(); ++i) {
        const auto c = static_cast<unsigned char>(reason[i]);
        if ((c & 0xC0) == 0x80) {
            continue; // continuation byte: its code point already became one '-'
        }
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '_';
        out.push_back(keep ? static_cast<char>(c) : '-');
    }
    const auto first = out.find_first_not_of("-_");
    if (first == std::string::npos) {
        return "schema-upgrade";
    }
    out = out.substr(first, out.find_last_not_of("-_") - first + 1);
    if (out.size() > kMaxReasonChars) {
        out.resize(kMaxReasonChars);
    }
    return out;
}

Result<std::optional<fs::path>> backup_database_before_schema_upgrade(const fs::path& db_path,
                                                                      std::string_view reason,
                                                                      sqlite::Database* source_conn)
{
    std::error_code ec;
    const fs::path source = fs::absolute(db_path, ec);
    if (!fs::exists(source, ec)) {
        return std::optional<fs::path>{};
    }
    const auto size = fs::file_size(source, ec);
    if (ec) {
        return Error{ErrorCode::io,
                     fmt::format("Impossibile leggere il database prima del backup: {} ({})",
                                 source.string(),
                                 ec.message())};
    }
    if (size == 0) {
        return std::optional<fs::path>{};
    }
    const fs::path parent = source.parent_path() / "backups" / "schema-upgrade";
    if (const auto made = ensure_directory(parent, kPrivateDirMode); !made.ok()) {
        return Error{ErrorCode::io,
                     fmt::format("Backup database pre-migrazione fallito; migrazione interrotta per "
                                 "proteggere i dati. {}",
                                 made.error().message)};
    }
    const fs::path folder =
        unique_folder(parent, fmt::format("{}-{}", compact_local_stamp(), sanitize_backup_reason(reason)));
    fs::create_directory(folder, ec);
    fs::permissions(folder, kPrivateDirMode, fs::perm_options::replace, ec);

    std::vector<std::string> errors;
    const fs::path copy = folder / source.filename();
    const auto backed_up =
        source_conn ? sqlite::backup_to(*source_conn, copy) : sqlite::backup_file(source, copy);
    if (backed_up.ok()) {
        make_private(copy);
        write_manifest(folder, reason, source, copy, "sqlite-backup", errors);
        logger()->info("Backup database pre-migrazione creato: {}", copy.string());
        return std::optional<fs::path>{copy};
    }
    errors.push_back(fmt::format("sqlite-backup: {}", backed_up.error().message));
    logger()->warn("Backup SQLite pre-migrazione fallito, provo copia raw: {}", backed_up.error().message);
    fs::remove(copy, ec); // our own partial copy, never the database

    const fs::path raw_dir = folder / "raw-files";
    std::size_t copied = 0;
    for (auto& error : raw_copy(source, raw_dir, copied)) {
        errors.push_back(std::move(error));
    }
    if (copied > 0) {
        write_manifest(folder, reason, source, raw_dir, "raw-copy", errors);
        logger()->warn("Backup database pre-migrazione creato con copia raw: {}", folder.string());
        return std::optional<fs::path>{raw_dir};
    }
    std::string joined;
    for (const auto& error : errors) {
        joined += joined.empty() ? error : "; " + error;
    }
    return Error{ErrorCode::io,
                 "Backup database pre-migrazione fallito; migrazione interrotta per proteggere i dati. " +
                     joined};
}

} // namespace qv::storage::index
