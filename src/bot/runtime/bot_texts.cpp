/*
 * Loads the bot's texts from a JSON file into one document and answers lookups of the form
 * "section.key" from it. load() reports failure through its Result, while shipped() keeps one such
 * result for the process and turns a failure into an exception. fill() gets its pattern from
 * text(), so an unknown key fails in the same way for both. The schema is a fixed table that
 * neither load() nor text() consults: a key the file lacks shows up only when it is looked up.
 */
#include "bot/runtime/bot_texts.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "storage/settings/bot_plugin_config.h"

namespace qv::bot {

const BotTexts::Schema& BotTexts::schema()
{
    // Built once at the first call. An empty list means the text takes no placeholders.
    static const Schema kSchema{
        {"buttons.back", {}},
        {"buttons.close", {}},
        {"buttons.close_ticket", {}},
        {"buttons.my_tickets", {}},
        {"buttons.open_ticket", {}},
        {"buttons.reply", {}},
        {"errors.banned", {}},
        {"errors.config_invalid", {}},
        {"errors.config_not_found", {"path"}},
        {"errors.data_invalid", {}},
        {"errors.file_not_found", {}},
        {"errors.orig_not_found", {}},
        {"help.admin_header", {}},
        {"help.admin_subheader", {}},
        {"help.user_header", {}},
        {"help.user_subheader", {}},
        {"help.user_tickets_header", {}},
        {"help.open_ticket_prompt", {}},
        {"help.admin_new_ticket", {"tid", "uname", "uid", "text"}},
        {"help.admin_reply_user", {"tid", "uname", "uid", "text"}},
        {"help.admin_view_user_header", {"target"}},
        {"help.conv_user_line", {"uname", "uid", "timestamp", "txt"}},
        {"help.conv_admin_line", {"timestamp", "txt"}},
        {"help.notification_reply_to_user", {"tid", "text"}},
        {"help.reply_prompt_admin", {"tid"}},
        {"help.reply_prompt_user", {"tid"}},
        {"help.reply_sent_confirmation", {}},
        {"help.ticket_closed_by_mod", {"tid"}},
        {"help.ticket_not_found", {}},
        {"help.ticket_opened", {"tid"}},
        {"help.ticket_sent_support", {}},
        {"login.disabled", {}},
        {"login.banned", {}},
        {"login.pending", {}},
        {"login.registered", {}},
        {"login.prompt", {}},
        {"login.sent", {}},
        {"login.admin_request", {"user", "uid", "username", "text"}},
        {"login.decided", {"outcome", "admin"}},
        {"login.handled", {}},
        {"login.roles", {}},
        {"login.durations", {}},
        {"messages.no_files", {}},
    };
    return kSchema;
}

std::filesystem::path BotTexts::resource_file()
{
    // resources/ is laid out as the resource folder: resources/plugin/bot/languages.json ships as
    // <resource folder>/plugin/bot/languages.json.
    return storage::settings::bot_plugin_resource_dir() / "languages.json";
}

Result<BotTexts> BotTexts::load(const std::filesystem::path& file)
{
    // Binary mode hands the parser the bytes as they stand, without newline translation.
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return Error(ErrorCode::not_found, "languages.json non trovato: " + file.string());
    std::ostringstream buffer;
    buffer << in.rdbuf();
    BotTexts texts;
    try {
        // The parser reports bad syntax by throwing; the catch turns that into an Error, so
        // callers have one failure path to check.
        texts.m_texts = nlohmann::json::parse(buffer.str());
    } catch (const nlohmann::json::parse_error& e) {
        return Error(ErrorCode::invalid_argument,
                     "languages.json non valido (" + file.string() + "): " + e.what());
    }
    // A document such as [] is valid JSON, but text() could find no section in it.
    if (!texts.m_texts.is_object())
        return Error(ErrorCode::invalid_argument,
                     "languages.json non valido (" + file.string() + "): atteso oggetto");
    return texts;
}

const BotTexts& BotTexts::shipped()
{
    // The Result is kept even when it holds an error, so the file is read once and a later change
    // to it is not seen by this process.
    static const Result<BotTexts> kShipped = load(resource_file());
    // The throw stands outside the static's initialiser on purpose of order: an initialiser that
    // throws would run again at the next call and read the file anew.
    if (!kShipped.ok())
        throw ErrorException(kShipped.error());
    return kShipped.value();
}

// Splits the key at its first dot: "help.ticket_opened" looks for "ticket_opened" in the section
// "help", and further dots would belong to the item's name. The reference returned points into
// m_texts, so it lasts no longer than this object.
const std::string& BotTexts::text(std::string_view key) const
{
    const auto dot = key.find('.');
    if (dot != std::string_view::npos) {
        const auto section = m_texts.find(std::string(key.substr(0, dot)));
        if (section != m_texts.end() && section->is_object()) {
            const auto item = section->find(std::string(key.substr(dot + 1)));
            // An item that is not a string counts as missing; get_ref would throw a different
            // exception type for it.
            if (item != section->end() && item->is_string())
                return item->get_ref<const std::string&>();
        }
    }
    throw MissingText("testo del bot mancante: " + std::string(key));
}

// Scans for brace pairs without nesting: "{tid}: {text} {tid}" gives tid, then text. An empty {}
// is left out.
std::vector<std::string> BotTexts::placeholders(std::string_view text)
{
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '{')
            continue;
        const auto close = text.find('}', i + 1);
        // With no closing brace left, nothing further on can be a placeholder either.
        if (close == std::string_view::npos)
            break;
        std::string name(text.substr(i + 1, close - i - 1));
        if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end())
            out.push_back(std::move(name));
        i = close;
    }
    return out;
}

// Copies the pattern and replaces each closed {name}. Values may come in any order, those the
// pattern does not use are ignored, and the first of two with the same name wins.
std::string BotTexts::fill(std::string_view key,
                           const std::vector<std::pair<std::string, std::string>>& values) const
{
    const std::string& pattern = text(key);
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const auto close = pattern[i] == '{' ? pattern.find('}', i + 1) : std::string::npos;
        // A brace that is never closed is copied as ordinary text.
        if (close == std::string::npos) {
            out += pattern[i];
            continue;
        }
        const std::string_view name(pattern.data() + i + 1, close - i - 1);
        const auto value =
            std::find_if(values.begin(), values.end(), [&](const auto& pair) { return pair.first == name; });
        if (value == values.end())
            throw MissingText("segnaposto {" + std::string(name) + "} senza valore in " + std::string(key));
        // The value goes straight to the output and is not scanned again. With tid "7" and text
        // "{tid}", the pattern "{tid}: {text}" gives "7: {tid}", so braces typed by a user stay as
        // typed.
        out += value->second;
        i = close;
    }
    return out;
}

} // namespace qv::bot
