/*
 * Reads the small facts the page shows about its database and version: sizes on disk, whether
 * indexes are to be built or just checked, and the version texts. plan_index_warmup decides and
 * warm_up_indexes builds; neither calls the other, so the caller links them. A file that is
 * missing or unreadable becomes 0 or a fallback text, while a database failure comes back as an
 * error or as the unverified kind.
 */
#include "pages/file_manager/page_data.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/env.h"
#include "file_manager/index_access.h"
#include "storage/index/save_on_db_files.h"

namespace qv::pages::file_manager {

namespace {

namespace fs = std::filesystem;
namespace fm = qv::file_manager;

// The error_code overload keeps an absent file, such as a -wal that does not exist, from throwing.
std::int64_t size_or_zero(const fs::path& path)
{
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : static_cast<std::int64_t>(size);
}

// Takes the first key whose value is neither null nor an empty text. A value that is no string is
// dumped, so a version written as the number 3 reads "3".
std::string json_text(const nlohmann::json& document, std::initializer_list<const char*> keys)
{
    for (const char* key : keys) {
        const auto it = document.find(key);
        if (it == document.end() || it->is_null())
            continue;
        std::string text = it->is_string() ? it->get<std::string>() : it->dump();
        if (!text.empty())
            return text;
    }
    return {};
}

} // namespace

int initial_load_delay_ms()
{
    return static_cast<int>(env_int(LOAD_DELAY_ENV, 1200, 0, 10000));
}

int database_size_cache_ttl_seconds()
{
    return static_cast<int>(env_int(DB_SIZE_CACHE_TTL_ENV, 60, 5, 600));
}

bool index_warmup_forced()
{
    return env_bool(FORCE_INDEX_WARMUP_ENV, false);
}

std::int64_t database_family_disk_bytes(const fs::path& db_path)
{
    const std::string base = db_path.string();
    return size_or_zero(db_path) + size_or_zero(base + "-wal") + size_or_zero(base + "-shm");
}

WarmupPlan plan_index_warmup(const fs::path& db_path, bool forced)
{
    WarmupPlan plan;
    const std::int64_t bytes = size_or_zero(db_path);
    plan.size_mb = static_cast<double>(bytes) / 1048576.0;
    // A file of exactly 268435456 bytes (size_mb 256.0) is checked rather than built unless
    // forced; one byte less keeps the default kind, build.
    if (bytes < kWarmupCheckOnlyBytes || forced)
        return plan;
    const auto present = fm::search_indexes_present(db_path);
    plan.kind = present.ok() && *present ? WarmupPlan::Kind::already_ready : WarmupPlan::Kind::unverified;
    return plan;
}

Result<void> warm_up_indexes(const fs::path& db_path)
{
    fm::ensure_search_indexes(db_path);
    QV_TRY(const bool present, fm::search_indexes_present(db_path));
    if (!present)
        return Error(ErrorCode::database, "indici di elenco o ricerca mancanti dopo la creazione");
    return {};
}

DatabaseSizeSummary database_size_summary(const fs::path& db_path)
{
    DatabaseSizeSummary out;
    // Measured before the connection is opened, so the total is there on both error returns.
    out.total_bytes = database_family_disk_bytes(db_path);
    auto db = fm::get_db_connection(db_path);
    if (!db.ok()) {
        out.error = db.error().message;
        return out;
    }
    const auto stats = storage::index::saved_blob_storage_stats(**db);
    if (!stats.ok()) {
        out.error = stats.error().message;
        return out;
    }
    out.saved_bytes = std::max<std::int64_t>(0, stats->total_bytes);
    out.saved_count = std::max<std::int64_t>(0, stats->files);
    return out;
}

VersionInfo read_version_info(const fs::path& resource_dir,
                              const fs::path& working_dir,
                              const std::string& settings_version)
{
    VersionInfo info{settings_version, {}, {}};
    const auto read = [&info](const fs::path& file) {
        std::ifstream in(file);
        if (!in)
            return false;
        std::stringstream text;
        text << in.rdbuf();
        const auto document = nlohmann::json::parse(text.str(), nullptr, false);
        if (document.is_discarded() || !document.is_object())
            return false; // one that does not parse is skipped
        if (std::string installed = json_text(document, {"current_version", "version"}); !installed.empty())
            info.installed = std::move(installed);
        // Unlike the installed version, this is replaced even by an empty text; the fallback at
        // the end then copies the installed one.
        info.latest = json_text(document, {"latest_version", "latestVersion", "latest", "last_version"});
        info.source = file.string();
        return true;
    };
    bool found = false;
    // `found ||` stops the reading at the first file that parses as an object, even one without a
    // version. The resource directory comes first, and backend/v.json before v.json in each
    // folder.
    for (const fs::path& folder : {resource_dir, working_dir})
        for (const char* name : {"backend/v.json", "v.json"})
            found = found || read(folder / name);
    if (info.installed.empty())
        info.installed = "unknown";
    if (info.latest.empty())
        info.latest = info.installed;
    return info;
}

} // namespace qv::pages::file_manager
