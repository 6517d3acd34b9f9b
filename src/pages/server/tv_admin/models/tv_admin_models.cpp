/*
 * Turns stored strings and plain values into the decisions and wording of an administration page,
 * with no state kept between calls beyond constant tables. Text is matched in two ways: the state
 * and label tables need an exact match, while the icon and user row rules look for fragments, so
 * the order of their tests decides the result. The channel builders turn library records into
 * selector entries or invite choices. The timer decision parses its settings through the helpers
 * at the top, which report unreadable text as an empty optional instead of throwing.
 */
#include "pages/server/tv_admin/models/tv_admin_models.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

namespace qv::pages::server::tv_admin {

namespace {

// The token names are views of string literals, so copies of these pairs stay valid for the whole
// run.
constexpr StateTokens kInfo{"info_bg", "info_text"};
constexpr StateTokens kSuccess{"success_bg", "success_text"};
constexpr StateTokens kWarning{"warning_bg", "warning_text"};
constexpr StateTokens kDanger{"danger_bg", "danger_text"};
constexpr StateTokens kDisabled{"disabled_bg", "disabled_text"};

std::string lower(std::string_view text)
{
    std::string out(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // plain char can give for non-ASCII bytes.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool has(const std::string& text, std::initializer_list<std::string_view> words)
{
    return std::any_of(
        words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

std::string trimmed(std::string_view text)
{
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos)
        return {};
    // A non-blank character exists by now, so the backward search succeeds too: " 6 " has begin 1
    // and last 1, giving length 1.
    return std::string(text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1));
}

std::optional<std::int64_t> whole_number(const std::string& text)
{
    const std::string t = trimmed(text);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    // The whole trimmed text must be consumed: "6" passes, while "6h", "6.5" and numbers too large
    // for 64 bits give nullopt.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size())
        return std::nullopt;
    return value;
}

/// A decimal number cut to whole seconds ("1700000000.75" is 1700000000).
std::optional<std::int64_t> seconds_of(const std::string& text)
{
    const std::string t = trimmed(text);
    if (t.empty())
        return std::nullopt;
    try {
        std::size_t used = 0;
        const double value = std::stod(t, &used);
        // std::stod stops at the first character it can't use and also accepts "nan" and "inf", so
        // both cases are refused here.
        if (used != t.size() || !std::isfinite(value))
            return std::nullopt;
        return static_cast<std::int64_t>(std::trunc(value));
    } catch (const std::exception&) {
        // std::stod throws when there is no number or it is out of range for a double; both become
        // nullopt.
        return std::nullopt;
    }
}

} // namespace

const std::vector<StateToken>& STATE_TOKENS()
{
    // Built once on the first call, so the returned reference stays valid for later callers.
    static const std::vector<StateToken> table{
        {"creato", kInfo},
        {"inviato", kSuccess},
        {"pendente", kWarning},
        {"accettato", kSuccess},
        {"scaduto", kWarning},
        {"revocato", kDanger},
        {"errore", kDanger},
        {"cancellato", kDisabled},
        {"joined", kSuccess},
        {"allowed", kWarning},
        {"invited", kWarning},
        {"missing_on_channel", kDanger},
        {"sincronizzato", kSuccess},
        {"invitato", kWarning},
        {"nel DB ma non nel canale", kWarning},
        {"da verificare", kInfo},
    };
    return table;
}

std::optional<StateTokens> state_tokens(std::string_view state)
{
    // The comparison is case-sensitive, so "errore" is found and "Errore" is not.
    for (const auto& entry : STATE_TOKENS())
        if (entry.state == state)
            return entry.tokens;
    return std::nullopt;
}

std::optional<StateTokens> user_row_tokens(std::string_view permissions_summary)
{
    // Tested first so that one joined channel outweighs pending ones: "a:invited b:joined" gives
    // success.
    if (permissions_summary.find(":joined") != std::string_view::npos)
        return kSuccess;
    if (permissions_summary.find(":invited") != std::string_view::npos ||
        permissions_summary.find(":allowed") != std::string_view::npos)
        return kWarning;
    return std::nullopt;
}

// Fragments are searched in the lowercased title, so specific actions must come before general
// words. "Pulisci backup in eccesso" gives "backup", not "delete", and "Rileva canali libreria"
// gives "refresh", although "canal" words come last.
std::string action_icon_key(std::string_view title, std::string_view variant)
{
    const std::string t = lower(title);
    if (has(t, {"backup"}))
        return "backup";
    if (has(t, {"sincronizza", "stato reale"}))
        return "sync";
    if (has(t, {"rileva", "nomi canali"}))
        return "refresh";
    if (has(t, {"salva"}))
        return "settings";
    if (has(t, {"rimuovi", "pulisci"}))
        return "delete";
    // The danger variant only matters once the earlier words have failed: "Revoca accesso" becomes
    // "blacklist" with it and "users" without it.
    if (has(t, {"ban"}) || variant == "danger")
        return "blacklist";
    if (has(t, {"invita", "invito"}))
        return "telegram";
    if (has(t, {"utente", "accesso", "canale"}))
        return "users";
    return "info";
}

std::string short_action_label(std::string_view title)
{
    static const std::vector<std::pair<std::string_view, std::string_view>> labels{
        {"Salva impostazioni", "Salva"},
        {"Rileva canali libreria", "Rileva canali"},
        {"Aggiorna nomi canali", "Nomi canali"},
        {"Controlla backup ora", "Backup ora"},
        {"Aggiorna/Sincronizza stato reale", "Stato reale"},
        {"Pulisci backup in eccesso", "Pulisci"},
        {"Sincronizza utenti canale", "Utenti canale"},
        {"Invita utente con canali", "Invita"},
        {"Reinvia invito", "Reinvia"},
        {"Rigenera invito", "Rigenera"},
        {"Revoca invito", "Revoca invito"},
        {"Associa utente a canale", "Associa"},
        {"Revoca accesso", "Revoca"},
        {"Rimuovi dal canale", "Rimuovi"},
        {"Banna/Sblocca", "Ban"},
    };
    for (const auto& [full, label] : labels)
        if (full == title)
            return std::string(label);
    return std::string(title);
}

ChannelCombo load_channel_combo(const std::vector<LibraryChannel>& channels, std::string_view stored_id)
{
    ChannelCombo combo;
    combo.entries.push_back({"Seleziona un canale", ""});
    std::set<std::string> seen;
    for (const auto& channel : channels) {
        // The insert both tests and records the id, so the first channel with a given id supplies
        // the label.
        if (channel.channel_id.empty() || !seen.insert(channel.channel_id).second)
            continue;
        combo.entries.push_back({channel.label, channel.channel_id});
    }
    const std::string stored(stored_id);
    if (stored.empty())
        return combo;
    // Keeps a stored choice that the library lacks: with channels A and B and stored X, the
    // entries are placeholder, X, A, B and selected is 1.
    if (!seen.contains(stored))
        combo.entries.insert(combo.entries.begin() + 1, {stored, stored});
    for (std::size_t i = 0; i < combo.entries.size(); ++i)
        if (combo.entries[i].id == stored) {
            combo.selected = static_cast<int>(i);
            return combo;
        }
    for (std::size_t i = 0; i < combo.entries.size(); ++i)
        if (combo.entries[i].text == stored) {
            combo.selected = static_cast<int>(i);
            return combo;
        }
    return combo;
}

std::vector<InviteChannel> available_invite_channels(std::string_view master,
                                                     std::string_view backup,
                                                     const std::vector<LibraryChannel>& channels)
{
    std::vector<InviteChannel> out;
    if (!master.empty())
        out.push_back({std::string(master), "Master DB app - " + std::string(master), true});
    // One channel serving as both master and backup is listed once, under the master label.
    if (!backup.empty() && backup != master)
        out.push_back({std::string(backup), "Backup utenti - " + std::string(backup), true});
    for (const auto& channel : channels)
        if (!channel.channel_id.empty())
            out.push_back({channel.channel_id, "Libreria - " + channel.label, true});
    return out;
}

AutoTick auto_tick(const AutoTickInput& input)
{
    auto hours = whole_number(input.interval_hours);
    auto last = seconds_of(input.last_check);
    // One unreadable value resets both, so the pair becomes six hours since the epoch.
    if (!hours || !last) {
        hours = 6;
        last = 0;
    }
    // Intervals below one hour count as one. With "6" and a last check of 1700000000, the check is
    // due from 1700021600 on.
    if (input.now - *last < std::max<std::int64_t>(1, *hours) * 3600)
        return AutoTick::too_early;
    // The wait ends when now equals retry_after, and the default 0 never blocks a present-day
    // time.
    if (input.retry_after > input.now)
        return AutoTick::backing_off;
    if (input.worker_running)
        return AutoTick::busy;
    if (trimmed(input.backup_channel).empty())
        return AutoTick::no_backup_channel;
    if (!input.has_client)
        return AutoTick::no_client;
    return AutoTick::scan;
}

std::string cleanup_text(std::int64_t deleted, std::int64_t stale)
{
    // Both counts are printed even when zero.
    return "Pulizia: " + std::to_string(deleted) + " backup eliminati, " + std::to_string(stale) +
           " da eliminare (client non disponibile)";
}

std::string invite_text(std::string_view username, int sent_links, int total, int links)
{
    // The "@" is added here, so the name is expected without it. Values 2, 3, 3 read "2/3 link
    // inviati (3 link creati)".
    return "Invito gestito per @" + std::string(username) + ": " + std::to_string(sent_links) + "/" +
           std::to_string(total) + " link inviati (" + std::to_string(links) + " link creati).";
}

} // namespace qv::pages::server::tv_admin
