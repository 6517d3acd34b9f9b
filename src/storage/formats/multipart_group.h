#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace qv::text {
class Regex;
}

namespace qv::storage {

inline constexpr std::string_view VIRTUAL_CHANNEL_ID = "qvmulti";
inline constexpr std::string_view VIRTUAL_PREFIX = "qvmulti:";
inline constexpr std::array<std::string_view, 9> DEFAULT_MULTIPART_SUFFIXES = {
    ".001",
    ".part001",
    ".part-001",
    ".part_001",
    ".part 001",
    ".lpart001",
    ".lpart-001",
    ".lpart_001",
    ".lpart 001",
};
inline constexpr std::string_view CUSTOM_MULTIPART_SUFFIXES_CONFIG_KEY = "MULTIPART_CUSTOM_SUFFIXES";
inline constexpr int kCustomPatternCacheSeconds = 10;

/// A stored SQLite value as read from a row (peso may be an integer, a real, text or null).
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string>;

/// A files row as given to the grouping; fields not selected stay empty.
struct MultipartRow
{
    std::string message_id{};
    std::string file_name{};
    SqlValue peso{};
    std::string date{};
    std::string channel_id{};
    std::string ext{};
    std::optional<std::string> parent_id{}; // none: the caller's folder
    std::string caption{};
};

/// A listing row cut to its first six fields.
struct ListingRow
{
    std::string message_id{};
    std::string file_name{};
    SqlValue size{};
    std::string date{};
    std::string channel_id{};
    std::string ext{};

    bool operator==(const ListingRow&) const = default;
};

struct MultipartPart
{
    std::string message_id{};
    std::string channel_id{};
    std::string file_name{};
    std::int64_t size = 0;
    std::int64_t index = 0;
    std::string parent_id{};
    std::string date{};
    std::string ext{};
    std::string caption{};
    std::string multipart_id{};
    std::string stable_id{};
};

/// One complete virtual file.
struct MultipartGroup
{
    std::string parent_id{};
    std::string base_name{};
    std::vector<MultipartPart> parts{};        // one per expected index, in index order
    std::vector<MultipartPart> hidden_parts{}; // every row of the set
    std::string identity{};

    [[nodiscard]] std::string token() const;
    [[nodiscard]] std::string virtual_message_id() const;
    [[nodiscard]] std::int64_t total_size() const;
    [[nodiscard]] std::string ext() const;
    [[nodiscard]] std::string date() const;
    [[nodiscard]] std::string mime_type() const;
};

struct PartName
{
    std::string base_name{};
    std::int64_t index = 0;
    std::optional<std::int64_t> total{};

    bool operator==(const PartName&) const = default;
};

/// The compiled part-name patterns: the built-in ones, then one per custom sample. Immutable, shareable.
class PartPatterns final
{
public:
    /// Samples must already be normalised (normalize_custom_multipart_suffix); invalid ones are skipped.
    [[nodiscard]] static std::shared_ptr<const PartPatterns>
    make(const std::vector<std::string>& custom_samples);
    /// Built-in patterns only.
    [[nodiscard]] static const PartPatterns& builtin();

    /// (base, index) of the first pattern that matches the whole name.
    [[nodiscard]] std::optional<std::pair<std::string, std::int64_t>> match(std::string_view name) const;

    [[nodiscard]] const std::vector<std::string>& samples() const { return m_samples; }

private:
    std::vector<std::string> m_samples;
    std::vector<std::shared_ptr<const text::Regex>> m_patterns;
};

/// The process-wide patterns: built-in plus the custom samples of the settings, reread at most every 10 s.
[[nodiscard]] std::shared_ptr<const PartPatterns> current_part_patterns();
void invalidate_multipart_pattern_cache();

/// One user sample in normal form, or invalid_argument with the Italian message.
[[nodiscard]] Result<std::string> normalize_custom_multipart_suffix(std::string_view value);
/// Valid, normalised, duplicate-free samples of a MULTIPART_CUSTOM_SUFFIXES value (text or list).
[[nodiscard]] std::vector<std::string> custom_multipart_suffixes_from(const nlohmann::json& setting);
/// The same read from the settings now (not cached).
[[nodiscard]] std::vector<std::string> custom_multipart_suffixes();
[[nodiscard]] std::vector<std::string> supported_multipart_suffixes(bool include_custom = true);

[[nodiscard]] bool is_virtual_message_id(std::string_view value);
[[nodiscard]] std::string virtual_token_from_message_id(std::string_view value);

/// base64url (no padding) of {"p":...,"b":...[,"g":...]} written compactly in UTF-8.
[[nodiscard]] std::string
encode_token(std::string_view parent_id, std::string_view base_name, std::string_view identity = {});

struct TokenFields
{
    std::string parent_id{};
    std::string base_name{};
    std::string identity{};

    bool operator==(const TokenFields&) const = default;
};

/// Accepts the token with or without "qvmulti:". Anything but an object with a folder id (or ""), a non-empty
/// base name and an optional identity is invalid_argument.
[[nodiscard]] Result<TokenFields> decode_token_identity(std::string_view token);
[[nodiscard]] Result<std::pair<std::string, std::string>> decode_token(std::string_view token);

/// Group identity of a caption: "multipart:<id>", "stable:<id>" or "".
[[nodiscard]] std::string caption_group_identity(std::string_view caption);

[[nodiscard]] std::optional<PartName> parse_part_name(std::string_view file_name,
                                                      std::string_view caption,
                                                      std::string_view ext,
                                                      const PartPatterns& patterns);
[[nodiscard]] std::optional<PartName>
parse_part_name(std::string_view file_name, std::string_view caption = {}, std::string_view ext = {});

struct GroupedRows
{
    std::vector<MultipartGroup> groups;
    std::set<std::pair<std::string, std::string>> hidden; // (message id, channel id)
};

[[nodiscard]] GroupedRows
group_rows(const std::vector<MultipartRow>& rows, std::string_view parent_id, const PartPatterns& patterns);
[[nodiscard]] GroupedRows group_rows(const std::vector<MultipartRow>& rows, std::string_view parent_id = {});

[[nodiscard]] std::vector<ListingRow> collapse_file_rows(const std::vector<MultipartRow>& rows,
                                                         std::string_view parent_id,
                                                         const PartPatterns& patterns);
[[nodiscard]] std::vector<ListingRow> collapse_file_rows(const std::vector<MultipartRow>& rows,
                                                         std::string_view parent_id = {});

/// A stored size as an integer: reals truncated, numeric text read, anything else 0.
[[nodiscard]] std::int64_t sql_value_to_size(const SqlValue& value);

/// MIME type of a file name by its extension; "application/octet-stream" when unknown.
[[nodiscard]] std::string mime_type_for_name(std::string_view name);
/// The usual extension (".mkv") of a MIME type, empty when the type is unknown.
[[nodiscard]] std::string extension_for_mime_type(std::string_view mime_type);

} // namespace qv::storage
