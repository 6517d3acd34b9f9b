#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "mtproto/types.h"

namespace qv {
class Clock;
}

// Building callback data and the buttons that carry it: the 64-byte rule, the short keys that stand for
// identifiers too long (or too virtual) to carry, labels and icons.
namespace qv::bot {

/// "callback incompleta", "callback Telegram oltre 64 byte".
class CallbackDataError : public std::invalid_argument
{
public:
    using std::invalid_argument::invalid_argument;
};

/// Short keys live 7200 s in memory.
inline constexpr double kShortKeyLifetimeSec = 7200.0;

struct VirtualFileKey
{
    std::string mid, cid;
    double ts = 0; // monotonic
};

struct AppPackageKey
{
    bool file = false;
    std::string folder_id, mid, cid, file_name;
    double ts = 0; // monotonic
};

/// The short-key maps (process memory; lost at restart). Thread: the bot loop only.
struct CallbackKeyMaps
{
    std::map<std::string, VirtualFileKey, std::less<>> virtual_files;
    std::map<std::string, AppPackageKey, std::less<>> app_packages;

    /// Drops the keys made more than 7200 s before `now` (monotonic seconds).
    void prune(double now);
};

/// prefix:part:…; every piece trimmed. Throws CallbackDataError.
[[nodiscard]] std::string callback_data(std::string_view prefix,
                                        std::initializer_list<std::string_view> parts);

/// An inline button with that data (primary for lib:a, success for lib:f); none, with a warning, when the
/// data is invalid.
[[nodiscard]] std::optional<mtproto::InlineButton>
inline_button(std::string label, std::string_view prefix, std::initializer_list<std::string_view> parts);
[[nodiscard]] mtproto::InlineButton direct_inline_button(std::string label,
                                                         std::string_view data,
                                                         std::optional<mtproto::ButtonStyle> style = {});
[[nodiscard]] mtproto::InlineButton url_button(std::string label, std::string url);
void append_button(std::vector<mtproto::InlineButton>& row, std::optional<mtproto::InlineButton> button);

/// White space collapsed; longer than `max_chars` code points: the first max(1, max_chars − 3), "...".
[[nodiscard]] std::string ellipsize_label(std::string_view text, std::size_t max_chars = 48);

/// The file icon for a `file:` ident, else 📁.
[[nodiscard]] std::string item_icon(std::string_view ident, std::string_view name);

[[nodiscard]] bool is_virtual_file_ref(std::string_view message, std::string_view channel);
/// A leading "file:" dropped, split at the last colon.
[[nodiscard]] std::pair<std::string, std::string> split_file_ident(std::string_view ident);

/// 16 hex digits of SHA-1 over the identifiers, the monotonic nanoseconds and a random fraction.
[[nodiscard]] std::string make_short_key(std::initializer_list<std::string_view> identifiers, Clock& clock);

[[nodiscard]] std::string remember_virtual_file_callback(CallbackKeyMaps& maps,
                                                         Clock& clock,
                                                         std::string_view message,
                                                         std::string_view channel);
[[nodiscard]] std::string sendfile_callback_data(CallbackKeyMaps& maps,
                                                 Clock& clock,
                                                 std::string_view message,
                                                 std::string_view channel);
[[nodiscard]] std::string
app_package_callback_data(CallbackKeyMaps& maps, Clock& clock, std::string_view folder);
[[nodiscard]] std::string app_package_file_callback_data(CallbackKeyMaps& maps,
                                                         Clock& clock,
                                                         std::string_view folder,
                                                         std::string_view message,
                                                         std::string_view channel,
                                                         std::string_view file_name = {});

/// The folder of apppkg:/apppkgkey: data; empty otherwise or for a key not in the map.
[[nodiscard]] std::string resolve_app_package_callback(const CallbackKeyMaps& maps, std::string_view data);

struct AppPackageFile
{
    std::string folder_id, mid, cid, file_name;
};

[[nodiscard]] AppPackageFile resolve_app_package_file_callback(const CallbackKeyMaps& maps,
                                                               std::string_view data);

} // namespace qv::bot
