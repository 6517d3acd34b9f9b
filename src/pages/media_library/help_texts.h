#pragma once

#include <string_view>
#include <utility>

// The help texts behind the media library page's info buttons: one (title, body) per command key.
namespace qv::pages::media_library {

struct ButtonDoc
{
    std::string_view title;
    std::string_view body;
};

inline constexpr std::string_view kFallbackDocTitle = "Documentazione";
inline constexpr std::string_view kFallbackDocBody =
    "Nessuna documentazione specifica disponibile per questo comando.";

/// The entry of the key, or the fallback pair for a key without one.
[[nodiscard]] ButtonDoc button_doc(std::string_view key);
/// Whether the key has an entry of its own.
[[nodiscard]] bool has_button_doc(std::string_view key);
/// The 21 keys, in table order.
[[nodiscard]] const std::pair<std::string_view, ButtonDoc>* library_button_docs(std::size_t* count);

} // namespace qv::pages::media_library
