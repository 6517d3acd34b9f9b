#include "transfers/upload/upload_errors.h"

#include <array>
#include <filesystem>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/text/ascii.h"
#include "mtproto/errors.h"
#include "transfers/upload/upload_text.h"

namespace qv::transfers::upload {

namespace {

constexpr std::array<std::string_view, 15> kRecoverableTexts{
    "server closed the connection",
    "very old message",
    "older message",
    "disconnected",
    "connection reset",
    "connection aborted",
    "connection lost",
    "cannot send requests while disconnected",
    "not connected",
    "transport",
    "timeout",
    "failed to upload file part",
    "could not upload file part",
    "nonetype' object has no attribute 'send'",
    "nonetype object has no attribute 'send'",
};

bool is_cancel(const std::exception& error)
{
    if (dynamic_cast<const UploadCanceled*>(&error))
        return true;
    const auto* sys = dynamic_cast<const boost::system::system_error*>(&error);
    return sys && sys->code() == boost::asio::error::operation_aborted;
}

} // namespace

bool is_network_kind(const std::exception& error)
{
    if (dynamic_cast<const TelegramUploadDataLoss*>(&error))
        return true;
    if (const auto* client = dynamic_cast<const mtproto::ClientError*>(&error)) {
        switch (client->errc()) {
        case mtproto::ClientErrc::disconnected:
        case mtproto::ClientErrc::connection_lost:
        case mtproto::ClientErrc::connect_failed:
        case mtproto::ClientErrc::connection_reset:
        case mtproto::ClientErrc::timeout:
        case mtproto::ClientErrc::invalid_buffer:
        case mtproto::ClientErrc::upload_data_loss:
            return true;
        default:
            return false;
        }
    }
    if (const auto* sys = dynamic_cast<const boost::system::system_error*>(&error))
        return sys->code() != boost::asio::error::operation_aborted;
    return dynamic_cast<const std::system_error*>(&error) != nullptr;
}

std::string error_class_name(const std::exception& error)
{
    if (const auto* own = dynamic_cast<const mtproto::Error*>(&error))
        return std::string(own->kind_name());
    if (dynamic_cast<const TelegramUploadDataLoss*>(&error))
        return "TelegramUploadDataLoss";
    if (dynamic_cast<const UploadBackendRestart*>(&error))
        return "UploadBackendRestart";
    if (dynamic_cast<const UploadCanceled*>(&error))
        return "UploadCanceled";
    if (is_cancel(error))
        return "CancelledError";
    if (dynamic_cast<const std::filesystem::filesystem_error*>(&error) ||
        dynamic_cast<const std::system_error*>(&error) ||
        dynamic_cast<const boost::system::system_error*>(&error))
        return "OSError";
    if (dynamic_cast<const std::invalid_argument*>(&error))
        return "ValueError";
    if (dynamic_cast<const std::runtime_error*>(&error))
        return "RuntimeError";
    return "Exception";
}

std::string error_class_text(const std::exception& error)
{
    return error_class_name(error) + ": " + error.what();
}

bool is_recoverable_telegram_error(const std::exception& error)
{
    if (dynamic_cast<const UploadBackendRestart*>(&error))
        return true;
    if (is_rights_refusal(error))
        return false;
    const std::string text = text::to_lower_ascii(error_class_text(error));
    if (is_cancel(error) || text.find("canceled by user") != std::string::npos)
        return false;
    if (is_network_kind(error))
        return true;
    for (const auto& known : kRecoverableTexts)
        if (text.find(known) != std::string::npos)
            return true;
    return false;
}

bool is_rights_refusal(const std::exception& error)
{
    const auto* rpc = dynamic_cast<const mtproto::RpcError*>(&error);
    return rpc && (rpc->name() == "CHAT_ADMIN_REQUIRED" || rpc->name() == "CHAT_WRITE_FORBIDDEN" ||
                   rpc->name() == "CHANNEL_PRIVATE");
}

bool is_flood_like_error(const std::exception& error)
{
    if (const auto* rpc = dynamic_cast<const mtproto::RpcError*>(&error))
        if (rpc->name() == "FLOOD_WAIT" || rpc->name() == "FLOOD_PREMIUM_WAIT" || rpc->code() == 429)
            return true;
    const std::string text = text::to_lower_ascii(error_class_text(error));
    return text.find("http code 429") != std::string::npos || text.find("flood") != std::string::npos ||
           text.find("too many") != std::string::npos;
}

std::string safe_reason(const std::exception* error, std::size_t limit)
{
    if (!error)
        return {};
    std::string message = error->what();
    for (char& c : message)
        if (c == '\n' || c == '\r')
            c = ' ';
    std::string out(text::trim_ascii(message));
    if (out.empty())
        out = error_class_name(*error);
    return cut_characters(out, limit);
}

} // namespace qv::transfers::upload
