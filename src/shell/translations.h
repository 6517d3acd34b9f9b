#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include <QString>

/// The interface texts: one dictionary per language, `translate/<lang>.json` in the resource directory.
/// Thread: any.
namespace qv::shell {

/// translate/<code>.json of the resource directory.
[[nodiscard]] std::filesystem::path translations_file(std::string_view code);

/// The window's dictionary: the file of the language constant `lenguages` (default "it"); an empty object
/// when the file is missing or cannot be read or parsed (logged "Errore lettura traduzioni: ...").
[[nodiscard]] nlohmann::json load_translations_file();

/// translations["ui"][key] when it is a text, else `fallback`.
[[nodiscard]] QString
ui_text(const nlohmann::json& translations, std::string_view key, const QString& fallback);

/// translations[section][key] (an empty `section`: translations[key]) when it is a text, else `fallback`.
[[nodiscard]] QString section_text(const nlohmann::json& translations,
                                   std::string_view section,
                                   std::string_view key,
                                   const QString& fallback);

} // namespace qv::shell
