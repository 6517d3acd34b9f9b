#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "storage/formats/multipart_group.h"

// The opaque position after the last row of a keyset page: compact JSON (raw UTF-8), URL-safe base64 with
// its '=' padding. Folder cursors are {"v":…,"id":…}, file cursors {"v":…,"mid":…,"ch":…}.
namespace qv::file_manager {

/// A sort value as SQLite holds it; null (monostate) for a row whose sort column is NULL.
using SortValue = storage::SqlValue;

struct FolderCursor
{
    SortValue v;
    std::string id;

    bool operator==(const FolderCursor&) const = default;
};

struct FileCursor
{
    SortValue v;
    std::string mid;
    std::string ch;

    bool operator==(const FileCursor&) const = default;
};

/// The value as JSON with its kind (null, whole number, real, text), as cursors and listings write it.
[[nodiscard]] nlohmann::ordered_json sort_value_json(const SortValue& value);

[[nodiscard]] std::string encode_cursor(const FolderCursor& cursor);
[[nodiscard]] std::string encode_cursor(const FileCursor& cursor);

/// nullopt for an empty token and for one that is not base64url (padding optional), UTF-8, a JSON object
/// with a "v" member of a scalar type and non-empty ids.
[[nodiscard]] std::optional<FolderCursor> decode_folder_cursor(std::string_view token);
[[nodiscard]] std::optional<FileCursor> decode_file_cursor(std::string_view token);

} // namespace qv::file_manager
