#include "transfers/upload/upload_client.h"

// GCC 12 misreads Asio's pooled coroutine-frame allocation as a new/delete mismatch once frames are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "transfers/upload/upload_errors.h"
#include "transfers/upload/upload_text.h"

namespace qv::transfers::upload {

namespace fs = std::filesystem;

namespace {

constexpr int kBotCaptionLimit = 1024;
constexpr int kPremiumCaptionLimit = 4096;

bool is_abort(const std::exception& e)
{
    const auto* sys = dynamic_cast<const boost::system::system_error*>(&e);
    return sys && sys->code() == boost::asio::error::operation_aborted;
}

} // namespace

mtproto::UploadSource SplitPart::source() const
{
    mtproto::UploadSource s;
    s.path = path;
    s.offset = offset;
    s.length = file_size;
    s.file_name = file_name;
    return s;
}

Result<std::vector<SplitPart>> split_file(const fs::path& path, std::int64_t limit)
{
    if (limit < 1)
        return Error(ErrorCode::invalid_argument, "split limit must be at least one byte");
    std::error_code ec;
    const auto size = static_cast<std::int64_t>(fs::file_size(path, ec));
    if (ec)
        return Error(ErrorCode::io, "cannot measure " + path.string() + ": " + ec.message());
    const std::int64_t count = std::max<std::int64_t>(1, (size + limit - 1) / limit);
    if (count > 999)
        return Error(ErrorCode::invalid_argument, "a split into more than 999 parts");
    const std::string base = path.filename().string();
    std::vector<SplitPart> parts;
    for (std::int64_t i = 0; i < count; ++i) {
        SplitPart part;
        part.index = static_cast<int>(i + 1);
        part.count = static_cast<int>(count);
        part.file_name = fmt::format("{}.{:03}", base, part.index);
        part.path = path;
        part.offset = i * limit;
        part.file_size = std::min(limit, size - part.offset);
        parts.push_back(std::move(part));
    }
    return parts;
}

mtproto::UploadSource path_source(const fs::path& path)
{
    mtproto::UploadSource s;
    s.path = path;
    s.file_name = path.filename().string();
    return s;
}

mtproto::UploadSource memory_source(std::string name, std::shared_ptr<const mtproto::Bytes> bytes)
{
    mtproto::UploadSource s;
    s.memory = std::move(bytes);
    s.file_name = std::move(name);
    return s;
}

UploadClient::UploadClient(std::shared_ptr<mtproto::Client> client, int parallel_upload_blocks)
    : m_client(std::move(client))
    , m_parallel_blocks(std::max(1, parallel_upload_blocks))
{}

mtproto::Task<std::int64_t> UploadClient::max_file_size()
{
    if (m_override_max_file_size)
        co_return *m_override_max_file_size;
    const mtproto::User me = co_await m_client->get_me();
    const std::int64_t account = me.premium && !me.is_bot ? mtproto::kUploadLimitPremium : mtproto::kUploadLimitFree;
    const std::int64_t served = m_client->upload_size_limit();
    co_return served > 0 ? std::min(account, served) : account;
}

std::pair<int, int> UploadClient::reset_upload_parallelism(int blocks)
{
    const int fresh = std::max(1, blocks);
    return {m_parallel_blocks.exchange(fresh), fresh};
}

mtproto::Task<int> UploadClient::max_caption_length()
{
    const mtproto::User me = co_await m_client->get_me();
    co_return me.premium && !me.is_bot ? kPremiumCaptionLimit : kBotCaptionLimit;
}

mtproto::Task<mtproto::Message> UploadClient::send_file(mtproto::PeerRef entity, SendFileRequest request)
{
    if (m_cancel->load())
        throw UploadCanceled();
    mtproto::DocAttributes attributes;
    attributes.file_name = request.file_name.empty() ? request.file.file_name : request.file_name;
    if (attributes.file_name.empty())
        attributes.file_name = request.file.path.filename().string();
    // A caption is the file's index entry: refused whole before the first part, never cut short.
    const int caption_limit = co_await max_caption_length();
    if (utf16_length(request.caption) > static_cast<std::size_t>(caption_limit))
        throw std::invalid_argument(fmt::format("Didascalia oltre {} caratteri: {}", caption_limit, attributes.file_name));
    mtproto::SendFileOptions options;
    options.caption.text = std::move(request.caption);
    options.force_document = request.force_document;
    options.supports_streaming = request.supports_streaming;
    options.attributes = attributes;
    options.upload.parallel_parts = request.workers > 0 ? request.workers : m_parallel_blocks.load();
    options.upload.cancel = m_cancel;
    if (request.progress) {
        options.upload.progress = std::move(request.progress);
    } else if (m_progress_factory) {
        const std::int64_t total = request.file.memory ? static_cast<std::int64_t>(request.file.memory->size())
                                   : request.file.length >= 0 ? request.file.length
                                                              : static_cast<std::int64_t>(fs::file_size(request.file.path));
        options.upload.progress = m_progress_factory("upload", attributes.file_name, total);
    }
    // The client sends the message only after the last part (and sends a part again that Telegram found
    // missing); the cancel flag is read before every part, so a cancel during the parts sends nothing.
    try {
        co_return co_await m_client->send_file(std::move(entity), std::move(request.file), std::move(options));
    } catch (const std::exception& e) {
        if (is_abort(e) && m_cancel->load())
            throw UploadCanceled();
        throw;
    }
}

mtproto::Task<std::vector<std::optional<mtproto::Message>>>
UploadClient::forward_messages(mtproto::PeerRef to, mtproto::PeerRef from, std::vector<mtproto::MessageId> ids)
{
    co_return co_await m_client->forward_messages(std::move(to), std::move(from), std::move(ids));
}

} // namespace qv::transfers::upload
