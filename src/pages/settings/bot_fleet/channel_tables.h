#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// What the Bot Tokens tab's channel table and bot table show, as pure functions of what the decorations
// read and the report rows told the tab. Every per-channel map is keyed by each id variant of a channel, and
// every lookup tries them all, so one channel stored under different id forms is one channel.
// Thread: any.
namespace qv::pages::settings::bot_fleet {

struct ChannelMaps
{
    std::map<std::string, std::string> library_refs;             // variant -> library text
    std::map<std::string, std::set<std::string>> config;         // variant -> bots the libraries assign
    std::map<std::string, std::vector<nlohmann::json>> detected; // variant -> access rows
    std::map<std::string, std::set<std::string>> access;         // variant -> bots verified this session

    /// Replaces the three decoration maps (the verified names stay).
    void apply_decorations(const nlohmann::json& maps);
    /// Adds the bot under every variant of the channel.
    void remember_access(const std::string& channel_id, const std::string& bot_name);
};

[[nodiscard]] std::vector<std::string> channel_lookup_keys(const std::string& channel_id);
/// The record's id as text ("channel_id", number or text).
[[nodiscard]] std::string record_channel_id(const nlohmann::json& record);
/// `title`, else `name`, else the id, else `fallback`.
[[nodiscard]] std::string record_title(const nlohmann::json& record, const std::string& fallback = {});

/// The rows under any key, one per bot identity (rows without one are all kept).
[[nodiscard]] std::vector<nlohmann::json> detected_bots_for_channel(const ChannelMaps& maps,
                                                                    const std::string& channel_id);
[[nodiscard]] std::string channel_library_label(const ChannelMaps& maps,
                                                const std::string& channel_id,
                                                const std::string& fallback = {});
/// "Principale: ...", "Verificato: ...", "Assegnato: ..." or "Da verificare".
[[nodiscard]] std::string access_label_for_channel(const ChannelMaps& maps, const std::string& channel_id);
/// The "Permessi" label and its tooltip.
[[nodiscard]] std::pair<std::string, std::string>
detected_bots_label_for_channel(const ChannelMaps& maps, const std::string& channel_id);
/// (count, "{count} Bot admin"), (0, "") without a bot with access.
[[nodiscard]] std::pair<int, std::string> channel_bot_count_label(const ChannelMaps& maps,
                                                                  const std::string& channel_id);
/// Whether the channel counts as known (library, detected bot, verified or assigned names).
[[nodiscard]] bool channel_known(const ChannelMaps& maps, const std::string& channel_id);

/// One row of the bot table.
struct BotRowView
{
    bool read = false;
    bool send = false;
    bool edit = false;
    bool remove = false;
    bool access = false;
    bool complete = false;
    std::string role;
    std::string status;               // "messaggi ok", "accesso ok" or "assente"
    std::vector<std::string> missing; // "accesso assente" or the missing rights
};

[[nodiscard]] BotRowView bot_row_view(const nlohmann::json& row);
/// "{n} bot rilevati | ..." or the text for no row.
[[nodiscard]] std::string bot_table_summary(const std::vector<nlohmann::json>& rows);
/// Channels with a bot that may send, edit and delete ("pronti"), admin or not.
[[nodiscard]] int ready_channel_count(const ChannelMaps& maps, const std::vector<nlohmann::json>& channels);
/// Whether a row may send, edit and delete.
[[nodiscard]] bool row_has_message_rights(const nlohmann::json& row);

[[nodiscard]] std::string fix_confirmation(std::size_t total, const std::string& title);
[[nodiscard]] std::string assign_confirmation(std::size_t tokens,
                                              const std::vector<nlohmann::json>& channels);
[[nodiscard]] std::string nomination_confirmation(std::size_t tokens, std::size_t channels);

} // namespace qv::pages::settings::bot_fleet
