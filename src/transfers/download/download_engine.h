#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mtproto/client.h"
#include "storage/index/identifier_keys.h"
#include "transfers/download/download_tunables.h"

namespace qv {
class BlockingRunner;
class Clock;
class Loop;
} // namespace qv

// The chunked, resumable download of one stored message (or one multi-part group) to a local path. A large
// document comes down in aligned blocks, each kept as a file in `.<name>.qvparts` beside the destination
// and bound to the document by a manifest, so a stop of any kind resumes from the blocks on disk. Every
// path ends with one rename of a complete file onto the destination: a failure never leaves a truncated
// file there and never removes the one that was there.
namespace qv::transfers {

/// (current bytes, total bytes, seconds since the download began). It may throw DownloadPaused or
/// DownloadCancelled to stop the download; the error passes out unchanged and the resume state stays.
using DownloadProgress = std::function<void(std::int64_t current, std::int64_t total, double elapsed)>;

/// What a download runs on.
struct DownloadEnv
{
    BlockingRunner* runner = nullptr; // file writes, hashing and index reads; never the loop
    Clock* clock = nullptr;           // empty: the system clock
    DownloadTunables tunables = DownloadTunables::current();
    std::optional<std::filesystem::path> index_db; // empty: the settings' index
    storage::index::IdentifierKeys keys;           // the index's identifier cipher (maybe_decrypt)

    [[nodiscard]] Clock& time() const;
    [[nodiscard]] std::filesystem::path index_path() const;
};

/// A client of a striped download and the label its logs and results name it by.
struct LabelledClient
{
    std::shared_ptr<mtproto::Client> client;
    std::string label;
};

/// Told of each client a striped download gives up on, with its error.
using ClientFailureCallback = std::function<void(
    const std::shared_ptr<mtproto::Client>& client, const std::string& label, std::exception_ptr)>;

/// An integer id as stored, or the Fernet token of one decrypted with the index's keys.
[[nodiscard]] std::int64_t maybe_decrypt(const DownloadEnv& env, const std::string& value);

/// The message as `client` sees it (its own access hash and file reference), and its document when it
/// carries one. "Messaggio o media non trovato (ID=<id>)" when no peer candidate gives a message with media.
mtproto::Task<std::pair<mtproto::Message, std::optional<mtproto::Document>>> resolve_download_document(
    const DownloadEnv& env, mtproto::Client& client, std::string channel_id, std::string message_id);

/// The one-client download: blocks by `max_concurrency` workers. Returns the destination.
/// Thread: the client's loop.
mtproto::Task<std::string> download_file_async(const DownloadEnv& env,
                                               std::shared_ptr<mtproto::Client> client,
                                               std::string channel_id,
                                               std::string message_id,
                                               std::filesystem::path destination,
                                               DownloadProgress progress = {});
/// The same download, waited for from another thread without a bound; an error on the loop's own thread.
[[nodiscard]] Result<std::string> download_file(const DownloadEnv& env,
                                                std::shared_ptr<mtproto::Client> client,
                                                std::string channel_id,
                                                std::string message_id,
                                                std::filesystem::path destination,
                                                Loop& loop,
                                                DownloadProgress progress = {});

/// The message's document downloaded into `tmp_dir` (made 0700 when missing) under a name of its own, for a
/// caller that reads it and leaves the folder's clean-up to the application's exit; nothing on failure
/// (logged). Blocks like download_file.
[[nodiscard]] std::optional<std::filesystem::path>
download_file_to_temp(const DownloadEnv& env,
                      std::shared_ptr<mtproto::Client> client,
                      Loop& loop,
                      const std::string& channel_id,
                      const std::string& message_id,
                      const std::string& file_name,
                      const std::filesystem::path& tmp_dir);

/// The blocks of one file striped over several clients, one block at a time each; a client that fails is
/// left out and its block goes back to the queue. Thread: the clients' loop.
mtproto::Task<std::string> download_file_multi_client_async(const DownloadEnv& env,
                                                            std::vector<LabelledClient> clients,
                                                            std::string channel_id,
                                                            std::string message_id,
                                                            std::filesystem::path destination,
                                                            DownloadProgress progress = {},
                                                            ClientFailureCallback client_failure = {});

} // namespace qv::transfers
