#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

// The upload engine's own errors and the rules that tell a failure worth another attempt from one that
// is not.
namespace qv::transfers::upload {

/// A transfer lost data or its confirmation (a stall, a part Telegram never acknowledged): always retried.
/// Its own kind, not a runtime error.
class TelegramUploadDataLoss final : public std::exception
{
public:
    explicit TelegramUploadDataLoss(std::string message)
        : m_message(std::move(message))
    {}

    [[nodiscard]] const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

/// The shared main-account lane was restarted under a transfer: always recoverable.
class UploadBackendRestart final : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// The account's lane could not start (its channel unreachable, no connection): every file would fail the
/// same way, so the run ends at once on it.
class UploadLaneNotStarted final : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kUploadCanceledText = "Upload canceled by user";

/// The user cancelled the running transfer: never retried.
class UploadCanceled final : public std::runtime_error
{
public:
    UploadCanceled()
        : std::runtime_error(std::string(kUploadCanceledText))
    {}
};

/// The name an error is known by in logs and rules ("ConnectionError", "TelegramUploadDataLoss", "OSError").
[[nodiscard]] std::string error_class_name(const std::exception& error);
/// "<class name>: <message>".
[[nodiscard]] std::string error_class_text(const std::exception& error);

/// Whether another attempt may succeed: a lane restart yes; Telegram's refusals of rights (admin
/// required, writing forbidden, private channel) and the user's cancel no; network kinds and the
/// known network texts yes; anything else no.
[[nodiscard]] bool is_recoverable_telegram_error(const std::exception& error);

/// RETRY_NET_ERRORS by kind: the client layer's connection, time-out, transport and data-loss failures,
/// operating-system errors (file systems included) and our own data loss.
[[nodiscard]] bool is_network_kind(const std::exception& error);

/// Telegram's refusals of rights in a chat: admin required, writing forbidden, private channel. Another
/// attempt through the same identity cannot succeed.
[[nodiscard]] bool is_rights_refusal(const std::exception& error);

/// A flood wait, an HTTP 429 or a text that says so.
[[nodiscard]] bool is_flood_like_error(const std::exception& error);

/// The error's message on one line, trimmed, its class name when empty, cut to `limit` characters;
/// empty for none.
[[nodiscard]] std::string safe_reason(const std::exception* error, std::size_t limit = 220);

} // namespace qv::transfers::upload
