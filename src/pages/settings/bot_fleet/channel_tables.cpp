/*
 * Turns the stored decoration maps, the names verified this session and raw JSON access rows into
 * the labels, counts, tooltips and confirmation texts of the channel and bot tables. Two
 * ChannelMaps members write: apply_decorations refills three maps from one JSON object,
 * remember_access adds to the fourth. The free functions only read, and each per-channel lookup
 * first expands the id through channel_lookup_keys. Rows stay JSON until they are shown, so their
 * fields go through helpers that turn a missing field into empty text or false. The texts returned
 * are the Italian wording the user sees.
 */
#include "pages/settings/bot_fleet/channel_tables.h"

#include <algorithm>

#include "base/json_text.h"
#include "base/text/ascii.h"
#include "identities/bot_matrix_report.h"
#include "storage/formats/channel_id_forms.h"

namespace qv::pages::settings::bot_fleet {

namespace {

using nlohmann::json;

// Gives a field as trimmed text, or empty when it is missing, null or of another type, which
// callers take as "try the next field". Integers become decimal text, so an id stored as the
// number -1005 and one stored as " -1005 " read the same.
std::string text_of(const json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return {};
    if (it->is_string())
        return std::string(text::trim_ascii(it->get<std::string>()));
    if (it->is_number_integer())
        return std::to_string(it->get<std::int64_t>());
    return {};
}

bool flag_of(const json& row, const char* key)
{
    const auto it = row.find(key);
    return it != row.end() && qv::json::switch_value(*it);
}

// A row without the field, or with null in it, counts as active; only a present value that reads
// as off excludes it.
bool active(const json& row)
{
    const auto it = row.find("active");
    return it == row.end() || it->is_null() || flag_of(row, "active");
}

// One flag of the six is enough, so a plain member passes here although row_has_message_rights
// would refuse it.
bool any_access(const json& row)
{
    for (const char* key : {"can_read", "is_member", "is_admin", "can_send", "can_edit", "can_delete"})
        if (flag_of(row, key))
            return true;
    return false;
}

// Joins names in the set's sorted order. Four names give "a, b, c, d"; five give "a, b, c, d ...".
std::string first_four(const std::set<std::string>& names)
{
    std::string out;
    std::size_t i = 0;
    for (const auto& name : names) {
        // Reaching a fifth name is what proves the list is longer, so exactly four names get no
        // dots.
        if (i == 4) {
            out += " ...";
            break;
        }
        out += (i == 0 ? "" : ", ") + name;
        ++i;
    }
    return out;
}

// Returns the entry of the first variant that has one, whatever the entry holds, or null. The
// pointer leads into the map and must not outlive a change to that entry.
template <class Map> const typename Map::mapped_type* find_any(const Map& map, const std::string& channel_id)
{
    for (const auto& key : channel_lookup_keys(channel_id))
        if (const auto it = map.find(key); it != map.end())
            return &it->second;
    return nullptr;
}

} // namespace

void ChannelMaps::apply_decorations(const json& maps)
{
    // Clearing comes before any reading, so a section that is missing or is not an object leaves
    // its map empty instead of keeping the previous data.
    library_refs.clear();
    config.clear();
    detected.clear();
    // Values that are not text are kept as their JSON text, so the number 7 becomes "7".
    if (const auto it = maps.find("library_refs"); it != maps.end() && it->is_object())
        for (const auto& [key, value] : it->items())
            library_refs[key] = value.is_string() ? value.get<std::string>() : value.dump();
    if (const auto it = maps.find("bot_refs"); it != maps.end() && it->is_object())
        for (const auto& [key, value] : it->items()) {
            auto& set = config[key];
            // The bots of a channel may come as a list or as one bare string; both end up as a
            // set, which drops repeated names.
            if (value.is_array()) {
                for (const auto& v : value)
                    if (v.is_string())
                        set.insert(v.get<std::string>());
            } else if (value.is_string()) {
                set.insert(value.get<std::string>());
            }
        }
    if (const auto it = maps.find("detected"); it != maps.end() && it->is_object())
        for (const auto& [key, value] : it->items()) {
            auto& list = detected[key];
            // Entries that are not objects are dropped here, so later code can look fields up by
            // name in every stored row.
            if (value.is_array())
                for (const auto& row : value)
                    if (row.is_object())
                        list.push_back(row);
        }
}

void ChannelMaps::remember_access(const std::string& channel_id, const std::string& bot_name)
{
    const std::string channel(text::trim_ascii(channel_id));
    const std::string name(text::trim_ascii(bot_name));
    if (channel.empty() || name.empty())
        return;
    auto keys = channel_lookup_keys(channel);
    if (keys.empty())
        keys.push_back(channel);
    // The name goes in once per variant; readers that walk several variants therefore meet it
    // repeatedly and have to merge.
    for (const auto& key : keys)
        access[key].insert(name);
}

// Keeps the order of channel_id_variants, which decides the winner wherever a caller stops at the
// first match. Empty variants are dropped, so a blank id form never matches an entry stored under
// an empty key.
std::vector<std::string> channel_lookup_keys(const std::string& channel_id)
{
    std::vector<std::string> out;
    for (auto& v : storage::channel_id_variants(channel_id))
        if (!v.empty())
            out.push_back(std::move(v));
    return out;
}

std::string record_channel_id(const json& record)
{
    return text_of(record, "channel_id");
}

// A field holding only spaces counts as missing: a title of "  " with the name "Film" gives
// "Film".
std::string record_title(const json& record, const std::string& fallback)
{
    for (const char* key : {"title", "name", "channel_id"}) {
        std::string value = text_of(record, key);
        if (!value.empty())
            return value;
    }
    return fallback;
}

// Collects the rows of all variants, in variant order, and keeps the first row seen for each bot.
// The result holds copies, so callers may keep it after the maps change.
std::vector<json> detected_bots_for_channel(const ChannelMaps& maps, const std::string& channel_id)
{
    std::vector<json> out;
    std::set<std::string> seen;
    for (const auto& key : channel_lookup_keys(channel_id)) {
        const auto it = maps.detected.find(key);
        if (it == maps.detected.end())
            continue;
        for (const auto& row : it->second) {
            std::string identity;
            // The first filled field is the identity. A row with bot_sig "x" and bot_label "L" is
            // known as "x", so another row carrying only the label "L" counts as a different bot.
            for (const char* field : {"bot_sig", "token_sig", "bot_key", "bot_label"}) {
                identity = text_of(row, field);
                if (!identity.empty())
                    break;
            }
            if (!identity.empty() && !seen.insert(identity).second)
                continue;
            out.push_back(row);
        }
    }
    return out;
}

std::string
channel_library_label(const ChannelMaps& maps, const std::string& channel_id, const std::string& fallback)
{
    // Empty texts are passed over, so a blank entry under one variant does not hide a filled one
    // under another.
    for (const auto& key : channel_lookup_keys(channel_id))
        if (const auto it = maps.library_refs.find(key); it != maps.library_refs.end() && !it->second.empty())
            return it->second;
    return fallback;
}

// The strongest evidence wins: a detected primary bot, then names verified this session, then
// names assigned by the libraries. A weaker source is not mixed in once a stronger one has
// something to show.
std::string access_label_for_channel(const ChannelMaps& maps, const std::string& channel_id)
{
    for (const auto& row : detected_bots_for_channel(maps, channel_id))
        if (flag_of(row, "is_primary")) {
            std::string name = text_of(row, "display_name");
            if (name.empty())
                name = text_of(row, "bot_label");
            if (name.empty())
                name = text_of(row, "bot_username");
            return "Principale: " + name;
        }
    // remember_access stored each name under several variants; collecting into a set lists it
    // once.
    std::set<std::string> verified;
    for (const auto& key : channel_lookup_keys(channel_id))
        if (const auto it = maps.access.find(key); it != maps.access.end())
            verified.insert(it->second.begin(), it->second.end());
    if (!verified.empty())
        return "Verificato: " + first_four(verified);
    std::set<std::string> assigned;
    for (const auto& key : channel_lookup_keys(channel_id))
        if (const auto it = maps.config.find(key); it != maps.config.end())
            assigned.insert(it->second.begin(), it->second.end());
    if (!assigned.empty())
        return "Assegnato: " + first_four(assigned);
    return "Da verificare";
}

// Builds two texts from the same rows: a short label with at most four bots, and a tooltip with
// one line for every bot.
std::pair<std::string, std::string> detected_bots_label_for_channel(const ChannelMaps& maps,
                                                                    const std::string& channel_id)
{
    const auto rows = detected_bots_for_channel(maps, channel_id);
    if (rows.empty())
        return {"Non rilevati", ""};
    std::vector<std::string> entries;
    std::vector<std::string> lines;
    for (const auto& row : rows) {
        std::string name;
        for (const char* key : {"display_name", "bot_label", "bot_username", "bot_key"}) {
            name = text_of(row, key);
            if (!name.empty())
                break;
        }
        const std::string username = text_of(row, "bot_username");
        // A username replaces the chosen name unless that name already starts with "@". "Film Bot"
        // with the username "@film_bot" shows as "@film_bot"; without a username it stays "Film
        // Bot".
        if (name.rfind('@', 0) != 0 && !username.empty())
            name = username;
        if (name.empty())
            name = "bot";
        const bool primary = flag_of(row, "is_primary");
        entries.push_back((primary ? "*" : "") + name + " [" + identities::fleet::permission_short(row) +
                          "]");
        // A stated role wins; the flags are consulted only when it is empty, admin before member.
        std::string role = text_of(row, "role");
        if (role.empty())
            role = flag_of(row, "is_admin")    ? "admin"
                   : flag_of(row, "is_member") ? "membro"
                                               : "stato non noto";
        lines.push_back(name + (primary ? " (principale)" : "") + ": " + role + "; " +
                        identities::fleet::permission_detail(row));
    }
    std::string label;
    for (std::size_t i = 0; i < entries.size() && i < 4; ++i)
        label += (i == 0 ? "" : ", ") + entries[i];
    // Six bots give four entries followed by " +2".
    if (entries.size() > 4)
        label += " +" + std::to_string(entries.size() - 4);
    std::string tooltip;
    for (std::size_t i = 0; i < lines.size(); ++i)
        tooltip += (i == 0 ? "" : "\n") + lines[i];
    return {label, tooltip};
}

// A row counts when it is active and holds at least one flag of any_access, is_admin being just
// one of them.
std::pair<int, std::string> channel_bot_count_label(const ChannelMaps& maps, const std::string& channel_id)
{
    int count = 0;
    for (const auto& row : detected_bots_for_channel(maps, channel_id))
        if (active(row) && any_access(row))
            ++count;
    if (count == 0)
        return {0, ""};
    return {count, std::to_string(count) + " Bot admin"};
}

bool channel_known(const ChannelMaps& maps, const std::string& channel_id)
{
    // The library label is asked for without a fallback, so empty text means that no variant has
    // one.
    return !channel_library_label(maps, channel_id).empty() ||
           !detected_bots_for_channel(maps, channel_id).empty() ||
           find_any(maps.access, channel_id) != nullptr || find_any(maps.config, channel_id) != nullptr;
}

BotRowView bot_row_view(const json& row)
{
    BotRowView v;
    // Being a member or an admin counts as reading, even when can_read is absent.
    v.read = flag_of(row, "can_read") || flag_of(row, "is_member") || flag_of(row, "is_admin");
    v.send = flag_of(row, "can_send");
    v.edit = flag_of(row, "can_edit");
    v.remove = flag_of(row, "can_delete");
    v.access = v.read || v.send || v.edit || v.remove;
    // Completeness also requires is_admin, unlike row_has_message_rights. A row with all three
    // rights but no admin flag gets "accesso ok" and an empty missing list.
    v.complete = flag_of(row, "is_admin") && v.send && v.edit && v.remove;
    v.role = text_of(row, "role");
    if (v.role.empty())
        v.role = flag_of(row, "is_admin") ? "admin" : flag_of(row, "is_member") ? "membro" : "non noto";
    // Without access a single entry stands for everything; the separate rights are listed only for
    // a bot that has some access.
    if (!v.access) {
        v.missing.push_back("accesso assente");
    } else {
        if (!v.send)
            v.missing.push_back("invio");
        if (!v.edit)
            v.missing.push_back("modifica");
        if (!v.remove)
            v.missing.push_back("cancellazione");
    }
    v.status = v.complete ? "messaggi ok" : v.access ? "accesso ok" : "assente";
    return v;
}

// Accesses and absences add up to the row count, and complete rows are also counted as accesses.
// One full admin, one plain member and one row without flags give 3 rilevati, 2 accesso valido, 1
// completi, 1 assenti.
std::string bot_table_summary(const std::vector<json>& rows)
{
    if (rows.empty())
        return "Nessun bot rilevato per questo canale: usa Rileva bot o Controlla canale.";
    int access = 0;
    int complete = 0;
    int missing = 0;
    for (const auto& row : rows) {
        const auto v = bot_row_view(row);
        access += v.access ? 1 : 0;
        complete += v.complete ? 1 : 0;
        missing += v.access ? 0 : 1;
    }
    return std::to_string(rows.size()) + " bot rilevati | " + std::to_string(access) + " accesso valido | " +
           std::to_string(complete) + " permessi messaggi completi | " + std::to_string(missing) + " assenti";
}

bool row_has_message_rights(const json& row)
{
    return flag_of(row, "can_send") && flag_of(row, "can_edit") && flag_of(row, "can_delete");
}

int ready_channel_count(const ChannelMaps& maps, const std::vector<json>& channels)
{
    int ready = 0;
    for (const auto& channel : channels) {
        const auto rows = detected_bots_for_channel(maps, record_channel_id(channel));
        // One bot must hold all three rights by itself; a sender and a separate editor do not make
        // a channel ready. Several such bots still count the channel once.
        if (std::any_of(rows.begin(), rows.end(), row_has_message_rights))
            ++ready;
    }
    return ready;
}

std::string fix_confirmation(std::size_t total, const std::string& title)
{
    // The 8 seconds are plain text here and in assign_confirmation, so a change of the pause has
    // to be repeated in both wordings.
    return "Quiverly controllera' " + std::to_string(total) + " bot nel canale:\n\n" + title +
           "\n\nObiettivo: ogni bot deve poter inviare, modificare e cancellare messaggi.\n\nModalita "
           "prudente "
           "attiva:\n- una sola operazione alla volta\n- pausa minima 8 secondi tra le richieste\n- nessuna "
           "ricerca della massima velocita\n- se Telegram segnala FloodWait, il processo aspetta invece di "
           "forzare\n\nContinuare?";
}

std::string assign_confirmation(std::size_t tokens, const std::vector<json>& channels)
{
    std::string text = "Quiverly aggiungera o aggiornera " + std::to_string(tokens) + " bot su " +
                       std::to_string(channels.size()) + " canale/i.\n\nCanali:\n";
    // Nine channels give eight titles and a line of dots; a channel without title, name or id is
    // listed as "canale".
    for (std::size_t i = 0; i < channels.size() && i < 8; ++i)
        text += "- " + record_title(channels[i], "canale") + "\n";
    if (channels.size() > 8)
        text += "- ...\n";
    text += "\nPermessi assegnati ai bot:\n- scrittura messaggi\n- modifica messaggi\n- eliminazione "
            "messaggi\n\nModalita prudente attiva: una richiesta alla volta e pausa minima 8 secondi. "
            "L'obiettivo e evitare FloodWait, non finire il piu velocemente possibile.\n\nContinuare?";
    return text;
}

std::string nomination_confirmation(std::size_t tokens, std::size_t channels)
{
    // The pairs are the product of both counts: 3 tokens on 5 channels announce 15.
    return "Questa operazione aggiungera' o aggiornera' i bot selezionati come amministratori su " +
           std::to_string(channels) + " canale/i (" + std::to_string(tokens * channels) +
           " coppie bot/canale).\n\nDiritti assegnati: leggere, inviare, modificare e cancellare messaggi. "
           "Non assegna gestione info, ban utenti, pin, inviti o nomina altri admin.\n\nContinuare?";
}

} // namespace qv::pages::settings::bot_fleet
