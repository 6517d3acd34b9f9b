#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::launcher {

inline constexpr const char* kActivationFileName = "quiverly.activation.json";
inline constexpr std::chrono::milliseconds kActivationDeadline{2400};

/// What a client needs of the activation file.
struct ActivationInfo
{
    long pid = 0;
    std::string host;
    int port = 0;
    std::string token;
};

/// The two Qt local socket names of a data root: "quiverly-<d>", "quiverly-main-<d>", where <d> is the first
/// 16 hex digits of the SHA-1 of the resolved absolute path in native form (UTF-8).
[[nodiscard]] std::vector<std::string> local_socket_names(const std::filesystem::path& root_dir);
/// Where both sides put those sockets: inside the resolved data root (0700), never in the shared temporary
/// folder, where another local user could take the names first. The socket files carry the names above.
[[nodiscard]] std::vector<std::string> local_socket_paths(const std::filesystem::path& root_dir);

/// `host` when it is ::1, localhost or 127.0.0.1, else 127.0.0.1: the client only ever talks to loopback.
[[nodiscard]] std::string activation_host(std::string_view host);

/// Reads the fields the client uses; nullopt when the text is not a JSON object.
[[nodiscard]] std::optional<ActivationInfo> parse_activation_info(std::string_view json_text);

/// The request line: {"cmd":"activate","token":"<token>"} and a line feed.
[[nodiscard]] std::string activation_request_line(std::string_view token);

/// The listener's reply to one request text (already trimmed or not): "ok" or "denied", without the line
/// feed. A JSON object is valid when its `cmd` in lower case is "activate" and its `token` is the token;
/// any other text when it begins with "activate:" followed by the token (blanks around it allowed).
/// Tokens are compared in constant time.
[[nodiscard]] std::string activation_reply(std::string_view request, std::string_view expected_token);

/// The activation file's text: pid, host 127.0.0.1, port, token, created_at, qlocal_names in this order;
/// indent 2.
[[nodiscard]] std::string activation_file_text(
    long pid, int port, std::string_view token, double created_at, const std::vector<std::string>& names);

/// A fresh token: 24 random bytes as 48 lower-case hexadecimal characters.
[[nodiscard]] std::string new_activation_token();

/// The client: TCP first, then the local sockets, until the running instance answered or the deadline passed.
/// Every step writes a boot line.
[[nodiscard]] bool request_activation(const std::filesystem::path& root_dir,
                                      std::chrono::milliseconds deadline = kActivationDeadline);

/// One TCP attempt with the activation file of `root_dir`.
[[nodiscard]] bool tcp_activate(const std::filesystem::path& root_dir);

} // namespace qv::launcher
