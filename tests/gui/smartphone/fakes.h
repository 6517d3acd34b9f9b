/*
 * Replaces the two outside parts the coordinator works with, so that tests decide when a run ends
 * and when storage fails. The controller does no work: it records requests, refuses a second start
 * and reports when finish is called. The store keeps devices in memory behind a mutex, because the
 * coordinator calls it from a worker thread. Tests read and set its fields without the lock, so
 * they must first wait for pending calls to land.
 */
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "pages/smartphone/import_coordinator.h"

// A controller and a store the tests drive by hand.
namespace qv::pages::smartphone::test {

class FakeControl final : public ImportControl
{
public:
    bool is_running() const override { return running; }

    // Leaves running set: the run ends when the test calls finish or clears the flag itself.
    void request_cancel() override
    {
        cancel_flag = true;
        ++cancels;
    }

    bool start_discovery() override
    {
        if (running)
            return false;
        running = true;
        cancel_flag = false;
        ++discoveries;
        return true;
    }

    bool start_import(std::vector<std::string> ids, bool due_only) override
    {
        // Refused starts leave no trace, so the recorded lists count accepted runs.
        if (running)
            return false;
        running = true;
        cancel_flag = false;
        imports.push_back(std::move(ids));
        last_due_only = due_only;
        return true;
    }

    // Keeps a pointer it does not own. Null cuts the link, and finish then reports to nobody.
    void bind(SmartphoneImportCoordinator* to) override
    {
        target = to;
        ++binds;
    }

    /// The run's end as the controller reports it: the list, then the outcome.
    void finish(const nlohmann::json& devices, const nlohmann::json& summary, bool cancelled = false)
    {
        // Cleared first, so a coordinator that asks is_running while handling the reports sees the
        // run as over.
        running = false;
        if (target != nullptr) {
            target->on_devices(devices);
            target->on_finished(summary, cancelled);
        }
    }

    bool running = false;
    bool cancel_flag = false;
    int cancels = 0;
    int discoveries = 0;
    int binds = 0;
    bool last_due_only = false;
    std::vector<std::vector<std::string>> imports;
    SmartphoneImportCoordinator* target = nullptr;
};

class FakeStore final : public SmartphoneStore
{
public:
    // The member is set with parentheses; braces could wrap the given array in another one.
    explicit FakeStore(nlohmann::json initial = nlohmann::json::array())
        : devices(std::move(initial))
    {}

    Result<nlohmann::json> list_devices() override
    {
        const std::lock_guard lock(mutex);
        threads.push_back(std::this_thread::get_id());
        ++lists;
        if (fail_lists)
            return Error(ErrorCode::busy, "database is locked");
        return devices;
    }

    Result<nlohmann::json> set_device_settings(const std::string& id,
                                               const DeviceSettingsChange& change) override
    {
        const std::lock_guard lock(mutex);
        threads.push_back(std::this_thread::get_id());
        // Fails before touching a device, so a failed write appears in threads but not in writes.
        if (fail_writes)
            return Error(ErrorCode::io, "database is locked");
        for (auto& d : devices) {
            if (d.value("device_id", std::string()) != id)
                continue;
            // Unset fields keep their stored value. The edit is made in place, so the next
            // list_devices shows it.
            if (change.enabled)
                d["enabled"] = *change.enabled;
            if (change.interval_seconds)
                d["interval_seconds"] = *change.interval_seconds;
            writes.push_back(id);
            return d;
        }
        return Error(ErrorCode::invalid_argument, "device_id mancante");
    }

    Result<nlohmann::json> list_saved_messages(const std::vector<std::string>& ids,
                                               std::int64_t limit) override
    {
        const std::lock_guard lock(mutex);
        ++summaries;
        summary_limit = limit;
        summary_ids = ids;
        // The total grows with each query, 1001 for the first and 1002 for the next, so a test can
        // tell whose answer is on screen.
        return nlohmann::json{{"items", nlohmann::json::array()}, {"total", total + summaries}};
    }

    Result<nlohmann::json> list_collections(const std::string& id) override
    {
        const std::lock_guard lock(mutex);
        return nlohmann::json::array({{{"collection_kind", "album"}, {"collection_id", id + "-a"}}});
    }

    std::mutex mutex;
    nlohmann::json devices;
    bool fail_writes = false;
    bool fail_lists = false;
    int lists = 0;
    int summaries = 0;
    std::int64_t total = 1000;
    std::int64_t summary_limit = 0;
    std::vector<std::string> summary_ids;
    std::vector<std::string> writes;
    std::vector<std::thread::id> threads;
};

// Defaults to an enabled phone without a schedule. The due field is false throughout, so due
// checks rest on interval, last_import and enabled; the catalog_count of 3 makes sums across
// phones predictable.
inline nlohmann::json phone(const std::string& id,
                            const std::string& name,
                            std::int64_t interval = 0,
                            std::int64_t last_import = 0,
                            bool enabled = true)
{
    return {{"device_id", id},
            {"device_name", name},
            {"enabled", enabled},
            {"interval_seconds", interval},
            {"cache_enabled", true},
            {"last_message_id", 0},
            {"latest_message_id", 0},
            {"last_import_at", last_import},
            {"last_result", ""},
            {"root_folder_id", ""},
            {"due", false},
            {"catalog_count", 3}};
}

} // namespace qv::pages::smartphone::test
