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

/// Every bot that may read the file is busy (its turns taken beyond their wait, or held elsewhere): the
/// same request may succeed in a moment, so its answer is a 503 with a retry time, and the bot is not
/// blamed for it.
class StreamBusy : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// No bot configured can read the channel (none known readable, none passed a probe): unlike StreamBusy,
/// asking again soon does not help until bots are granted it.
class NoChannelReader : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// The message texts the streamer's errors carry.
inline constexpr const char* kClientClosedText = "client ha chiuso la connessione";
inline constexpr const char* kRawPartialText = "raw_getfile parziale già scritto, retry non sicuro";
inline constexpr const char* kIterPartialText = "stream parziale già scritto, retry non sicuro";
/// How every "no client can take this now" failure of the streamer begins.
inline constexpr const char* kNoClientText = "Nessun client disponibile";

/// True when the message, lower-cased, names a vanished peer ("broken pipe", "connection reset", ...).
[[nodiscard]] bool is_client_disconnect_text(std::string_view message);
[[nodiscard]] bool is_client_disconnect(const std::exception& error);

/// The error's kind as the pool and the scheduler record it: the MTProto layer's kind names
/// ("FloodWaitError"), the streaming errors' class names ("FileNotFound"), "BotRuntimeUnavailable",
/// "CancelledError" for a cancellation, "Exception" otherwise.
[[nodiscard]] std::string error_kind_name(const std::exception& error);
/// "<kind>: <message>", as the classifiers read it.
[[nodiscard]] std::string error_kind_text(const std::exception& error);

/// True for a refusal for load: StreamBusy, the scheduler's refusal of a bot (BotRuntimeUnavailable), or
/// the streamer's "Nessun client disponibile…" (no client could take the range now). Answered 503 with a
/// retry time, never 500.
[[nodiscard]] bool is_refusal_for_load(const std::exception& error);

/// True for a cancellation of the running coroutine (operation_aborted).
[[nodiscard]] bool is_cancellation(const std::exception& error);

} // namespace qv::streaming
