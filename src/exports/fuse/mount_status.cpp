/*
 * Stores the mount's state as a small JSON file, reads it back, and picks the newest lines out of
 * a log. A failed write is reported only in the log and a failed read gives empty fields, so
 * neither returns an error to its caller.
 */
#include "exports/fuse/mount_status.h"

#include <chrono>
#include <deque>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/logging.h"
#include "base/time_format.h"

namespace qv::exports::fuse {

void write_mount_status(const std::filesystem::path& file, const MountStatus& status)
{
    nlohmann::json doc{{"state", status.state},
                       {"mount_point", status.mount_point},
                       {"last_error", status.last_error},
                       {"note", status.note},
                       {"updated_at", status.updated_at.empty() ? format_utc_time(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S") : status.updated_at}};
    // No pid is written as null, which read_mount_status leaves as an empty optional.
    doc["pid"] = status.pid ? nlohmann::json(*status.pid) : nlohmann::json();
    if (auto written = write_private_file_atomic(file, doc.dump(2) + "\n"); !written.ok())
        qv::log::get("fuse")->warn("Stato FUSE non scritto: {}", written.error().message);
}

MountStatus read_mount_status(const std::filesystem::path& file)
{
    MountStatus status;
    const auto text = read_file(file);
    if (!text.ok())
        return status;
    const auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_object())
        return status;
    // Fields are read one by one: a missing or mistyped one becomes empty text and the rest still
    // count.
    const auto text_of = [&doc](const char* key) {
        const auto it = doc.find(key);
        return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    status.state = text_of("state");
    status.mount_point = text_of("mount_point");
    status.last_error = text_of("last_error");
    status.note = text_of("note");
    status.updated_at = text_of("updated_at");
    if (const auto pid = doc.find("pid"); pid != doc.end() && pid->is_number_integer())
        status.pid = pid->get<long>();
    return status;
}

std::vector<std::string> last_log_lines(const std::filesystem::path& file, std::size_t count)
{
    std::ifstream in(file, std::ios::binary);
    std::deque<std::string> kept;
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Blank lines are dropped before counting, so they take none of the count places.
        if (line.find_first_not_of(" \t") == std::string::npos)
            continue;
        kept.push_back(std::move(line));
        // Trimming after each push keeps memory to count + 1 lines, and a count of 0 gives an
        // empty result.
        if (kept.size() > count)
            kept.pop_front();
    }
    return {kept.begin(), kept.end()};
}

} // namespace qv::exports::fuse
