#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The TV-app administration page's rules that need no widget: row colours, action icons and labels, the
// channel selectors' entries, the invite dialog's channels, the automatic check's decision and the
// outcome texts. Pure functions, any thread.
namespace qv::pages::server::tv_admin {

inline constexpr int AUTOCHECK_TICK_MS = 60000;
/// After a failed automatic check the next one waits this long, until one succeeds.
inline constexpr std::int64_t kAutoCheckRetrySeconds = 600;

/// A row's colours as theme token names.
struct StateTokens
{
    std::string_view background, text;

    friend bool operator==(const StateTokens&, const StateTokens&) = default;
};

struct StateToken
{
    std::string_view state;
    StateTokens tokens;
};

/// Every coloured state text with its tokens; any other text keeps the table's colours.
[[nodiscard]] const std::vector<StateToken>& STATE_TOKENS();
[[nodiscard]] std::optional<StateTokens> state_tokens(std::string_view state);
/// "Utenti Master": ":joined" among the user's permissions is success, else ":invited" or ":allowed" warning.
[[nodiscard]] std::optional<StateTokens> user_row_tokens(std::string_view permissions_summary);

/// The icon key of an action from its full title and its variant, first match winning.
[[nodiscard]] std::string action_icon_key(std::string_view title, std::string_view variant);
/// The button's short label; a title without one is shown whole.
[[nodiscard]] std::string short_action_label(std::string_view title);

struct LibraryChannel
{
    std::string channel_id, label;
};

struct ComboEntry
{
    std::string text, id;

    friend bool operator==(const ComboEntry&, const ComboEntry&) = default;
};

struct ChannelCombo
{
    std::vector<ComboEntry> entries; // the placeholder first
    int selected = 0;
};

/// A channel selector's entries and selection for a stored id: the placeholder, the stored id when no
/// library channel has it, then the library channels (empty and repeated ids skipped).
[[nodiscard]] ChannelCombo load_channel_combo(const std::vector<LibraryChannel>& channels,
                                              std::string_view stored_id);

struct InviteChannel
{
    std::string channel_id, label;
    bool checked = true;
};

/// The invite dialog's channels: the master, the backup when it differs, then the library channels.
[[nodiscard]] std::vector<InviteChannel> available_invite_channels(
    std::string_view master, std::string_view backup, const std::vector<LibraryChannel>& channels);

enum class AutoTick
{
    too_early,         // the interval has not passed since last_backup_check
    backing_off,       // a failed automatic check waits its retry time
    busy,              // a worker runs
    no_backup_channel, // none stored
    no_client,         // no account connected
    scan,
};

struct AutoTickInput
{
    std::string interval_hours = "6"; // check_interval_hours as stored
    std::string last_check = "0";     // last_backup_check as stored
    std::int64_t now = 0;             // seconds since the epoch
    std::int64_t retry_after = 0;     // 0: no failure waiting
    bool worker_running = false;
    std::string backup_channel;
    bool has_client = false;
};

[[nodiscard]] AutoTick auto_tick(const AutoTickInput& input);

/// The clean-up's outcome: what was deleted and what is still over the limit.
[[nodiscard]] std::string cleanup_text(std::int64_t deleted, std::int64_t stale);
/// An invite's outcome: the links delivered of the records made, and the links made.
[[nodiscard]] std::string invite_text(std::string_view username, int sent_links, int total, int links);

} // namespace qv::pages::server::tv_admin
