#include "pages/settings/bot_fleet/runtime_labels.h"

#include <cmath>
#include <ctime>

#include <nlohmann/json.hpp>

#include "base/python_forms.h"
#include "base/text/unicode.h"
#include "storage/settings/settings_rules.h"

namespace qv::pages::settings::bot_fleet {

namespace {

using nlohmann::json;

constexpr std::size_t kErrorTextChars = 120;

std::int64_t whole(const json& value)
{
    if (value.is_number_float()) {
        const double v = value.get<double>();
        return std::isfinite(v) ? static_cast<std::int64_t>(v) : 0;
    }
    return pyforms::safe_int(value, 0);
}

std::string field(const json& row, const char* key)
{
    if (!row.is_object())
        return {};
    const auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return {};
    return std::string(text::trim_unicode(storage::settings::value_text(*it)));
}

std::int64_t count(const json& summary, const char* key)
{
    if (!summary.is_object())
        return 0;
    const auto it = summary.find(key);
    return it == summary.end() ? 0 : whole(*it);
}

/// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n)
{
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == n)
                return text.substr(0, i);
            ++chars;
        }
    }
    return text;
}

} // namespace

std::string runtime_seconds_label(const json& seconds)
{
    const std::int64_t value = whole(seconds);
    if (value <= 0)
        return {};
    if (value >= 3600)
        return std::to_string(value / 3600) + "h " + std::to_string((value % 3600) / 60) + "m";
    if (value >= 60)
        return std::to_string(value / 60) + "m " + std::to_string(value % 60) + "s";
    return std::to_string(value) + "s";
}

std::string runtime_time_label(const json& timestamp)
{
    const std::int64_t value = whole(timestamp);
    if (value <= 0)
        return {};
    const std::time_t when = static_cast<std::time_t>(value);
    std::tm local{};
    if (localtime_r(&when, &local) == nullptr)
        return std::to_string(value);
    char buffer[32];
    if (std::strftime(buffer, sizeof buffer, "%d/%m %H:%M:%S", &local) == 0)
        return std::to_string(value);
    return buffer;
}

std::string runtime_bot_label(const json& row)
{
    for (const char* key : {"bot_username", "bot_label", "token_id", "bot_key", "bot_sig"})
        if (std::string value = field(row, key); !value.empty())
            return value;
    return "bot";
}

std::string runtime_error_label(const json& flood)
{
    const std::string type = field(flood, "error_type");
    const std::string text = first_chars(field(flood, "error_text"), kErrorTextChars);
    if (!type.empty() && !text.empty())
        return type + ": " + text;
    return type.empty() ? text : type;
}

std::string_view runtime_status_token(std::string_view status)
{
    const std::string low = text::to_lower(status);
    if (low == "error" || low == "flood" || low == "disabled" || low == "disabilitato")
        return "danger_text";
    if (low == "queued" || low == "cooldown" || low == "rinviato")
        return "warning_text";
    if (low == "in uso" || low == "in_use")
        return "info_text";
    if (low == "available" || low == "recovered" || low == "disponibile")
        return "success_text";
    return {};
}

std::string runtime_summary_line(const json& snapshot)
{
    const json summary = snapshot.is_object() && snapshot.contains("summary") ? snapshot["summary"] : json();
    std::string next = runtime_time_label(
        summary.is_object() && summary.contains("next_retry_at") ? summary["next_retry_at"] : json());
    if (next.empty())
        next = "-";
    return "Disponibili: " + std::to_string(count(summary, "available")) +
           " | In uso: " + std::to_string(count(summary, "in_use")) +
           " | Cooldown: " + std::to_string(count(summary, "cooldown")) +
           " | Flood attivi: " + std::to_string(count(summary, "flood")) +
           " | Operazioni attive: " + std::to_string(count(summary, "active_operations")) +
           " | In coda: " + std::to_string(count(summary, "queued_operations")) +
           " | Prossimo retry: " + next;
}

std::string runtime_card_text(const json& snapshot)
{
    const json summary = snapshot.is_object() && snapshot.contains("summary") ? snapshot["summary"] : json();
    std::size_t total = 0;
    if (snapshot.is_object())
        if (const auto it = snapshot.find("states"); it != snapshot.end() && it->is_array())
            total = it->size();
    return std::to_string(count(summary, "available")) + "/" + std::to_string(total);
}

std::string runtime_cell_text(const json& value)
{
    if (value.is_null())
        return {};
    if (value.is_number()) {
        if (value.is_number_float()) {
            const double v = value.get<double>();
            if (v == 0.0)
                return {};
            if (v == std::floor(v) && std::fabs(v) < 1e15)
                return std::to_string(static_cast<std::int64_t>(v));
            return storage::settings::value_text(value);
        }
        return whole(value) == 0 ? std::string() : storage::settings::value_text(value);
    }
    if (value.is_boolean())
        return value.get<bool>() ? "True" : std::string();
    return storage::settings::value_text(value);
}

} // namespace qv::pages::settings::bot_fleet
