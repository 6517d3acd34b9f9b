#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mtproto/client.h"
#include "transfers/upload/upload_run.h"

namespace qv {
class Loop;
}

// The product's services of one watched-folder run: the account's lane and the channel's bot lanes, the
// bot records and their promotion, the landed-message check, and the small pool their blocking work runs
// on. The window's upload page and qvctl compose a run through it.
namespace qv::transfers::upload {

struct UploadKitOptions
{
    std::shared_ptr<mtproto::ClientFactory> factory;
    std::filesystem::path data_root; // upload_resume/ and the bots' sessions
    std::filesystem::path db_path;   // database.db
    const UploadTunables* tunables = nullptr; // none: the process's
    std::optional<std::vector<std::string>> clock_check_urls; // none: the lanes' default
    bool bots = true; // false: no bot lane, no records, no promotion
};

/// The user's connected client, the loop it runs on (which outlives the kit) and its session.
struct UploadAccount
{
    std::shared_ptr<mtproto::Client> client;
    Loop* loop = nullptr;
    std::string session_string;
    mtproto::ClientOptions options;
};

class UploadRunKit
{
public:
    UploadRunKit(UploadKitOptions options, UploadAccount account, std::string channel_id);
    ~UploadRunKit(); // close()
    UploadRunKit(const UploadRunKit&) = delete;
    UploadRunKit& operator=(const UploadRunKit&) = delete;

    /// What UploadRun is built with; valid while the kit lives.
    [[nodiscard]] const UploadRunServices& services() const;

    /// After the run: the process's upload bot pools closed on the account's loop (unless another run
    /// still uses them), the pool stopped. Idempotent; blocking, never on the account's loop.
    void close(bool close_bot_pools = true);

private:
    struct Parts;
    std::unique_ptr<Parts> m;
};

} // namespace qv::transfers::upload
