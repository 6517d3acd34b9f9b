#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "mtproto/client.h"
#include "smartphone/device_rows.h"
#include "storage/index/identifier_keys.h"
#include "storage/index/smartphone_store.h"

namespace qv {
class BlockingRunner;
} // namespace qv

// The phone backup import of one account: discovery registers the phones whose tagged backups arrived in
// Saved Messages since the last discovery; an import gives every new item of the chosen phones a folder
// and a files row, one short transaction per message, and stores how far it got per phone and account.
// Both run as coroutines on the account's loop; their database steps run on the blocking runner, in
// order. Only the tagged messages cross the network (Telegram's own search), read oldest first as one
// stream of ascending ids, so a stored cursor never passes a message not yet processed.
namespace qv::smartphone {

/// (current, total, text); total 0: no known total. Called on the loop's thread.
using ImportProgress = std::function<void(std::int64_t current, std::int64_t total, const std::string& text)>;
/// True when the run must stop; asked once per message received.
using CancelCheck = std::function<bool()>;

/// A failure with the text the user is shown.
class ImportError final : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct DiscoveryResult
{
    std::string status = "done"; // or "cancelled"
    std::int64_t scanned = 0;
    std::optional<std::int64_t> found; // distinct device ids seen; none when cancelled
    std::vector<storage::index::SmartphoneDevice> devices;

    [[nodiscard]] nlohmann::json to_json() const;
};

struct ImportResult
{
    std::string status = "done"; // or "cancelled"
    std::int64_t scanned = 0;
    std::int64_t imported = 0;
    std::int64_t skipped_existing = 0;
    std::int64_t skipped_non_gallery = 0;
    std::vector<std::string> devices; // the sorted ids of the chosen devices
    std::int64_t folders_created = 0;
    std::int64_t collections = 0;

    [[nodiscard]] nlohmann::json to_json() const;
};

struct ImportServices
{
    BlockingRunner* runner = nullptr; // required
    Clock* clock = nullptr;           // none: the system clock
    /// The bound on every Telegram call of a run (connect, the own user, the newest message, each page).
    std::chrono::milliseconds call_timeout{60000};
    /// The identifier cipher; none: IdentifierKeys::current(), read on the runner.
    std::function<storage::index::IdentifierKeys()> keys;
};

class SmartphoneImportService
{
public:
    SmartphoneImportService(std::shared_ptr<mtproto::Client> client,
                            std::filesystem::path db_path,
                            std::string root_folder_id,
                            ImportServices services);

    mtproto::Task<DiscoveryResult> discover_devices(ImportProgress progress = {}, CancelCheck cancel = {});
    mtproto::Task<ImportResult> import_new(std::vector<std::string> device_ids = {},
                                           bool due_only = false,
                                           ImportProgress progress = {},
                                           CancelCheck cancel = {});

    /// Empty until the first run resolved the index of the settings when none was given.
    [[nodiscard]] const std::filesystem::path& db_path() const { return m_db_path; }

private:
    struct Saved
    {
        std::string peer_id;
        std::int64_t max_id = 0;
    };

    class Run;

    std::shared_ptr<mtproto::Client> m_client;
    std::filesystem::path m_db_path;
    std::string m_root_folder_id;
    ImportServices m_services;
    TouchedFolders m_touched; // kept for the service's life: each repair covers every folder touched so far
};

/// An error the import treats as a dropped link: the client's connection failures and time-outs, an
/// operating-system I/O error, or a text that says the link is gone.
[[nodiscard]] bool is_disconnect_error(const std::exception& error);

} // namespace qv::smartphone
