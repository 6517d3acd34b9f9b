#include "storage/index/channel_file_counts.h"

#include <unordered_map>

#include <SQLiteCpp/Statement.h>

#include "storage/formats/text_scan.h"
#include "storage/index/index_names.h"
#include "storage/sqlite/connection.h"

namespace qv::storage::index {

namespace {
constexpr std::string_view kMultipartChannel = "qvmulti";
} // namespace

Result<std::vector<ChannelFileCount>> count_active_files_by_channel(const std::filesystem::path& db_path,
                                                                    const IdentifierKeys& keys)
{
    std::error_code ec;
    if (!std::filesystem::exists(db_path, ec))
        return std::vector<ChannelFileCount>{};
    sqlite::OpenOptions options;
    options.create = false;
    options.read_only = true;
    QV_TRY(auto db, sqlite::open(db_path, options));
    std::vector<ChannelFileCount> out;
    try {
        if (!sqlite::has_table(*db, table::kFiles))
            return out;
        // Grouped in SQL by stored text first: plain ids collapse there, tokens (each one different) after
        // decryption.
        SQLite::Statement q(*db,
                            "SELECT " + std::string(files_col::kChannelId) + ", COUNT(*) FROM " +
                                std::string(table::kFiles) + " WHERE " + std::string(files_col::kStatus) +
                                " = 'active' GROUP BY " + std::string(files_col::kChannelId) +
                                " ORDER BY MIN(rowid)");
        std::unordered_map<std::string, std::size_t> position;
        while (q.executeStep()) {
            const auto stored = q.getColumn(0).isNull() ? std::string() : q.getColumn(0).getString();
            const std::string plain(formats::trim_space(plain_identifier(keys, stored)));
            if (plain.empty() || plain == kMultipartChannel)
                continue;
            const auto [it, added] = position.emplace(plain, out.size());
            if (added)
                out.push_back(ChannelFileCount{plain, 0});
            out[it->second].files += q.getColumn(1).getInt64();
        }
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
    return out;
}

} // namespace qv::storage::index
