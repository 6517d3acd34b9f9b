#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv::streaming {

/// A message or its media cannot be found (also a range outside the file, or no client at all).
class FileNotFound : public std::runtime_error
{
public:
    FileNotFound()
        : std::runtime_error("File not found")
    {}

    explicit FileNotFound(const std::string& message)
        : std::runtime_error(message)
    {}
};

/// A stream failed after bytes of its range reached the destination: never answered by another client,
/// since the destination cannot take the same bytes twice.
class PartialStreamWriteError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// The player closed the range request while bytes were being sent: a quiet end.
class ClientStreamClosed : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// The message texts the streamer's errors carry.
inline constexpr const char* kClientClosedText = "client ha chiuso la connessione";
inline constexpr const char* kRawPartialText = "raw_getfile parziale già scritto, retry non sicuro";
inline constexpr const char* kIterPartialText = "stream parziale già scritto, retry non sicuro";

/// True when the message, lower-cased, names a vanished peer ("broken pipe", "connection reset", ...).
[[nodiscard]] bool is_client_disconnect_text(std::string_view message);
[[nodiscard]] bool is_client_disconnect(const std::exception& error);

/// The error's kind as the pool and the scheduler record it: the MTProto layer's kind names
/// ("FloodWaitError"), the streaming errors' class names ("FileNotFound"), "BotRuntimeUnavailable",
/// "CancelledError" for a cancellation, "Exception" otherwise.
[[nodiscard]] std::string error_kind_name(const std::exception& error);
/// "<kind>: <message>", as the classifiers read it.
[[nodiscard]] std::string error_kind_text(const std::exception& error);

/// True for a cancellation of the running coroutine (operation_aborted).
[[nodiscard]] bool is_cancellation(const std::exception& error);

} // namespace qv::streaming
