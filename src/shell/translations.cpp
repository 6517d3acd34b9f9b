/*
 * Reads the JSON dictionary of the interface language and looks texts up in it.
 * load_translations_file gives the object that ui_text and section_text then search; a file that
 * cannot be used becomes an empty object, so after a failed load the lookups return their
 * fallbacks.
 */
#include "shell/translations.h"

#include <fstream>
#include <sstream>
#include <string>

#include "shell/startup_log.h"
#include "storage/settings/settings_constants.h"
#include "ui/icon_helpers.h"

namespace qv::shell {

std::filesystem::path translations_file(std::string_view code)
{
    return ui::resource_dir() / "translate" / (std::string(code) + ".json");
}

nlohmann::json load_translations_file()
{
    const std::string code = storage::settings::settings_constants().text("lenguages", "it");
    // An empty constant counts as unset and also leads to it.json.
    const std::filesystem::path file = translations_file(code.empty() ? "it" : code);
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in)
            throw std::runtime_error("file non trovato: " + file.string());
        std::ostringstream text;
        text << in.rdbuf();
        nlohmann::json parsed = nlohmann::json::parse(text.str());
        // A file holding a list or a bare text is valid JSON but is refused here, so callers can
        // count on an object.
        if (!parsed.is_object())
            throw std::runtime_error("il file non contiene un oggetto JSON: " + file.string());
        return parsed;
    } catch (const std::exception& e) {
        window_logger()->error("Errore lettura traduzioni: {}", e.what());
        return nlohmann::json::object();
    }
}

QString ui_text(const nlohmann::json& translations, std::string_view key, const QString& fallback)
{
    return section_text(translations, "ui", key, fallback);
}

QString section_text(const nlohmann::json& translations,
                     std::string_view section,
                     std::string_view key,
                     const QString& fallback)
{
    const nlohmann::json* table = &translations;
    if (!section.empty()) {
        // On a value that is no object, find gives end() instead of throwing, so no type check is
        // needed first.
        const auto found = translations.find(section);
        if (found == translations.end() || !found->is_object())
            return fallback;
        table = &*found;
    }
    if (!table->is_object())
        return fallback;
    const auto it = table->find(key);
    // A number or a nested object under the key takes the fallback too, as get<std::string> would
    // throw on it.
    if (it == table->end() || !it->is_string())
        return fallback;
    return QString::fromStdString(it->get<std::string>());
}

} // namespace qv::shell
