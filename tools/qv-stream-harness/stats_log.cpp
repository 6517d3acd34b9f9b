/*
 * Writes statistics calls as JSON lines to a file, for reading after a run. The three public
 * methods build an object whose "call" key names the method, and they all pass it to append, the
 * one place that touches the file and takes the mutex. describe_file also looks the file up in the
 * index database, read-only, before it logs.
 */
#include "qv-stream-harness/stats_log.h"

#include <cstdio>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "storage/index/index_db.h"
#include "storage/sqlite/connection.h"

namespace qv::harness {

StatsLogSink::StatsLogSink(std::filesystem::path file)
    : m_file(std::move(file))
{}

// The text is made before the lock is taken, so the mutex covers file work only and lines from
// several threads don't mix. The ordered JSON type keeps the keys as the callers wrote them.
Result<void> StatsLogSink::append(const nlohmann::ordered_json& line)
{
    const std::string text = json::write(line, json::compact()) + "\n";
    std::lock_guard lock(m_mutex);
    // Opened and closed for each line, so the file is complete after every successful call.
    std::FILE* out = std::fopen(m_file.c_str(), "a");
    if (out == nullptr)
        return Error(ErrorCode::io, "registro statistiche non apribile: " + m_file.string());
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    // Closed before either result is tested, so the handle is released after a failed write too.
    // fclose also flushes the buffer, which means a full disk may show up only here.
    const bool closed = std::fclose(out) == 0;
    if (!written || !closed)
        return Error(ErrorCode::io, "registro statistiche non scritto: " + m_file.string());
    return ok_result();
}

Result<void> StatsLogSink::record_stream_event(std::int64_t user_id,
                                               const std::string& display_name,
                                               const std::string& username)
{
    return append({{"call", "record_stream_event"},
                   {"user_id", user_id},
                   {"display_name", display_name},
                   {"username", username}});
}

Result<nlohmann::json> StatsLogSink::describe_file(const std::string& message_id,
                                                   const std::string& channel_id,
                                                   const std::string& parent_folder_id,
                                                   const std::string& file_name)
{
    // Stays JSON null when no active row matches; that is a successful answer, not an error.
    nlohmann::json descriptor;
    try {
        storage::sqlite::OpenOptions options;
        // A missing index should give an error and not a new, empty database.
        options.create = false;
        options.read_only = true;
        options.file_mode = std::nullopt;
        auto db = storage::sqlite::open(storage::index::get_db_name(), options);
        if (!db.ok())
            return db.error();
        SQLite::Statement query(
            **db,
            "SELECT file_name, parent_id FROM files WHERE message_id = ? AND channel_id = ?"
            " AND status = 'active'");
        query.bind(1, message_id);
        query.bind(2, channel_id);
        // Only the first matching row is used. Name and parent come from the row; the arguments of
        // the same meaning are merely logged.
        if (query.executeStep()) {
            descriptor = {{"kind", "file"},
                          {"message_id", message_id},
                          {"channel_id", channel_id},
                          {"file_name", storage::sqlite::column_text(query.getColumn(0))},
                          {"parent_id", storage::sqlite::column_text(query.getColumn(1))}};
        }
    } catch (const std::exception& e) {
        // SQLiteCpp reports errors by throwing, while callers of this method expect a Result.
        return Error(ErrorCode::database, e.what());
    }
    // Logged after the lookup because "found" depends on it; a lookup that fails has already
    // returned and leaves no line.
    QV_TRY_VOID(append({{"call", "describe_file"},
                        {"message_id", message_id},
                        {"channel_id", channel_id},
                        {"parent_folder_id", parent_folder_id},
                        {"file_name", file_name},
                        {"found", !descriptor.is_null()}}));
    return descriptor;
}

Result<void> StatsLogSink::record_watch_descriptor(std::int64_t user_id,
                                                   const nlohmann::json& descriptor,
                                                   const std::string& source)
{
    return append({{"call", "record_watch_descriptor"},
                   {"user_id", user_id},
                   {"source", source},
                   {"descriptor", descriptor}});
}

} // namespace qv::harness
