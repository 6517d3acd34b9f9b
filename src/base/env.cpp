/*
 * Numbers are read in three layers: a strict parser that answers nullopt, a clamped form that
 * turns nullopt into the fallback, and an environment form that looks the variable up first.
 * Integers borrow the float parser for text strtoll does not read to its end. Nothing is cached,
 * so a call sees the environment as it stands.
 */
#include "base/env.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/text/bool_text.h"

namespace qv {

std::optional<double> parse_double_text(std::string_view text)
{
    // strtod needs a terminated string, which a view does not promise, hence the copy.
    std::string value(text::trim_ascii(text));
    if (value.empty())
        return std::nullopt;
    // strtod also reads hex, "inf" and "nan": keep to the decimal forms a settings value can have.
    for (char c : value)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
            return std::nullopt;
    char* end = nullptr;
    // strtod leaves errno alone on success, so a stale ERANGE would reject a good number.
    errno = 0;
    double out = std::strtod(value.c_str(), &end);
    if (end != value.c_str() + value.size() || errno == ERANGE || !std::isfinite(out))
        return std::nullopt;
    return out;
}

std::optional<std::int64_t> parse_int_text(std::string_view text)
{
    std::string value(text::trim_ascii(text));
    if (value.empty())
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    long long out = std::strtoll(value.c_str(), &end, 10);
    if (end == value.c_str() + value.size() && errno != ERANGE)
        return static_cast<std::int64_t>(out);
    // "12.0" or "1e3" from a hand-edited file: accept whole floats inside the int64 range.
    auto as_double = parse_double_text(value);
    if (!as_double || std::trunc(*as_double) != *as_double)
        return std::nullopt;
    // The bounds lie just inside 2^63 (about 9.223e18), since casting a double beyond int64 is
    // undefined.
    if (*as_double < -9.2e18 || *as_double > 9.2e18)
        return std::nullopt;
    return static_cast<std::int64_t>(*as_double);
}

std::int64_t
parse_int_clamped(std::string_view text, std::int64_t fallback, std::int64_t min, std::int64_t max)
{
    auto value = parse_int_text(text);
    if (!value)
        return fallback;
    // Needs min <= max. The fallback above is returned as given, without clamping.
    return std::clamp(*value, min, max);
}

double parse_double_clamped(std::string_view text, double fallback, double min, double max)
{
    auto value = parse_double_text(text);
    if (!value)
        return fallback;
    return std::clamp(*value, min, max);
}

std::optional<std::string> env_text(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    // A variable set to nothing gives an empty string, not nullopt; the number parsers then turn
    // that into the fallback.
    return std::string(value);
}

std::int64_t env_int(const char* name, std::int64_t fallback, std::int64_t min, std::int64_t max)
{
    auto value = env_text(name);
    return value ? parse_int_clamped(*value, fallback, min, max) : fallback;
}

double env_double(const char* name, double fallback, double min, double max)
{
    auto value = env_text(name);
    return value ? parse_double_clamped(*value, fallback, min, max) : fallback;
}

bool env_bool(const char* name, bool fallback)
{
    auto value = env_text(name);
    return value ? text::parse_bool_or(*value, fallback) : fallback;
}

} // namespace qv
