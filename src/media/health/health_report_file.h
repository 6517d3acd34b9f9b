#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace qv::storage::media {
class MediaDb;
}

// The one writer of the library health reports: a stamped file and a `latest_…` file beside it, each the
// same text (two-space JSON, raw UTF-8), each written through base/atomic_file.h with mode 0600, so a
// reader only ever finds a whole report or none. Thread: any but the GUI thread and an event loop's thread.
namespace qv::media::health {

/// `<folder of the media database>/release/reports/missing_episodes`, created with its parents.
[[nodiscard]] Result<std::filesystem::path> missing_episodes_report_dir(const storage::media::MediaDb& media);

/// Local time "%Y%m%d-%H%M%S".
[[nodiscard]] std::string report_stamp();

/// Two-space indentation, keys in their order, non-ASCII written as it is.
[[nodiscard]] std::string report_json_text(const nlohmann::ordered_json& report);

/// Writes `<dir>/<prefix><stamp>.json`, then `<dir>/<latest_name>`, both from the report without
/// `report_path` and `db_run_id`; the stamped path. A failure leaves each file as it was before.
[[nodiscard]] Result<std::filesystem::path> write_health_report(const std::filesystem::path& dir,
                                                                std::string_view prefix,
                                                                std::string_view latest_name,
                                                                const nlohmann::ordered_json& report,
                                                                std::string_view stamp);

} // namespace qv::media::health
