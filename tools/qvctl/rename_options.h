#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "file_manager/index_access.h"
#include "qvctl.h"
#include "storage/data_root.h"
#include "storage/index/identifier_keys.h"
#include "storage/media/media_db.h"

// The options the rename commands of `qvctl fm` share.
namespace qv::qvctl {

/// --db PATH, else <data root>/database.db.
inline std::filesystem::path index_db_option(const Context& ctx)
{
    return ctx.cl.option("db") ? typed_path(storage::expand_user(*ctx.cl.option("db")))
                               : storage::data_root() / "database.db";
}

/// index_db_option, with the identifier keys of the settings.
inline file_manager::IndexRef rename_index(const Context& ctx)
{
    return file_manager::IndexRef{index_db_option(ctx), storage::index::IdentifierKeys::current()};
}

/// --media-db PATH, else the file the application and the server use (media_db_path: ROOT_DIR).
inline storage::media::MediaDb media_db_option(const Context& ctx)
{
    if (const auto given = ctx.cl.option("media-db"))
        return storage::media::MediaDb(typed_path(storage::expand_user(*given)));
    return storage::media::MediaDb(storage::media::media_db_path());
}

/// Every --keys value split at commas, empty pieces dropped.
inline std::vector<std::string> rename_keys(const Context& ctx)
{
    std::vector<std::string> keys;
    for (const auto& value : ctx.cl.option_values("keys")) {
        std::size_t start = 0;
        while (start <= value.size()) {
            const auto end = std::min(value.find(',', start), value.size());
            if (end > start)
                keys.push_back(value.substr(start, end - start));
            start = end + 1;
        }
    }
    return keys;
}

/// One line of compact JSON, flushed.
inline void print_compact_json(const Context& ctx, const nlohmann::ordered_json& value)
{
    ctx.out << qv::json::write(value, qv::json::compact()) << std::endl;
}

} // namespace qv::qvctl
