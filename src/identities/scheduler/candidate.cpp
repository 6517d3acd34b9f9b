#include "identities/scheduler/candidate.h"

#include <algorithm>

#include "base/text/unicode.h"
#include "identities/bot_tokens.h"
#include "storage/formats/channel_id_forms.h"
#include "storage/formats/text_scan.h"
#include "storage/settings/settings_rules.h"

namespace qv::identities::scheduler {

namespace {

using nlohmann::json;

constexpr std::size_t kLabelFallbackChars = 10;

void add_unique(std::vector<std::string>& out, std::string key)
{
    if (!key.empty() && std::find(out.begin(), out.end(), key) == out.end())
        out.push_back(std::move(key));
}

} // namespace

std::string trimmed(std::string_view text)
{
    return std::string(storage::formats::trim_space(text));
}

std::string lower_trimmed(std::string_view text)
{
    return text::to_lower(storage::formats::trim_space(text));
}

Candidate::Candidate(json record)
    : m_record(record.is_object() ? std::move(record) : json::object())
{
    m_record.erase("token");
}

Candidate Candidate::from_token_record(const BotTokenRecord& record)
{
    json fields = record.to_public_json();
    fields["bot_sig"] = record.token_sig;
    return Candidate(std::move(fields));
}

Candidate Candidate::client()
{
    return Candidate(json{{"label", kClientLabel}});
}

const json* Candidate::value(const char* name) const
{
    const auto it = m_record.find(name);
    if (it == m_record.end() || it->is_null())
        return nullptr;
    if (it->is_string() && storage::formats::trim_space(it->get_ref<const std::string&>()).empty())
        return nullptr;
    return &*it;
}

std::string Candidate::field(std::initializer_list<const char*> names) const
{
    for (const char* name : names)
        if (const json* found = value(name))
            return trimmed(storage::settings::value_text(*found));
    return {};
}

std::string identity_key(std::string_view bot_key, std::string_view bot_sig, std::string_view label)
{
    if (const auto sig = trimmed(bot_sig); !sig.empty())
        return "bot_sig:" + sig;
    if (const auto key = trimmed(bot_key); !key.empty())
        return "bot_key:" + key;
    if (const auto name = trimmed(label); !name.empty())
        return "actor:" + name;
    return "actor:unknown";
}

CandidateIdentity candidate_identity(const Candidate& candidate)
{
    CandidateIdentity id;
    id.bot_key = candidate.field({"bot_key", "key"});
    id.bot_sig = candidate.field({"bot_sig", "token_sig", "sig"});
    id.token_id = candidate.field({"token_id"});
    id.bot_username = candidate.field({"bot_username", "username"});
    if (!id.bot_username.empty() && id.bot_username.front() != '@')
        id.bot_username = "@" + id.bot_username;
    id.bot_label = candidate.field({"display_name", "bot_label", "label", "name"});
    if (id.bot_label.empty())
        id.bot_label = !id.bot_username.empty() ? id.bot_username
                       : !id.bot_key.empty() ? storage::settings::utf8_prefix(id.bot_key, kLabelFallbackChars)
                       : !id.bot_sig.empty() ? storage::settings::utf8_prefix(id.bot_sig, kLabelFallbackChars)
                                             : std::string("bot");
    id.source = lower_trimmed(candidate.field({"source"}));
    id.identity_key = identity_key(id.bot_key, id.bot_sig, id.bot_label);
    return id;
}

std::vector<std::string> identity_aliases(const CandidateIdentity& identity)
{
    std::vector<std::string> out;
    add_unique(out, identity.identity_key);
    if (!identity.bot_sig.empty())
        add_unique(out, "bot_sig:" + identity.bot_sig);
    if (!identity.bot_key.empty())
        add_unique(out, "bot_key:" + identity.bot_key);
    if (!identity.token_id.empty()) {
        add_unique(out, "token_id:" + identity.token_id);
        add_unique(out, "bot_key:" + identity.token_id);
    }
    return out;
}

std::string plugin_key(std::string_view plugin, std::string_view operation)
{
    if (auto name = lower_trimmed(plugin); !name.empty())
        return name;
    const std::string op = lower_trimmed(operation);
    if (op == "edit" || op == "caption" || op == "caption_edit")
        return "telegram_edit";
    if (op == "delete" || op == "delete_messages")
        return "telegram_delete";
    return "default";
}

std::string operation_name(std::string_view operation, std::string_view plugin_key)
{
    std::string op = lower_trimmed(operation);
    return op.empty() ? std::string(plugin_key) : op;
}

std::string normalize_permission(std::string_view permission)
{
    const std::string word = lower_trimmed(permission);
    if (word.empty())
        return "read";
    if (word == "post" || word == "write" || word == "publish")
        return "send";
    if (word == "modify" || word == "caption")
        return "edit";
    if (word == "remove")
        return "delete";
    return word;
}

std::string canonical_channel(std::string_view channel_id)
{
    const std::string given = trimmed(channel_id);
    return given.empty() ? given : trimmed(storage::bare_channel_id(given));
}

std::vector<std::string> channel_lookup_keys(std::string_view channel_id)
{
    std::vector<std::string> out;
    const std::string canonical = canonical_channel(channel_id);
    if (canonical.empty())
        return out;
    add_unique(out, canonical);
    for (auto& form : storage::channel_id_variants(trimmed(channel_id)))
        add_unique(out, std::move(form));
    return out;
}

} // namespace qv::identities::scheduler
