/*
 * Turns a health report into indented JSON and stores the same text twice, under a stamped name
 * and under a fixed latest name, in the folder and with the stamp that the caller passes in.
 */
#include "media/health/health_report_file.h"

#include <chrono>
#include <system_error>

#include "base/atomic_file.h"
#include "base/json_text.h"
#include "base/time_format.h"
#include "storage/media/media_db.h"

namespace qv::media::health {

namespace fs = std::filesystem;

Result<fs::path> missing_episodes_report_dir(const storage::media::MediaDb& media)
{
    const fs::path dir = media.root() / "release" / "reports" / "missing_episodes";
    std::error_code ec;
    // This overload reports through ec instead of throwing, and a folder that already exists
    // leaves ec clear.
    fs::create_directories(dir, ec);
    if (ec)
        return Error(ErrorCode::io,
                     "Impossibile creare la cartella dei report " + dir.string() + ": " + ec.message());
    return dir;
}

std::string report_stamp()
{
    return format_local_time(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S");
}

std::string report_json_text(const nlohmann::ordered_json& report)
{
    qv::json::Style style;
    style.ensure_ascii = false;
    style.indent = 2;
    return qv::json::write(report, style);
}

Result<fs::path> write_health_report(const fs::path& dir,
                                     std::string_view prefix,
                                     std::string_view latest_name,
                                     const nlohmann::ordered_json& report,
                                     std::string_view stamp)
{
    // Both keys are erased from a copy, so the caller's report keeps them after the write.
    nlohmann::ordered_json copy = report;
    if (copy.is_object()) {
        copy.erase("report_path");
        copy.erase("db_run_id");
    }
    const std::string text = report_json_text(copy);
    AtomicWriteOptions options;
    options.file_mode = kPrivateFileMode;
    const fs::path stamped = dir / (std::string(prefix) + std::string(stamp) + ".json");
    // The stamped file comes first, so the latest file is replaced only after the stamped one has
    // been written.
    QV_TRY_VOID(write_file_atomic(stamped, text, options));
    QV_TRY_VOID(write_file_atomic(dir / std::string(latest_name), text, options));
    return stamped;
}

} // namespace qv::media::health
