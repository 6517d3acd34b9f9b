#include "identities/account_switch.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <set>
#include <system_error>

#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/env.h"
#include "base/json_text.h"
#include "base/logging.h"
#include "base/text/unicode.h"
#include "base/time_format.h"
#include "storage/data_root.h"
#include "storage/index/index_db.h"
#include "storage/sessions/phone_number.h"
#include "storage/settings/settings_store.h"
#include "storage/sqlite/connection.h"

namespace qv::identities {

namespace {

namespace fs = std::filesystem;
using storage::sessions::StoredLoginTexts;

constexpr int kMaxFreeNames = 10000;
constexpr std::string_view kManifestName = "manifest.json";

auto logger()
{
    return qv::log::get("quiverly.account_switch");
}

bool is_file(const fs::path& path)
{
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec));
}

bool exists_any(const fs::path& path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

fs::path with_suffix(const fs::path& path, std::string_view suffix)
{
    fs::path out = path;
    out += std::string(suffix);
    return out;
}

void push_unique(std::vector<fs::path>& out, fs::path path)
{
    path = storage::absolute_path(path).lexically_normal();
    for (const auto& seen : out)
        if (seen == path)
            return;
    out.push_back(std::move(path));
}

Error io_error(const std::string& what, const std::error_code& ec)
{
    return Error(ErrorCode::io, what + ": " + ec.message());
}

/// Whole and durable: the file's bytes reach the disk before the caller relies on it.
Result<void> sync_file(const fs::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return io_error("apertura " + file.string(), std::error_code(errno, std::generic_category()));
    const int rc = ::fsync(fd);
    const int saved = errno;
    ::close(fd);
    if (rc != 0)
        return io_error("sync " + file.string(), std::error_code(saved, std::generic_category()));
    return ok_result();
}

/// Source's permission bits and modification time on the copy.
void keep_times_and_mode(const fs::path& source, const fs::path& copy)
{
    std::error_code ec;
    const auto status = fs::status(source, ec);
    if (!ec)
        fs::permissions(copy, status.permissions(), fs::perm_options::replace, ec);
    const auto when = fs::last_write_time(source, ec);
    if (!ec)
        fs::last_write_time(copy, when, ec);
}

/// Made a file of its own (the copy of a WAL database is in WAL mode too: it goes back to a rollback
/// journal, so nothing beside it is needed), then judged: quick_check "ok" and exactly page_count ×
/// page_size bytes, so a copy cut short or damaged fails.
Result<void> check_database_copy(const fs::path& copy)
{
    storage::sqlite::OpenOptions options;
    options.create = false;
    QV_TRY(auto db, storage::sqlite::open(copy, options));
    std::int64_t expected = 0;
    try {
        db->exec("PRAGMA journal_mode=DELETE");
        SQLite::Statement check(*db, "PRAGMA quick_check");
        std::string verdict = check.executeStep() ? check.getColumn(0).getString() : std::string();
        check.reset();
        if (verdict != "ok")
            return Error(ErrorCode::database, "quick_check di " + copy.string() + ": " + verdict);
        const std::int64_t pages = db->execAndGet("PRAGMA page_count").getInt64();
        const std::int64_t page_size = db->execAndGet("PRAGMA page_size").getInt64();
        expected = pages * page_size;
    } catch (const std::exception& e) {
        return Error(ErrorCode::database, "verifica di " + copy.string() + ": " + e.what());
    }
    db.reset();
    std::error_code ec;
    const auto size = fs::file_size(copy, ec);
    if (ec)
        return io_error("dimensione di " + copy.string(), ec);
    if (static_cast<std::int64_t>(size) != expected)
        return Error(ErrorCode::database,
                     "dimensione di " + copy.string() + " non corrisponde: " + std::to_string(size) +
                         " byte, attesi " + std::to_string(expected));
    for (const auto suffix : storage::sqlite::companion_suffixes())
        if (exists_any(with_suffix(copy, suffix)))
            return Error(ErrorCode::database,
                         "copia " + copy.string() + " non chiusa: resta " + std::string(suffix));
    return ok_result();
}

Result<nlohmann::json> read_journal(const fs::path& file)
{
    QV_TRY(std::string text, read_file(file));
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object())
        return Error(ErrorCode::invalid_argument, "journal cambio numero illeggibile: " + file.string());
    return std::move(*parsed);
}

Result<void> write_journal_json(const fs::path& file, const nlohmann::json& value)
{
    json::Style style = json::compact();
    style.indent = 2;
    style.final_newline = true;
    return write_private_file_atomic(file, json::write(value, style));
}

std::string path_text(const nlohmann::json& value, const char* key)
{
    const auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

std::string_view mode_name(SwitchMode mode)
{
    return mode == SwitchMode::reset ? "reset" : "keep";
}

std::optional<SwitchMode> parse_switch_mode(std::string_view text)
{
    if (text == "keep")
        return SwitchMode::keep;
    if (text == "reset")
        return SwitchMode::reset;
    return std::nullopt;
}

std::string normalize_switch_phone(std::string_view raw)
{
    const std::string_view text = text::trim_unicode(raw);
    if (text.empty())
        return {};
    std::string out = text.front() == '+' ? "+" : "";
    for (const char c : text)
        if (c >= '0' && c <= '9')
            out += c;
    return out;
}

bool switch_phone_valid(std::string_view normalised)
{
    return normalised.starts_with('+') && normalised.size() >= 8;
}

std::optional<std::int64_t> parse_switch_api_id(std::string_view text)
{
    const std::string_view trimmed = text::trim_unicode(text);
    if (trimmed.empty() || trimmed.size() > 10)
        return std::nullopt;
    std::int64_t value = 0;
    for (const char c : trimmed) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return value;
}

bool is_expired_code_error(std::string_view message)
{
    std::string lower(message);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return static_cast<char>(std::tolower(c));
    });
    return lower.find("phone_code_expired") != std::string::npos ||
           lower.find("phonecodeexpired") != std::string::npos ||
           lower.find("confirmation code has expired") != std::string::npos;
}

fs::path runtime_root(const RootInputs& inputs)
{
    const auto pick = [](const std::optional<std::string>& value) -> std::optional<std::string> {
        if (value && !text::trim_unicode(*value).empty())
            return std::string(text::trim_unicode(*value));
        return std::nullopt;
    };
    fs::path root;
    if (!text::trim_unicode(inputs.root_dir_setting).empty())
        root = storage::expand_user(text::trim_unicode(inputs.root_dir_setting));
    else if (const auto data = pick(inputs.data_dir_env))
        root = storage::expand_user(*data);
    else if (const auto app = pick(inputs.root_env))
        root = storage::expand_user(*app);
    else
        root = inputs.packaged ? inputs.executable_dir : inputs.working_dir;
    return storage::absolute_path(root).lexically_normal();
}

fs::path main_database_path(std::string_view db_name, const fs::path& root)
{
    const std::string_view name = text::trim_unicode(db_name);
    if (name.empty())
        return (root / "database.db").lexically_normal();
    const fs::path given = storage::expand_user(name);
    return (given.is_absolute() ? given : root / given).lexically_normal();
}

std::vector<fs::path> switch_databases(const fs::path& main_db, const fs::path& root)
{
    std::vector<fs::path> out;
    push_unique(out, main_db);
    push_unique(out, root / "quiverly_media.db");
    push_unique(out, root / "cache_channels.db");
    push_unique(out, root / "backend" / "channel_monitor.db");
    return out;
}

std::vector<fs::path> database_set_files(const fs::path& db)
{
    std::vector<fs::path> out;
    if (is_file(db))
        out.push_back(db);
    for (const auto suffix : storage::sqlite::companion_suffixes())
        if (is_file(with_suffix(db, suffix)))
            out.push_back(with_suffix(db, suffix));
    return out;
}

SwitchLayout switch_layout(const fs::path& app_root, const fs::path& runtime_root, std::string_view db_name)
{
    SwitchLayout layout;
    layout.app_root = storage::absolute_path(app_root).lexically_normal();
    layout.runtime_root = storage::absolute_path(runtime_root).lexically_normal();
    layout.main_db = main_database_path(db_name, layout.runtime_root);
    layout.databases = switch_databases(layout.main_db, layout.runtime_root);
    push_unique(layout.session_folders, layout.runtime_root);
    return layout;
}

SwitchLayout current_switch_layout(const fs::path& app_root)
{
    const nlohmann::json config = storage::settings::get_config();
    const auto text_of = [&config](const char* key) {
        const auto it = config.find(key);
        return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    RootInputs inputs;
    inputs.root_dir_setting = text_of("ROOT_DIR");
    inputs.data_dir_env = env_text("QUIVERLY_DATA_DIR");
    inputs.root_env = env_text("QUIVERLY_ROOT");
    inputs.packaged = storage::installed_build();
    inputs.executable_dir = storage::executable_dir();
    std::error_code ec;
    inputs.working_dir = fs::current_path(ec);
    SwitchLayout layout = switch_layout(app_root, runtime_root(inputs), text_of("DB_NAME"));
    if (const auto root = env_text("QUIVERLY_ROOT"); root && !text::trim_unicode(*root).empty())
        push_unique(layout.session_folders, storage::expand_user(text::trim_unicode(*root)));
    push_unique(layout.session_folders, inputs.working_dir);
    return layout;
}

std::vector<fs::path> session_files_of(const SwitchLayout& layout, std::string_view phone)
{
    std::vector<fs::path> out;
    for (const auto& folder : layout.session_folders)
        if (auto file = storage::sessions::session_file_in(folder, phone))
            push_unique(out, *file);
    return out;
}

fs::path free_target(const fs::path& folder, const std::string& name)
{
    fs::path target = folder / name;
    for (int n = 1; exists_any(target) && n < kMaxFreeNames; ++n)
        target = folder / (name + "." + std::to_string(n));
    return target;
}

Result<SwitchBackup> create_switch_backup(const SwitchLayout& layout,
                                          std::string_view current_phone,
                                          std::string_view new_phone,
                                          std::chrono::system_clock::time_point now)
{
    SwitchBackup backup;
    backup.folder =
        layout.app_root / "backups" / (std::string(ACCOUNT_SWITCH_BACKUP_PREFIX) + "-" + file_stamp(now));
    QV_TRY_VOID(ensure_directory(backup.folder, kPrivateDirMode));
    std::error_code ec;
    if (!fs::is_directory(backup.folder, ec))
        return Error(ErrorCode::io, "cartella di backup non creata: " + backup.folder.string());

    // One online backup per database: its -wal is folded into the copy, so the copy is one consistent file.
    for (const auto& db : layout.databases) {
        if (!is_file(db))
            continue;
        const fs::path target = free_target(backup.folder, db.filename().string());
        if (auto copied = storage::sqlite::backup_file(db, target); !copied)
            return Error(copied.error().code, "copia di " + db.string() + ": " + copied.error().message);
        QV_TRY_VOID(check_database_copy(target));
        keep_times_and_mode(db, target);
        QV_TRY_VOID(sync_file(target));
        backup.copied.push_back(target);
    }

    std::vector<std::string> numbers;
    for (const auto phone : {current_phone, new_phone}) {
        const std::string normalised = storage::sessions::normalize_phone(phone);
        if (!normalised.empty() && std::find(numbers.begin(), numbers.end(), normalised) == numbers.end())
            numbers.push_back(normalised);
    }
    for (const auto& phone : numbers) {
        for (const auto& session : session_files_of(layout, phone)) {
            if (!is_file(session))
                continue;
            // Read once and written from those bytes: the copy is the file as it was at one moment.
            QV_TRY(std::string bytes, read_file(session));
            const fs::path target = backup.folder / session.filename();
            AtomicWriteOptions options;
            options.file_mode = kPrivateFileMode;
            QV_TRY_VOID(write_file_atomic(target, bytes, options));
            keep_times_and_mode(session, target);
            const auto size = fs::file_size(target, ec);
            if (ec || size != bytes.size())
                return Error(ErrorCode::io, "copia di " + session.string() + " incompleta");
            if (std::find(backup.copied.begin(), backup.copied.end(), target) == backup.copied.end())
                backup.copied.push_back(target);
        }
    }

    nlohmann::ordered_json manifest;
    manifest["created_at"] = format_local_time(now, "%Y-%m-%dT%H:%M:%S");
    manifest["mode"] = std::string(ACCOUNT_SWITCH_BACKUP_PREFIX);
    manifest["root"] = layout.app_root.string();
    manifest["copied"] = nlohmann::ordered_json::array();
    for (const auto& copy : backup.copied)
        manifest["copied"].push_back(copy.string());
    json::Style style = json::compact();
    style.indent = 2;
    style.ensure_ascii = false;
    const fs::path manifest_file = backup.folder / kManifestName;
    QV_TRY_VOID(write_private_file_atomic(manifest_file, json::write(manifest, style)));

    // Trusted only as written: the manifest read back names every copy, and every copy is still there.
    QV_TRY(std::string written, read_file(manifest_file));
    const auto read_back = json::parse(written);
    if (!read_back || !read_back->contains("copied") || !(*read_back)["copied"].is_array() ||
        (*read_back)["copied"].size() != backup.copied.size())
        return Error(ErrorCode::io, "manifest del backup non valido: " + manifest_file.string());
    for (std::size_t i = 0; i < backup.copied.size(); ++i) {
        const auto& item = (*read_back)["copied"][i];
        if (!item.is_string() || item.get<std::string>() != backup.copied[i].string() ||
            !is_file(backup.copied[i]))
            return Error(ErrorCode::io, "manifest del backup non valido: " + manifest_file.string());
    }
    sync_directory(backup.folder);
    sync_directory(backup.folder.parent_path());
    logger()->info("backup cambio numero: {} ({} file)", backup.folder.string(), backup.copied.size());
    return backup;
}

Result<int> remove_session_files(const SwitchLayout& layout, std::string_view phone)
{
    int removed = 0;
    for (const auto& session : session_files_of(layout, phone)) {
        for (const auto& file : {session, with_suffix(session, "-journal")}) {
            std::error_code ec;
            if (!exists_any(file))
                continue;
            if (!fs::remove(file, ec) || ec)
                return io_error("rimozione di " + file.string(),
                                ec ? ec : std::make_error_code(std::errc::io_error));
            ++removed;
            sync_directory(file.parent_path());
        }
    }
    return removed;
}

Result<void> replace_saved_login(const fs::path& main_db, const StoredLoginTexts& row)
{
    QV_TRY_VOID(ensure_directory(main_db.parent_path(), kPrivateDirMode));
    QV_TRY_VOID(storage::index::create_tables(main_db));
    return storage::sessions::TelegramSessionStore(main_db, nullptr).replace_all_rows(row);
}

fs::path switch_journal_path(const fs::path& app_root)
{
    return app_root / std::string(kSwitchJournalName);
}

Result<void> write_switch_journal(const fs::path& app_root, const SwitchJournal& journal)
{
    nlohmann::json value;
    value["version"] = 1;
    value["phase"] = "pending";
    value["backup_folder"] = journal.backup_folder.string();
    value["main_db"] = journal.main_db.string();
    value["databases"] = nlohmann::json::array();
    for (const auto& db : journal.databases)
        value["databases"].push_back(db.string());
    value["login"] = {{"phone", journal.login.phone},
                      {"api_id", journal.login.api_id},
                      {"api_hash", journal.login.api_hash}};
    return write_journal_json(switch_journal_path(app_root), value);
}

Result<std::optional<SwitchRecovery>> apply_pending_switch(const fs::path& app_root,
                                                           const ApplyStepHook& hook)
{
    const fs::path file = switch_journal_path(app_root);
    if (!exists_any(file))
        return std::optional<SwitchRecovery>();
    const auto step = [&hook](std::string_view name) {
        if (hook)
            hook(name);
    };
    QV_TRY(nlohmann::json journal, read_journal(file));
    SwitchRecovery recovery;
    recovery.backup_folder = path_text(journal, "backup_folder");
    const fs::path main_db = path_text(journal, "main_db");
    const auto login = journal.value("login", nlohmann::json::object());
    const StoredLoginTexts row{
        path_text(login, "phone"), path_text(login, "api_id"), path_text(login, "api_hash")};
    if (recovery.backup_folder.empty() || main_db.empty() || row.phone.empty())
        return Error(ErrorCode::invalid_argument, "journal cambio numero incompleto: " + file.string());
    const fs::path archive = recovery.backup_folder / std::string(kResetArchiveFolder);
    std::string phase = path_text(journal, "phase");

    if (phase == "pending") {
        // Every target is chosen once and written down before the first move, so a second run moves the
        // rest to the same names and a file always keeps its companions' name.
        QV_TRY_VOID(ensure_directory(archive, kPrivateDirMode));
        std::set<std::string> taken;
        const auto reserve = [&](const std::string& name) {
            std::string chosen = name;
            for (int n = 1; (exists_any(archive / chosen) || taken.count(chosen) != 0) && n < kMaxFreeNames;
                 ++n)
                chosen = name + "." + std::to_string(n);
            taken.insert(chosen);
            return archive / chosen;
        };
        nlohmann::json moves = nlohmann::json::array();
        for (const auto& item : journal.value("databases", nlohmann::json::array())) {
            if (!item.is_string())
                continue;
            const fs::path db = item.get<std::string>();
            const fs::path target = reserve(db.filename().string());
            if (is_file(db))
                moves.push_back({db.string(), target.string()});
            for (const auto suffix : storage::sqlite::companion_suffixes())
                if (is_file(with_suffix(db, suffix))) {
                    taken.insert(with_suffix(target, suffix).filename().string());
                    moves.push_back({with_suffix(db, suffix).string(), with_suffix(target, suffix).string()});
                }
        }
        journal["moves"] = std::move(moves);
        journal["phase"] = phase = "moving";
        QV_TRY_VOID(write_journal_json(file, journal));
        step("planned");
    }

    if (phase == "moving") {
        int index = 0;
        for (const auto& move : journal.value("moves", nlohmann::json::array())) {
            if (!move.is_array() || move.size() != 2 || !move[0].is_string() || !move[1].is_string())
                return Error(ErrorCode::invalid_argument,
                             "journal cambio numero non valido: " + file.string());
            const fs::path from = move[0].get<std::string>();
            const fs::path to = move[1].get<std::string>();
            if (exists_any(from)) {
                if (exists_any(to))
                    return Error(ErrorCode::already_exists,
                                 "archivio reset: " + to.string() + " esiste gia', " + from.string() +
                                     " lasciato");
                if (const std::error_code ec = move_no_replace(from, to); ec)
                    return io_error("archivio reset di " + from.string(), ec);
                ++recovery.archived;
                sync_directory(from.parent_path());
            }
            step("moved " + std::to_string(index++));
        }
        sync_directory(archive);
        journal["phase"] = phase = "archived";
        QV_TRY_VOID(write_journal_json(file, journal));
        step("archived");
    }

    if (phase != "archived")
        return Error(ErrorCode::invalid_argument, "journal cambio numero: fase sconosciuta '" + phase + "'");
    QV_TRY_VOID(replace_saved_login(main_db, row));
    step("saved");
    std::error_code ec;
    fs::remove(file, ec);
    if (ec)
        return io_error("rimozione del journal " + file.string(), ec);
    sync_directory(app_root);
    step("done");
    logger()->info("cambio numero applicato: {} file archiviati in {}", recovery.archived, archive.string());
    return std::optional<SwitchRecovery>(std::move(recovery));
}

} // namespace qv::identities
