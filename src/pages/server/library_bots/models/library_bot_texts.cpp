#include "pages/server/library_bots/models/library_bot_texts.h"

namespace qv::pages::server::library_bots {

namespace {

std::string field(const nlohmann::ordered_json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string joined(const std::vector<std::string>& names, std::size_t first, const char* separator)
{
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < first; ++i)
        out += (i == 0 ? "" : separator) + names[i];
    if (names.size() > first)
        out += " +" + std::to_string(names.size() - first);
    return out;
}

} // namespace

std::string bot_row_name(const nlohmann::ordered_json& row)
{
    for (const char* key : {"username", "label", "token_hint"})
        if (auto name = field(row, key); !name.empty())
            return name;
    return field(row, "bot_key").substr(0, 8);
}

std::map<std::int64_t, LibraryBotNames>
group_link_names(const std::vector<nlohmann::ordered_json>& links,
                 const std::map<std::int64_t, std::string>& responsible)
{
    struct Named
    {
        std::string key;
        std::string name;
    };

    std::map<std::int64_t, std::pair<std::string, std::vector<Named>>> grouped;
    for (const auto& link : links) {
        const auto it = link.find("library_id");
        const std::int64_t id = it != link.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
        if (id <= 0)
            continue;
        auto& [primary, others] = grouped[id];
        const auto flag = link.find("is_primary");
        if (flag != link.end() && json_truth(*flag) && primary.empty())
            primary = bot_row_name(link);
        else
            others.push_back({field(link, "bot_key"), bot_row_name(link)});
    }
    std::map<std::int64_t, LibraryBotNames> out;
    for (auto& [id, group] : grouped) {
        auto& [primary, others] = group;
        LibraryBotNames names{primary, {}};
        const auto owner = responsible.find(id);
        for (auto& other : others) {
            if (names.primary.empty() && owner != responsible.end() && !owner->second.empty() &&
                other.key == owner->second)
                names.primary = other.name;
            else
                names.additional.push_back(std::move(other.name));
        }
        out[id] = std::move(names);
    }
    return out;
}

std::string associated_bots_text(LibraryBotNames names, const std::string& bot_label)
{
    if (names.primary.empty())
        names.primary = bot_label;
    if (!names.primary.empty() && !names.additional.empty())
        return "Responsabile: " + names.primary + " | Aggiuntivi: " + joined(names.additional, 3, ", ");
    if (!names.primary.empty())
        return "Responsabile: " + names.primary;
    if (!names.additional.empty())
        return "Aggiuntivi: " + joined(names.additional, 4, ", ");
    return "Nessun bot: modalità diretta";
}

std::string selection_hint(const std::vector<std::string>& bot_labels, std::size_t libraries)
{
    const std::string bots = bot_labels.size() == 1 ? bot_labels.front()
                             : bot_labels.empty()   ? std::string("nessun bot selezionato")
                                                    : std::to_string(bot_labels.size()) + " bot selezionati";
    const std::string libs = libraries > 0 ? std::to_string(libraries) + " libreria/e"
                                           : std::string("nessuna libreria selezionata");
    return "Selezione attuale: " + bots + " \u2022 " + libs +
           ". Responsabile richiede un solo bot; Aggiuntivo e Admin possono usare piu' bot.";
}

std::string assignment_summary(const std::string& mode, int done, int already, std::size_t errors)
{
    std::string out = "Associazione " + mode + ": " + std::to_string(done) + " nuove, " +
                      std::to_string(already) + " gia' presenti";
    return errors > 0 ? out + ", " + std::to_string(errors) + " errori." : out + ".";
}

bool json_truth(const nlohmann::json& value)
{
    if (value.is_null())
        return false;
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number_integer())
        return value.get<std::int64_t>() != 0;
    if (value.is_number())
        return value.get<double>() != 0.0;
    if (value.is_string())
        return !value.get_ref<const std::string&>().empty();
    return !value.empty();
}

std::string json_text(const nlohmann::json& value)
{
    if (value.is_null())
        return {};
    return value.is_string() ? value.get<std::string>() : value.dump();
}

ActionResult map_action_result(const nlohmann::json& result)
{
    if (result.is_array() && result.size() >= 2)
        return {json_truth(result[0]), json_text(result[1]), result};
    return {true, "Operazione completata.", result};
}

std::vector<std::string> detail_lines(const nlohmann::json& payload)
{
    std::vector<std::string> out;
    if (!payload.is_array() || payload.size() < 3 || !payload[2].is_array())
        return out;
    for (const auto& detail : payload[2]) {
        if (!detail.is_object())
            continue;
        std::string line = json_truth(detail.value("ok", nlohmann::json())) ? "OK: " : "ERRORE: ";
        if (const auto name = json_text(detail.value("bot_name", nlohmann::json())); !name.empty())
            line += name + " - ";
        line += "Libreria " + json_text(detail.value("library_id", nlohmann::json())) + ": " +
                json_text(detail.value("message", nlohmann::json()));
        out.push_back(std::move(line));
    }
    return out;
}

} // namespace qv::pages::server::library_bots
