#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace qv::storage {

/// The longest caption, in code points, that a rebuild may produce.
inline constexpr std::int64_t MAX_CAPTION_LENGTH = 1024;

/// One Media field of a caption, as written.
struct CaptionField
{
    std::string key;          // trimmed
    std::string value;        // trimmed
    std::string raw_line;     // the whole trimmed line
    std::string semantic_key; // after the alias table

    bool operator==(const CaptionField&) const = default;
};

/// A parsed caption. Parsing never fails: whatever is not understood is kept in unknown_lines.
struct MediaCaption
{
    std::string file_name;
    std::string path;
    std::map<std::string, std::string> legacy_fields; // semantic key -> value; a later line wins
    std::vector<CaptionField> media_fields;           // caption order, repeats included
    std::vector<std::string> unknown_lines;
    std::int64_t part_index = 0;
    std::int64_t part_total = 0;

    /// A Media caption: some field is the schema version or carries the "qvg-" prefix.
    [[nodiscard]] bool is_media() const;
    /// Value of the last Media field with this semantic key; "" when none.
    [[nodiscard]] std::string value(std::string_view semantic_key) const;
    /// 64 hex digits lower-cased, else "".
    [[nodiscard]] std::string sha256() const;
    [[nodiscard]] std::string part_sha256() const;
    [[nodiscard]] bool is_multipart() const;
    /// The hash for files.sha256: the part hash of a multi-part row (never the whole file's), else sha256.
    [[nodiscard]] std::string row_sha256() const;
    /// (group id, part number) of a multi-part caption with a multipart or backup id.
    [[nodiscard]] std::optional<std::pair<std::string, std::int64_t>> multipart_part_identity() const;
    /// The JSON object kept under additional_info.quiverly_media; {} for a non-Media caption.
    [[nodiscard]] nlohmann::json metadata() const;
};

/// Compact key: trimmed, case-folded, without blanks, '_' and '-'.
[[nodiscard]] std::string compact_caption_key(std::string_view key);
/// Semantic key of a compact key (alias table, "qvg" prefix as "qvg:").
[[nodiscard]] std::string semantic_caption_key(std::string_view compact_key);

/// Reads any caption text (an empty text is the null caption).
[[nodiscard]] MediaCaption parse_caption(std::string_view caption);

/// Media lines to keep on a rebuild: live caption over index copy, one line per semantic key,
/// `updates` (semantic key -> new value, none = leave) applied last.
[[nodiscard]] std::vector<std::string>
preserved_media_lines(std::string_view primary_caption,
                      std::string_view fallback_caption = {},
                      const std::vector<std::pair<std::string, std::optional<std::string>>>& updates = {});

/// The caption trimmed, or invalid_argument "caption vuota" / "caption troppo lunga: <n>/<max>".
[[nodiscard]] Result<std::string> validate_caption_length(std::string_view caption,
                                                          std::int64_t max_length = MAX_CAPTION_LENGTH);

/// The named arguments of build_caption.
struct CaptionBuild
{
    std::string telegram_caption{};
    std::string db_caption{};
    std::string file_name{};
    std::string path{};
    bool include_file_name = true;
    bool include_path = true;
    std::int64_t part_index = 0;
    std::int64_t part_total = 0;
    std::optional<std::string> original_path{};
    bool update_original_path = false;
    std::int64_t max_length = MAX_CAPTION_LENGTH;
};

/// Rebuilds a caption from the index; refused (never shortened) when it breaks the rules.
[[nodiscard]] Result<std::string> build_caption(const CaptionBuild& args);

/// New text of files.additional_info with `metadata` under "quiverly_media" (compact, sorted keys).
/// `existing` none is the null column.
[[nodiscard]] std::string merge_additional_info(const std::optional<std::string>& existing,
                                                const nlohmann::json& metadata);

/// "Key: value" with the value forced onto one line: every caption line writer goes through it.
[[nodiscard]] std::string caption_line(std::string_view key, std::string_view value);

// The metadata lines a sent copy may carry: "Path: <folder>" and "CopyFrom: <origin>". Both are recognised
// in either language ("Percorso:", "Origine:", "Copy from:", "Copiato da:"), in any letter case.

/// "Path:" or "Percorso:" after optional blanks, any case ("Pathfinder:" is not).
[[nodiscard]] bool is_caption_path_line(std::string_view line);
/// CR LF and lone CR as LF.
[[nodiscard]] std::string lf_line_ends(std::string_view text);
/// The caption (LF line ends) without its Path lines and/or origin lines, trailing white space removed.
[[nodiscard]] std::string strip_caption_metadata(std::string_view caption, bool strip_path, bool strip_origin);
/// The caption with a fresh Path line and/or origin line at its end (an empty value adds none and keeps
/// the old lines of its kind); with neither, the caption with LF line ends.
[[nodiscard]] std::string caption_with_metadata(std::string_view caption,
                                                std::string_view caption_path = {},
                                                std::string_view copy_from = {});
/// The folder names of a virtual path: "\" as "/", runs of "/" split, each trimmed; empty, ".", ".."
/// and (with `drop_root_names`) "Cartella Radice" and "root" in any case dropped.
[[nodiscard]] std::vector<std::string> virtual_path_segments(std::string_view path, bool drop_root_names = true);
/// The segments joined by "/": no leading, trailing or doubled slash; "" is the root.
[[nodiscard]] std::string normalize_virtual_path(std::string_view path);
/// The non-blank parts joined by "/", normalised.
[[nodiscard]] std::string join_virtual_path(std::initializer_list<std::string_view> parts);
/// "-100<bare id>" for a numeric channel id, else the trimmed text ("me" stays "me").
[[nodiscard]] std::string display_channel_id(std::string_view channel_id);
/// The display id, then " (<title>)" when a title is known.
[[nodiscard]] std::string copy_from_text(std::string_view channel_id, std::string_view channel_title = {});

} // namespace qv::storage
