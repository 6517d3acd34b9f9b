#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "mtproto/client.h"

// The upload engine's client over our Telegram layer: sends a file (a path, a window of one, or named bytes
// in memory) in parallel 512 KiB parts, honours the account's file and caption limits and the user's
// cancel, splits a large file into windows of itself, and forwards what it sent.
namespace qv::transfers::upload {

/// One part of a split file: a window of the source named <base>.001, <base>.002, ...
struct SplitPart
{
    std::string file_name;
    std::filesystem::path path;
    std::int64_t offset = 0;
    std::int64_t file_size = 0;
    int index = 0; // from 1
    int count = 0;

    [[nodiscard]] mtproto::UploadSource source() const;
};

/// Windows of `path` at most `limit` bytes each; never a copy on disk. invalid_argument for a limit under 1,
/// an io error for a file that cannot be measured.
[[nodiscard]] Result<std::vector<SplitPart>> split_file(const std::filesystem::path& path, std::int64_t limit);

/// What one send carries.
struct SendFileRequest
{
    mtproto::UploadSource file;
    std::string caption;
    bool force_document = true;
    bool supports_streaming = false;
    std::string file_name; // the file-name attribute; empty: the source's own name
    mtproto::Progress progress;
    int workers = 0; // parts in flight; 0: the client's part blocks
};

/// A source read from a path (its own base name), or named bytes.
[[nodiscard]] mtproto::UploadSource path_source(const std::filesystem::path& path);
[[nodiscard]] mtproto::UploadSource memory_source(std::string name, std::shared_ptr<const mtproto::Bytes> bytes);

/// Makes the progress callback of one transfer: (action, file name, total bytes).
using ProgressFactory = std::function<mtproto::Progress(const std::string& action, const std::string& file_name, std::int64_t total)>;

/// Thread: the client's executor for the coroutines; the setters from any thread.
class UploadClient
{
public:
    explicit UploadClient(std::shared_ptr<mtproto::Client> client, int parallel_upload_blocks = 3);

    [[nodiscard]] mtproto::Client& client() { return *m_client; }

    /// The largest single message: the override when set, else the account's limit (Premium or not).
    mtproto::Task<std::int64_t> max_file_size();
    /// Lowers the size of one message (the size of split parts); none: the account's limit.
    void set_max_file_size_override(std::optional<std::int64_t> bytes) { m_override_max_file_size = bytes; }

    /// Parts of one file in flight; returns (previous, new), new at least 1.
    std::pair<int, int> reset_upload_parallelism(int blocks);
    [[nodiscard]] int parallel_upload_blocks() const { return m_parallel_blocks.load(); }

    /// The longest caption sent: 1024 on bots, and for people without Premium.
    mtproto::Task<int> max_caption_length();

    /// true aborts the running transfer ("Upload canceled by user") and every send until cleared.
    void mark_upload_cancelled(bool cancelled) { m_cancel->store(cancelled); }

    /// Progress of transfers whose request carries none.
    void set_progress_factory(ProgressFactory factory) { m_progress_factory = std::move(factory); }

    /// Uploads and sends one document. UploadCanceled when the cancel flag is set before the message is
    /// sent; std::invalid_argument, before any part, for a caption longer than the account takes.
    mtproto::Task<mtproto::Message> send_file(mtproto::PeerRef entity, SendFileRequest request);

    /// Copies of sent messages in other chats (one entry per id).
    mtproto::Task<std::vector<std::optional<mtproto::Message>>>
    forward_messages(mtproto::PeerRef to, mtproto::PeerRef from, std::vector<mtproto::MessageId> ids);

private:
    std::shared_ptr<mtproto::Client> m_client;
    std::atomic<int> m_parallel_blocks;
    std::shared_ptr<std::atomic<bool>> m_cancel = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::int64_t> m_override_max_file_size;
    ProgressFactory m_progress_factory;
};

} // namespace qv::transfers::upload
