#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

/// Clamped numeric reading of settings and environment text.
/// A blank or non-numeric text gives the default; a number outside [min, max] is clamped into it.
[[nodiscard]] std::int64_t
parse_int_clamped(std::string_view text, std::int64_t fallback, std::int64_t min, std::int64_t max);
[[nodiscard]] double parse_double_clamped(std::string_view text, double fallback, double min, double max);

/// A parsed integer (decimal, optional sign, surrounding blanks allowed; "12.0" reads as 12), or nullopt.
[[nodiscard]] std::optional<std::int64_t> parse_int_text(std::string_view text);
/// A parsed finite float (decimal or exponent form, surrounding blanks allowed), or nullopt.
[[nodiscard]] std::optional<double> parse_double_text(std::string_view text);

/// The variable's value, or nullopt when it is not set.
[[nodiscard]] std::optional<std::string> env_text(const char* name);
[[nodiscard]] std::int64_t
env_int(const char* name, std::int64_t fallback, std::int64_t min, std::int64_t max);
[[nodiscard]] double env_double(const char* name, double fallback, double min, double max);
/// Explicit switch sets (see text::parse_bool); unset or unknown text gives the default.
[[nodiscard]] bool env_bool(const char* name, bool fallback);

} // namespace qv
