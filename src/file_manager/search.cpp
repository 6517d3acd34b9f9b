#include "file_manager/search.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/logging.h"
#include "base/text/unicode.h"
#include "file_manager/name_trigram.h"
#include "file_manager/part_grouping.h"
#include "file_manager/schema_probe.h"
#include "file_manager/search_scope.h"
#include "storage/formats/text_scan.h"
#include "storage/sqlite/like_pattern.h"

namespace qv::file_manager {

namespace {

using storage::MultipartRow;
using storage::sqlite::Database;

// Above this many trigram candidates the matches are dense and the name-ordered scan finds `limit` of
// them sooner than sorting the candidates would.
constexpr std::size_t kTrigramCandidateCap = 20000;

struct Canceled
{
};

struct FolderHit
{
    std::string id;
    std::string name;
    std::string parent;
};

class Search
{
public:
    Search(Database& db, const IndexRef& index, const SearchRequest& request, const StopToken& stop)
        : m_db(db)
        , m_index(index)
        , m_request(request)
        , m_stop(stop)
        , m_limit(std::max(request.limit, kMinSearchLimit))
        , m_columns(FileColumns::probe(db))
        , m_folders(db)
    {}

    std::vector<SearchEntry> run(const std::string& query)
    {
        // The user's text is literal: '%', '_' and the escape character match only themselves.
        m_text = query;
        m_pattern = "%" + storage::sqlite::escape_like(query) + "%";
        if (m_request.only_current && m_request.current_folder_id) {
            m_scope_order = m_folders.subtree(folder_or_root(*m_request.current_folder_id).value);
            m_scope.emplace(m_scope_order.begin(), m_scope_order.end());
        }
        std::vector<FolderHit> folders;
        if (m_request.include_folders)
            folders = find_folders();
        check_stop();
        const auto files = find_files();
        std::vector<SearchEntry> out;
        for (const auto& folder : folders) {
            check_stop();
            out.push_back(SearchEntry{SearchEntry::Kind::folder,
                                      folder.id,
                                      {},
                                      folder.name,
                                      folder.parent,
                                      m_folders.display_path(folder.id)});
        }
        check_stop();
        append_files(files, out);
        return out;
    }

private:
    void check_stop() const
    {
        if (m_stop.stop_requested())
            throw Canceled{};
    }

    std::vector<FolderHit> find_folders()
    {
        return matching<FolderHit>("SELECT CAST(id AS TEXT), COALESCE(name, ''), COALESCE(parent_folders, '')"
                                   " FROM folders WHERE status = 'active' AND name LIKE ? ESCAPE '\\'",
                                   "name",
                                   "parent_folders",
                                   [](SQLite::Statement& query) {
                                       return FolderHit{query.getColumn(0).getString(),
                                                        query.getColumn(1).getString(),
                                                        query.getColumn(2).getString()};
                                   });
    }

    std::vector<MultipartRow> find_files()
    {
        const std::string head = "SELECT " + grouping_select_list(m_columns) +
                                 " FROM files WHERE status = 'active' AND file_name LIKE ? ESCAPE '\\'";
        const auto read = [&](SQLite::Statement& query) {
            return read_grouping_row(query, m_index.keys);
        };
        if (text_uses_trigrams(m_text) && name_trigram_ready(m_db)) {
            if (const auto candidates = trigram_candidates(m_db, m_text, kTrigramCandidateCap)) {
                SQLite::Statement query(m_db,
                                        head + " AND rowid IN (SELECT value FROM json_each(?))"
                                               " ORDER BY file_name");
                query.bind(1, m_pattern);
                query.bind(2, json::write(nlohmann::json(*candidates), json::compact()));
                std::vector<MultipartRow> out;
                while (query.executeStep()) {
                    auto row = read(query);
                    if (!m_scope || m_scope->contains(*row.parent_id))
                        out.push_back(std::move(row));
                }
                if (m_scope)
                    in_batch_order(out);
                if (static_cast<std::int64_t>(out.size()) > m_limit)
                    out.resize(static_cast<std::size_t>(m_limit));
                return out;
            }
        }
        return matching<MultipartRow>(head, "file_name", "parent_id", read);
    }

    // The rows of `head` (its one parameter: the pattern) by `order`, at most `limit`: in one statement, or
    // over the scope's batches of `scope_column` ids until `limit` rows came back.
    template <class Row, class Read>
    std::vector<Row>
    matching(const std::string& head, std::string_view order, std::string_view scope_column, const Read& read)
    {
        std::vector<Row> out;
        const auto collect = [&](SQLite::Statement& query) {
            while (query.executeStep())
                out.push_back(read(query));
        };
        const std::string tail = " ORDER BY " + std::string(order) + " LIMIT ?";
        if (!m_scope) {
            SQLite::Statement query(m_db, head + tail);
            query.bind(1, m_pattern);
            query.bind(2, m_limit);
            collect(query);
            return out;
        }
        for_each_scope_batch([&](const std::vector<std::string>& batch) {
            SQLite::Statement query(m_db,
                                    head + " AND " + std::string(scope_column) + " IN (" +
                                        storage::sqlite::placeholders(batch.size()) + ")" + tail);
            bind_batch(query, batch, m_limit - static_cast<std::int64_t>(out.size()));
            collect(query);
            return static_cast<std::int64_t>(out.size()) < m_limit;
        });
        return out;
    }

    // The scoped statements read batch after batch, each by name: name-ordered rows put in that order, so
    // the first `limit` of them are the ones the batches would give.
    void in_batch_order(std::vector<MultipartRow>& rows) const
    {
        std::unordered_map<std::string_view, std::size_t> batch_of;
        for (std::size_t i = 0; i < m_scope_order.size(); ++i)
            batch_of.emplace(m_scope_order[i], i / kSearchBatchIds);
        std::stable_sort(rows.begin(), rows.end(), [&](const MultipartRow& a, const MultipartRow& b) {
            return batch_of.at(*a.parent_id) < batch_of.at(*b.parent_id);
        });
    }

    // Walks the scope in batches while `body` asks for more; a stop request ends the walk.
    void for_each_scope_batch(const std::function<bool(const std::vector<std::string>&)>& body)
    {
        std::vector<std::string> batch;
        for (auto it = m_scope_order.begin(); it != m_scope_order.end();) {
            if (m_stop.stop_requested())
                return;
            batch.clear();
            for (; it != m_scope_order.end() && batch.size() < kSearchBatchIds; ++it)
                batch.push_back(*it);
            if (!body(batch))
                return;
        }
    }

    void bind_batch(SQLite::Statement& query, const std::vector<std::string>& batch, std::int64_t remaining)
    {
        int at = 1;
        query.bind(at++, m_pattern);
        for (const auto& id : batch)
            query.bind(at++, id);
        query.bind(at, remaining);
    }

    void append_files(const std::vector<MultipartRow>& files, std::vector<SearchEntry>& out)
    {
        std::optional<SiblingGrouping> grouping;
        try {
            grouping = group_with_siblings(m_db, m_columns, m_index.keys, files, ROOT_FOLDER_ID, "file_name");
        } catch (const std::exception&) {
            grouping.reset();
        }
        const auto patterns = storage::current_part_patterns();
        std::set<std::size_t> listed;
        for (const auto& row : files) {
            const std::string parent = row.parent_id.value_or("");
            if (grouping) {
                const auto g = grouping->group_index(row);
                if (g != std::string::npos) {
                    if (listed.insert(g).second) {
                        const auto& group = grouping->groups[g];
                        out.push_back(SearchEntry{SearchEntry::Kind::file,
                                                  group.virtual_message_id(),
                                                  std::string(storage::VIRTUAL_CHANNEL_ID),
                                                  group.base_name,
                                                  group.parent_id,
                                                  m_folders.display_path(group.parent_id)});
                    }
                    continue;
                }
                if (grouping->parts.contains(RowKey{row.message_id, row.channel_id}))
                    continue; // a part of no complete set
            } else if (storage::parse_part_name(row.file_name, row.caption, row.ext, *patterns)) {
                continue;
            }
            out.push_back(SearchEntry{SearchEntry::Kind::file,
                                      row.message_id,
                                      row.channel_id,
                                      row.file_name,
                                      parent,
                                      m_folders.display_path(parent)});
        }
    }

    Database& m_db;
    const IndexRef& m_index;
    const SearchRequest& m_request;
    const StopToken& m_stop;
    const std::int64_t m_limit;
    const FileColumns m_columns;
    ActiveFolders m_folders;
    std::string m_text;    // what the user typed
    std::string m_pattern; // its LIKE form, escaped
    std::optional<std::unordered_set<std::string>> m_scope;
    std::vector<std::string> m_scope_order; // breadth-first: the batches follow the tree from the top
};

std::int64_t elapsed_ms(const Clock& clock, std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - start).count();
}

} // namespace

SearchResults run_search(const IndexRef& index,
                         const SearchRequest& request,
                         const StopToken& stop,
                         const SearchSink& sink,
                         const Clock& clock)
{
    SearchResults results;
    const std::string query(qv::text::trim_unicode(request.query));
    const auto start = clock.steady_now();
    if (!query.empty()) {
        try {
            auto db = get_db_connection(index.db_path);
            if (!db.ok())
                throw std::runtime_error(db.error().message);
            Search search(**db, index, request, stop);
            results.entries = search.run(query);
        } catch (const Canceled&) {
            results.entries.clear();
            results.meta.canceled = true;
        } catch (const std::exception& e) {
            log::get("file_manager")->error("Ricerca fallita: {}", e.what());
            results.entries.clear();
            results.meta.error = true;
        }
        results.meta.ms = elapsed_ms(clock, start);
    }
    if (sink.results_ready)
        sink.results_ready(results);
    return results;
}

SearchResults
run_search(const IndexRef& index, const SearchRequest& request, const StopToken& stop, const SearchSink& sink)
{
    return run_search(index, request, stop, sink, system_clock());
}

} // namespace qv::file_manager
