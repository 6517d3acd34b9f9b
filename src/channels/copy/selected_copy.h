#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/blocking_runner.h"
#include "base/clock.h"
#include "channels/copy/channel_backup.h"
#include "channels/copy/copy_index.h"
#include "mtproto/client.h"

// The copy of picked file-manager records to a channel, or to users or groups of the address book, by
// reference to the stored media, through the user account. A copy whose caption must differ gets its
// caption edited; copies to a channel can be registered in the index. Runs on the account's loop.
namespace qv::channels::copy {

struct CopyDestination
{
    std::string kind = "channel"; // channel, user, group
    std::string peer_id;
    std::string title;
    std::string username;
    std::int64_t access_hash = 0;
    std::string entity_type; // "chat": a basic group
};

/// One destination per element of a list, one for a record, or a bare id; missing kinds and titles take
/// the defaults; a kind other than user or group counts as channel.
[[nodiscard]] std::vector<CopyDestination>
destinations_from_json(const nlohmann::json& value, std::string default_kind, std::string default_label);

struct CopyJob
{
    std::string src_channel_id;
    std::int64_t src_message_id = 0;
    std::string source_caption, final_caption;
    std::string file_name, original_filename;
    double peso = 0;
    std::string file_id, date, type, ext, additional_info;
    std::string relative_folder_path;

    [[nodiscard]] static CopyJob from_json(const nlohmann::json& value);
    [[nodiscard]] nlohmann::json to_json() const;
};

struct SelectedCopyRequest
{
    std::vector<CopyDestination> destinations;
    std::vector<CopyJob> jobs;
    std::optional<std::string> register_base_path; // none: nothing registered; "" the root
};

/// Called on the loop.
struct SelectedCopyEvents
{
    std::function<void(const std::string&)> log;
    std::function<void(int processed, int total, const std::string& label)> progress;
};

struct SelectedCopyResult
{
    bool success = false;
    std::string message;
    int copied = 0;
    int errors = 0;
    int registered = 0;
};

struct SelectedCopyServices
{
    std::shared_ptr<mtproto::Client> client; // the user account, on the run's loop
    std::shared_ptr<CopyIndex> index;        // null: nothing registered
    identities::scheduler::AsyncBotRuntime* scheduler = nullptr;
    BlockingRunner* runner = nullptr;
    Clock* clock = nullptr;
};

/// "[Invia a utente]", "[Invia a gruppo]" or "[Invia a canale]".
[[nodiscard]] std::string destination_prefix(const std::string& kind);

/// The whole run; never throws but on cancellation. Uses the control's stop and pause (not its rate).
mtproto::Task<SelectedCopyResult> run_selected_copy(SelectedCopyServices services,
                                                    SelectedCopyRequest request,
                                                    SelectedCopyEvents events,
                                                    std::shared_ptr<BackupControl> control);

} // namespace qv::channels::copy
