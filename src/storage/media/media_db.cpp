#include "storage/media/media_db.h"

#include <chrono>
#include <map>
#include <mutex>
#include <tuple>

#include "base/logging.h"
#include "base/text/ascii.h"
#include "storage/data_root.h"
#include "storage/media/stream_bot_channel_cache.h"
#include "storage/settings/settings_constants.h"
#include "storage/settings/settings_store.h"

namespace qv::storage::media {

namespace fs = std::filesystem;

namespace {

auto logger()
{
    return log::get("media_db");
}

/// (resolved path, size, modification time in whole seconds); size and time 0 when the file is missing.
using Signature = std::tuple<std::string, std::uintmax_t, std::int64_t>;

Signature signature_of(const fs::path& file)
{
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(file, ec);
    if (ec)
        resolved = absolute_path(file);
    const auto size = fs::file_size(file, ec);
    if (ec)
        return {resolved.string(), 0, 0};
    const auto written = fs::last_write_time(file, ec);
    if (ec)
        return {resolved.string(), 0, 0};
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(written.time_since_epoch()).count();
    return {resolved.string(), size, static_cast<std::int64_t>(seconds)};
}

struct InitMemo
{
    std::mutex mutex;
    std::map<std::string, Signature> done; // by path
};

InitMemo& init_memo()
{
    static InitMemo memo;
    return memo;
}

} // namespace

fs::path media_db_path()
{
    return settings::root_dir_folder(kMediaDbFileName) / kMediaDbFileName;
}

MediaDb::MediaDb()
    : MediaDb(media_db_path())
{}

MediaDb::MediaDb(fs::path file)
    : m_file(std::move(file))
{}

Result<std::unique_ptr<sqlite::Database>> MediaDb::connect_media_db() const
{
    sqlite::OpenOptions options;
    options.foreign_keys = true;
    QV_TRY(auto db, sqlite::open(m_file, options));
    try {
        db->exec("PRAGMA temp_store=MEMORY");
        db->exec("PRAGMA cache_size=-200000");
        db->exec("PRAGMA mmap_size=268435456");
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
    return db;
}

Result<void> MediaDb::init_media_db() const
{
    if (m_file.has_parent_path())
        QV_TRY_VOID(ensure_directory(m_file.parent_path(), kPrivateDirMode));
    const std::string key = absolute_path(m_file).string();
    auto& memo = init_memo();
    {
        std::lock_guard lock(memo.mutex);
        const auto found = memo.done.find(key);
        if (found != memo.done.end() && found->second == signature_of(m_file))
            return ok_result();
    }
    const auto started = std::chrono::steady_clock::now();
    QV_TRY(auto db, connect_media_db());
    try {
        db->exec("PRAGMA journal_mode=WAL");
        QV_TRY_VOID(sqlite::write_transaction(
            *db, [](sqlite::Database& conn) { apply_stream_bot_channel_cache_schema(conn); }));
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
    db.reset(); // the closing checkpoint belongs to the signature
    {
        std::lock_guard lock(memo.mutex);
        memo.done[key] = signature_of(m_file);
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    logger()->info("Media DB inizializzato/migrato in {:.1f} ms", ms);
    return ok_result();
}

} // namespace qv::storage::media
