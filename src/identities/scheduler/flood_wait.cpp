/*
 * Turns a failure into a flood wait in seconds. The factories fill a BotError, and
 * extract_flood_seconds reads it: a structured number of seconds comes first, otherwise the
 * lower-cased text is searched for a flood mark and then for a number. is_flood_like only asks
 * whether that result is above zero.
 */
#include "identities/scheduler/flood_wait.h"

#include <algorithm>
#include <array>

#include "base/text/regex.h"
#include "base/text/unicode.h"
#include "mtproto/errors.h"
#include "storage/settings/settings_rules.h"

namespace qv::identities::scheduler {

namespace {

constexpr std::int64_t kUnnumberedFlood = 60;

// In this order; the first form found decides.
constexpr std::array<const char*, 3> kWaitForms = {
    R"(flood(?:_wait|wait| wait)?[^0-9]{0,20}([0-9]+))",
    R"(wait(?:ing)?[^0-9]{0,20}([0-9]+))",
    R"(([0-9]+)\s*(?:seconds|second|sec|s)\b)",
};

const std::vector<text::Regex>& wait_forms()
{
    // Compiled once, on the first call; a function-local static is initialised thread-safely, so
    // concurrent callers share one list.
    static const std::vector<text::Regex> forms = [] {
        std::vector<text::Regex> out;
        for (const char* pattern : kWaitForms)
            out.push_back(std::move(text::Regex::compile(pattern)).value());
        return out;
    }();
    return forms;
}

std::int64_t digits_value(std::string_view digits)
{
    std::int64_t value = 0;
    for (char c : digits) {
        // Checked before each multiplication, so the result is at most 10'000'000'009 and cannot
        // overflow, however long the run of digits is.
        if (value > 1'000'000'000)
            return value; // far past any wait Telegram asks for
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

BotError BotError::text(std::string message)
{
    BotError error;
    error.message = std::move(message);
    return error;
}

BotError BotError::from(const mtproto::Error& error)
{
    BotError out;
    out.type_name = std::string(error.kind_name());
    out.message = error.what();
    out.is_text = false;
    if (const auto* rpc = dynamic_cast<const mtproto::RpcError*>(&error))
        if (const auto seconds = rpc->seconds())
            out.seconds = *seconds;
    return out;
}

BotError BotError::from(const Error& error)
{
    BotError out;
    out.type_name = error_code_name(error.code);
    out.message = error.message;
    out.is_text = false;
    if (error.retry_after)
        out.seconds = static_cast<std::int64_t>(error.retry_after->count());
    return out;
}

std::int64_t extract_flood_seconds(const std::optional<BotError>& error)
{
    if (!error)
        return 0;
    // A number carried by the error decides without the text, and 0 or less becomes 1. A value
    // that yields no integer falls through to the text.
    if (error->seconds)
        if (const auto seconds = storage::settings::integer_value(*error->seconds))
            return std::max<std::int64_t>(1, *seconds);
    const std::string text =
        text::to_lower(error->is_text ? error->message : error->type_name + ": " + error->message);
    const bool marked = text.find("flood") != std::string::npos ||
                        text.find("too many") != std::string::npos || text.find("429") != std::string::npos;
    // A number alone is not enough: "timeout after 30 seconds" gives 0, while "FLOOD_WAIT_30" is
    // marked and gives 30 through the first form.
    if (!marked)
        return 0;
    for (const auto& form : wait_forms())
        if (const auto match = form.search(text))
            return std::max<std::int64_t>(1, digits_value(match->group(1)));
    return kUnnumberedFlood;
}

bool is_flood_like(const std::optional<BotError>& error)
{
    return extract_flood_seconds(error) > 0;
}

} // namespace qv::identities::scheduler
