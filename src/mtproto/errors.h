#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace mtproto {

/// Base of everything this layer throws inside coroutines; boundaries convert with to_error.
class Error : public std::exception
{
public:
    /// "FloodWaitError", "ConnectionError", ...: the exact-case names classifiers match.
    [[nodiscard]] virtual std::string_view kind_name() const noexcept = 0;

    [[nodiscard]] const char* what() const noexcept override { return m_what.c_str(); }

protected:
    std::string m_what;
};

/// Every error Telegram returns.
class RpcError final : public Error
{
public:
    /// `raw_name` as sent ("FLOOD_WAIT_30"); `request` the Telegram method ("messages.sendMedia").
    RpcError(int code, std::string raw_name, std::string request);

    [[nodiscard]] std::string_view kind_name() const noexcept override { return m_kind; }

    [[nodiscard]] int code() const { return m_code; }

    [[nodiscard]] const std::string& name() const { return m_name; } // "FLOOD_WAIT"

    [[nodiscard]] const std::string& raw_name() const { return m_raw_name; } // "FLOOD_WAIT_30"

    [[nodiscard]] std::optional<int> value() const { return m_value; }

    [[nodiscard]] std::optional<int> seconds() const; // for *_WAIT names
    [[nodiscard]] std::optional<int> dc() const;      // for *_MIGRATE names

    [[nodiscard]] const std::string& description() const { return m_description; }

    [[nodiscard]] const std::string& request() const { return m_request; }

private:
    int m_code;
    std::string m_raw_name, m_name, m_kind, m_description, m_request;
    std::optional<int> m_value;
};

enum class ClientErrc
{
    disconnected,
    connection_lost,
    connect_failed,
    connection_reset,
    timeout,
    session_locked,
    entity_not_found,
    invalid_buffer,
    upload_data_loss,
    format,
    media_unavailable,
    unexpected_answer,
    not_implemented, // a method the simulator does not serve yet
};

/// Local failures of the client.
class ClientError final : public Error
{
public:
    [[nodiscard]] std::string_view kind_name() const noexcept override;

    [[nodiscard]] ClientErrc errc() const { return m_errc; }

    [[nodiscard]] int transport_code() const { return m_transport_code; }

    /// What the text names: the answer of unexpected_answer ("upload.fileCdnRedirect"), the detail of
    /// upload_data_loss and format, the method of not_implemented; empty for the others.
    [[nodiscard]] const std::string& detail() const { return m_detail; }

    /// For session_locked: the other process that holds the session file, when one is known to (0: a
    /// client of this process, or no holder could be named).
    [[nodiscard]] long holder_pid() const { return m_holder_pid; }

    [[nodiscard]] static ClientError disconnected();
    [[nodiscard]] static ClientError connection_lost();
    [[nodiscard]] static ClientError connect_failed(int attempts);
    [[nodiscard]] static ClientError connection_reset();
    [[nodiscard]] static ClientError timeout(double seconds);
    [[nodiscard]] static ClientError session_locked();
    /// session_locked, held by the live process `pid`: it will not let go while that process runs.
    [[nodiscard]] static ClientError session_held_by(long pid);
    [[nodiscard]] static ClientError entity_not_found(std::string_view ref);
    [[nodiscard]] static ClientError invalid_buffer(int transport_code);
    [[nodiscard]] static ClientError upload_data_loss(std::string_view detail);
    [[nodiscard]] static ClientError format(std::string_view detail);
    [[nodiscard]] static ClientError media_unavailable(int dc_id);
    [[nodiscard]] static ClientError unexpected_answer(std::string_view answer);
    [[nodiscard]] static ClientError not_implemented(std::string_view method);

private:
    ClientError(ClientErrc errc, std::string what, int transport_code = 0, std::string detail = {});
    ClientErrc m_errc;
    int m_transport_code;
    std::string m_detail;
    long m_holder_pid = 0;
};

/// Telegram no longer takes the key the call came on (unregistered or revoked): a client drops a kept key of
/// another data centre on this and agrees a new one.
[[nodiscard]] bool refuses_key(const RpcError& error);

/// What a resent auth.signIn or auth.checkPassword gets when the first one landed and only its answer was
/// lost (the code or the password's SRP round is used up): the key may be signed in all the same, so the
/// client asks the key before it believes the refusal.
[[nodiscard]] bool may_follow_a_landed_sign_in(const RpcError& error);

/// The product's own wording for a normalised Telegram error name; "X" stands for the name's number.
/// Unknown names get a generic text.
[[nodiscard]] std::string rpc_description(std::string_view name, std::optional<int> value);

/// kind_name + ": " + what() for this layer's errors, as the classifiers build it; other exceptions give
/// "<kind>: <what>" with a generic kind.
[[nodiscard]] std::string error_text(const std::exception& error);

/// A Result error for any exception of this layer: flood waits carry retry_after.
[[nodiscard]] qv::Error to_error(const std::exception& error);

} // namespace mtproto
