#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The library bots page's texts that depend on data only: the selection hint, the "Bot associati" cell,
// the names of bots, the assignment's summary and the mapping of an action's result. No Qt.
namespace qv::pages::server::library_bots {

/// A bot's name from its registry row: username, else label, else token_hint, else the key's first eight
/// characters.
[[nodiscard]] std::string bot_row_name(const nlohmann::ordered_json& row);

/// A library's responsible bot and additional bots, by name.
struct LibraryBotNames
{
    std::string primary;
    std::vector<std::string> additional;
};

/// The enabled links of list_library_bot_links grouped by library id; the primary link names the
/// responsible bot, the other links the additional ones, in the rows' order. A library without a primary
/// link whose link is that of its responsible bot (`responsible`, by library id: links written before
/// links had a primary flag) names it as the responsible bot, not as an additional one.
[[nodiscard]] std::map<std::int64_t, LibraryBotNames>
group_link_names(const std::vector<nlohmann::ordered_json>& links,
                 const std::map<std::int64_t, std::string>& responsible = {});

/// The "Bot associati" cell; an empty primary name falls back to `bot_label`.
[[nodiscard]] std::string associated_bots_text(LibraryBotNames names, const std::string& bot_label = {});

/// The hint under the status card for the target bots' labels and the number of target libraries.
[[nodiscard]] std::string selection_hint(const std::vector<std::string>& bot_labels, std::size_t libraries);

/// "Associazione {mode}: {done} nuove, {already} gia' presenti" and ", N errori." or ".".
[[nodiscard]] std::string
assignment_summary(const std::string& mode, int done, int already, std::size_t errors);

/// What an action's body gave back, as the page shows it.
struct ActionResult
{
    bool ok = false;
    std::string message;
    nlohmann::json payload; // null: none
};

/// An array of two or more values: ok = the first as a truth value, message = the second as text, payload =
/// the whole array; anything else: ok, "Operazione completata." and the value as payload.
[[nodiscard]] ActionResult map_action_result(const nlohmann::json& result);

/// A JSON value's truth: null, false, 0, "" and empty containers are false.
[[nodiscard]] bool json_truth(const nlohmann::json& value);

/// A JSON value as text: a string as it is, null as "", anything else in its JSON form.
[[nodiscard]] std::string json_text(const nlohmann::json& value);

/// The console lines of a payload's detail records (the array's third value): "OK"/"ERRORE", ": ", the
/// bot_name and " - " when set, "Libreria {library_id}: {message}".
[[nodiscard]] std::vector<std::string> detail_lines(const nlohmann::json& payload);

} // namespace qv::pages::server::library_bots
