#include "transfers/download/download_errors.h"

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "identities/scheduler/bot_runtime_manager.h"
#include "mtproto/errors.h"

namespace qv::transfers {

namespace {

std::string lower(std::string text)
{
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> needles)
{
    for (const auto needle : needles)
        if (text.find(needle) != std::string::npos)
            return true;
    return false;
}

/// The kind test that comes before any text: time-outs, connections and the file system.
std::optional<bool> transient_by_kind(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const DownloadPaused&) {
        return false;
    } catch (const DownloadCancelled&) {
        return false;
    } catch (const DownloadError& e) {
        if (e.code() == ErrorCode::io || e.code() == ErrorCode::timeout || e.code() == ErrorCode::unavailable)
            return true;
    } catch (const mtproto::ClientError& e) {
        switch (e.errc()) {
        case mtproto::ClientErrc::disconnected:
        case mtproto::ClientErrc::connection_lost:
        case mtproto::ClientErrc::connect_failed:
        case mtproto::ClientErrc::connection_reset:
        case mtproto::ClientErrc::timeout:
        case mtproto::ClientErrc::invalid_buffer:
            return true;
        default:
            break;
        }
    } catch (const std::filesystem::filesystem_error&) {
        return true;
    } catch (...) {
    }
    return std::nullopt;
}

} // namespace

void throw_integrity(const std::string& message)
{
    throw DownloadError(ErrorCode::io, message);
}

std::string error_message(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "errore sconosciuto";
    }
}

std::string error_kind_text(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const DownloadPaused& e) {
        return std::string("DownloadPaused: ") + e.what();
    } catch (const DownloadCancelled& e) {
        return std::string("DownloadCancelled: ") + e.what();
    } catch (const DownloadError& e) {
        return std::string(e.code() == ErrorCode::io ? "OSError" : error_code_name(e.code())) + ": " +
               e.what();
    } catch (const std::exception& e) {
        return mtproto::error_text(e);
    } catch (...) {
        return "Exception: errore sconosciuto";
    }
}

bool is_user_stop(const std::exception_ptr& error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const DownloadPaused&) {
        return true;
    } catch (const DownloadCancelled&) {
        return true;
    } catch (...) {
    }
    const auto text = lower(error_message(error));
    return contains_any(text, {kPausedMarker, kCancelledMarker, "annullato dall'utente", "pausa richiesta"});
}

bool is_runtime_unavailable(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const identities::scheduler::BotRuntimeUnavailable&) {
        return true;
    } catch (...) {
        return false;
    }
}

bool is_transient_download_error(const std::exception_ptr& error)
{
    if (!error || is_user_stop(error))
        return false;
    if (const auto by_kind = transient_by_kind(error))
        return *by_kind;
    const auto text = lower(error_kind_text(error));
    if (contains_any(text,
                     {"messaggio o media non trovato",
                      "file multipart senza parti",
                      "channelprivate",
                      "chatadminrequired",
                      "filereferenceexpired",
                      "file reference has expired",
                      "authkey",
                      "forbidden"}))
        return false;
    return contains_any(text,
                        {"request was unsuccessful",
                         "timeout",
                         "timed out",
                         "connection",
                         "disconnected",
                         "server closed",
                         "temporarily unavailable",
                         "rpc call failed",
                         "interrupted",
                         "connection reset"});
}

Error to_download_error(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const DownloadError& e) {
        return Error(e.code(), e.what());
    } catch (const mtproto::Error& e) {
        return mtproto::to_error(e);
    } catch (const std::filesystem::filesystem_error& e) {
        return Error(ErrorCode::io, e.what());
    } catch (const std::exception& e) {
        return Error(ErrorCode::unknown, e.what());
    } catch (...) {
        return Error(ErrorCode::unknown, "errore sconosciuto");
    }
}

} // namespace qv::transfers
