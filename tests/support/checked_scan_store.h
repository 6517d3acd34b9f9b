#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "channels/scan/scan_store.h"

namespace qv::test {

/// A channel scan's index store around a real one: every call is counted, and counted again when it runs
/// on the loop thread (which no index step may); an operation can be made to fail, and a hook runs before
/// each call (on the caller's thread). Header only: include it from tests that link qv_channels.
class CheckedScanStore final : public channels::ScanStore
{
public:
    CheckedScanStore(std::shared_ptr<channels::ScanStore> inner, std::thread::id loop)
        : m_inner(std::move(inner))
        , m_loop(loop)
    {}

    /// Fails the named operation once it has been called `after` times.
    void fail(std::string operation, int after)
    {
        m_fail = std::move(operation);
        m_fail_after = after;
    }

    /// Runs before every call with its name. Set it before the scan starts.
    std::function<void(const std::string& operation)> before;
    std::atomic<int> calls{0}, on_loop{0}, closes{0};

    Result<void> ensure_media_schema() override
    {
        QV_TRY_VOID(enter("ensure_media_schema"));
        return m_inner->ensure_media_schema();
    }

    Result<channels::ExistingMessages> existing_messages(const std::vector<std::string>& ids, bool active) override
    {
        QV_TRY_VOID(enter("existing_messages"));
        return m_inner->existing_messages(ids, active);
    }

    Result<channels::ScanFolder> find_or_create_folder(const std::string& parent, const std::string& name) override
    {
        QV_TRY_VOID(enter("find_or_create_folder"));
        return m_inner->find_or_create_folder(parent, name);
    }

    Result<void> insert_file(const storage::index::FileRow& row) override
    {
        QV_TRY_VOID(enter("insert_file"));
        return m_inner->insert_file(row);
    }

    Result<void> persist_media_metadata(const std::vector<std::string>& ids,
                                        const std::string& message_id,
                                        const channels::MediaMetadata& metadata) override
    {
        QV_TRY_VOID(enter("persist_media_metadata"));
        return m_inner->persist_media_metadata(ids, message_id, metadata);
    }

    Result<bool> saved_copy_present(const std::vector<std::string>& ids, const std::string& message_id) override
    {
        QV_TRY_VOID(enter("saved_copy_present"));
        return m_inner->saved_copy_present(ids, message_id);
    }

    Result<bool> save_copy(const std::vector<std::string>& ids,
                           const std::string& message_id,
                           const std::string& name,
                           std::string_view data,
                           const std::string& mime) override
    {
        QV_TRY_VOID(enter("save_copy"));
        return m_inner->save_copy(ids, message_id, name, data, mime);
    }

    Result<void> repair_counters(const std::vector<std::string>& folders) override
    {
        QV_TRY_VOID(enter("repair_counters"));
        return m_inner->repair_counters(folders);
    }

    Result<std::int64_t> refresh_channel_count(const std::vector<std::string>& ids) override
    {
        QV_TRY_VOID(enter("refresh_channel_count"));
        return m_inner->refresh_channel_count(ids);
    }

    void close() override
    {
        (void)enter("close");
        m_inner->close();
        ++closes;
    }

private:
    Result<void> enter(const std::string& operation)
    {
        ++calls;
        if (std::this_thread::get_id() == m_loop)
            ++on_loop;
        if (before)
            before(operation);
        if (operation == m_fail && m_seen[operation]++ >= m_fail_after)
            return Error{ErrorCode::database, "disk I/O error (injected)"};
        return ok_result();
    }

    std::shared_ptr<channels::ScanStore> m_inner;
    std::thread::id m_loop;
    std::string m_fail;
    int m_fail_after = 0;
    std::map<std::string, int> m_seen; // a scan calls its store one step at a time
};

} // namespace qv::test
