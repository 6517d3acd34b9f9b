#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

// The bot's texts (languages.json: sections of named Italian texts), read from the program's own
// resources, never from a copy in the data root.
namespace qv::bot {

/// A key the file does not hold, or a placeholder it has no value for: fails the one operation.
class MissingText : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class BotTexts
{
public:
    /// Every key the bot reads and the placeholders each may use.
    using Schema = std::vector<std::pair<std::string, std::vector<std::string>>>;
    [[nodiscard]] static const Schema& schema();

    /// <resource folder>/plugin/bot/languages.json (resources/plugin/bot in the source tree).
    [[nodiscard]] static std::filesystem::path resource_file();
    /// A missing file, bad JSON or a document that is not an object is the error.
    [[nodiscard]] static Result<BotTexts> load(const std::filesystem::path& file);
    /// The resources' texts, read at the first call and kept for the process; throws ErrorException
    /// when that file cannot be used (every later call throws the same).
    [[nodiscard]] static const BotTexts& shipped();

    /// "section.key"; throws MissingText.
    [[nodiscard]] const std::string& text(std::string_view key) const;
    /// The text with each {name} replaced by its value; throws MissingText for an unknown key or a
    /// placeholder without a value.
    [[nodiscard]] std::string fill(std::string_view key,
                                   const std::vector<std::pair<std::string, std::string>>& values) const;
    /// The {names} a text holds, in order, without repeats.
    [[nodiscard]] static std::vector<std::string> placeholders(std::string_view text);

private:
    nlohmann::json m_texts;
};

} // namespace qv::bot
