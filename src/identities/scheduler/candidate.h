#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::identities {
struct BotTokenRecord;
}

namespace qv::identities::scheduler {

// Who asks the bot scheduler for work: a candidate describes one bot (or the user account) by its keys,
// names and claims, read from any key/value record by the names earlier releases used. The scheduler keys
// everything by the identity key derived from it; the token itself never enters a candidate.

/// The label of the user account where it shares the scheduler with the bots.
inline constexpr std::string_view kClientLabel = "CLIENT";

/// One bot as the scheduler sees it. Cheap to copy.
class Candidate
{
public:
    Candidate() = default;
    /// Any key/value record; a `token` member is dropped.
    explicit Candidate(nlohmann::json record);
    /// A configured token's keys and names (never its token).
    [[nodiscard]] static Candidate from_token_record(const BotTokenRecord& record);
    /// The user account, labelled "CLIENT".
    [[nodiscard]] static Candidate client();

    [[nodiscard]] const nlohmann::json& record() const { return m_record; }

    /// The first of `names` present with a value that is neither null nor blank text, trimmed.
    [[nodiscard]] std::string field(std::initializer_list<const char*> names) const;
    /// The value under `name` when it is present and not blank.
    [[nodiscard]] const nlohmann::json* value(const char* name) const;

private:
    nlohmann::json m_record = nlohmann::json::object();
};

/// The six identity fields of a candidate plus its identity key.
struct CandidateIdentity
{
    std::string bot_key;
    std::string bot_sig;
    std::string token_id;
    std::string bot_username; // with "@"
    std::string bot_label;
    std::string source; // lower case
    std::string identity_key;

    bool operator==(const CandidateIdentity&) const = default;
};

/// "bot_sig:<sig>", else "bot_key:<key>", else "actor:<label>", else "actor:unknown" (all trimmed).
[[nodiscard]] std::string
identity_key(std::string_view bot_key, std::string_view bot_sig, std::string_view label);
[[nodiscard]] CandidateIdentity candidate_identity(const Candidate& candidate);
/// The keys rows of earlier releases may use for the same bot, identity key first, without repeats.
[[nodiscard]] std::vector<std::string> identity_aliases(const CandidateIdentity& identity);

/// The plug-in name (trimmed, lower case); without one, the operation decides ("telegram_edit",
/// "telegram_delete", else "default").
[[nodiscard]] std::string plugin_key(std::string_view plugin, std::string_view operation);
/// An operation name as stored: trimmed, lower case; the plug-in key when empty.
[[nodiscard]] std::string operation_name(std::string_view operation, std::string_view plugin_key);
/// "send", "edit", "delete", "read" (empty), "admin", or the text as it is (trimmed, lower case).
[[nodiscard]] std::string normalize_permission(std::string_view permission);

/// The channel as the runtime tables store it: its bare digits (the trimmed text when it has none).
[[nodiscard]] std::string canonical_channel(std::string_view channel_id);
/// The canonical key, then every stored form of the channel; empty for no channel.
[[nodiscard]] std::vector<std::string> channel_lookup_keys(std::string_view channel_id);

/// Trimmed and lower case (Unicode).
[[nodiscard]] std::string lower_trimmed(std::string_view text);
/// Trimmed.
[[nodiscard]] std::string trimmed(std::string_view text);

} // namespace qv::identities::scheduler
