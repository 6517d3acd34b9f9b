#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include "base/result.h"

namespace qv::transfers {

inline constexpr const char* kPausedMarker = "__quiverly_download_paused__";
inline constexpr const char* kCancelledMarker = "__quiverly_download_cancelled__";

/// A download failure with the kind callers decide by: io for the file system and the engine's integrity
/// checks (retried as transient), timeout for the watchdog, canceled for a stop, unknown for the rest.
class DownloadError : public std::runtime_error
{
public:
    DownloadError(ErrorCode code, const std::string& message)
        : std::runtime_error(message)
        , m_code(code)
    {}

    [[nodiscard]] ErrorCode code() const { return m_code; }

private:
    ErrorCode m_code;
};

/// Raised by a caller's progress callback to stop a download and keep its resume state.
class DownloadPaused final : public DownloadError
{
public:
    DownloadPaused()
        : DownloadError(ErrorCode::canceled, kPausedMarker)
    {}
};

class DownloadCancelled final : public DownloadError
{
public:
    DownloadCancelled()
        : DownloadError(ErrorCode::canceled, kCancelledMarker)
    {}
};

/// The engine's own integrity failures ("chunk vuoto", "download incompleto", the multipart checks).
[[noreturn]] void throw_integrity(const std::string& message);

/// The error's text as logs and lease releases show it.
[[nodiscard]] std::string error_message(const std::exception_ptr& error);
/// "<kind>: <message>", as the classifiers read it.
[[nodiscard]] std::string error_kind_text(const std::exception_ptr& error);

/// A pause or a cancel raised by the caller.
[[nodiscard]] bool is_user_stop(const std::exception_ptr& error);
/// The bot scheduler refused the lease.
[[nodiscard]] bool is_runtime_unavailable(const std::exception_ptr& error);
/// A failure a later try of the same client may clear: time-outs, lost connections, the file system and
/// the engine's integrity checks, and the texts Telegram clients use for passing faults.
[[nodiscard]] bool is_transient_download_error(const std::exception_ptr& error);

/// The Error of a download that ended with `error`.
[[nodiscard]] Error to_download_error(const std::exception_ptr& error);

} // namespace qv::transfers
