#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// The pages of a monitored root's public catalogue: one page when everything fits, else an alphabetical
// index over letter buckets, each bucket spread over stable SHA-256 shards so that one new entry changes
// one leaf page. Every entry deep-links back into the bot. The builders and planners are pure; only
// publish_catalog_page reads the store, the cache file and Telegraph (blocking: worker threads). Failures
// are thrown: TelegraphError for the publisher's own, std::runtime_error for the rest.
namespace qv::bot::telegraph {

inline constexpr std::size_t MAX_CONTENT_BYTES = 61440;
inline constexpr std::size_t MAX_ITEMS_PER_PAGE = 350;
inline constexpr std::size_t MAX_LINKS_PER_INDEX_PAGE = 420;
inline constexpr double kIndexShrink = 0.75;
inline constexpr std::size_t kMaxShardDepth = 255;
inline constexpr std::size_t kMaxCacheEntries = 80;
inline constexpr std::size_t kMaxDeepLinkBytes = 64;
inline constexpr int kCatalogCacheVersion = 6;
inline constexpr std::array<std::string_view, 27> ALPHA_BUCKETS = {
    "09#", "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M",
    "N",   "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z"};

/// One entry: a folder (ref = its id) or a file (ref = "<channel>:<message>").
struct CatalogItem
{
    std::string kind; // "folder" or "file"
    std::string ref;
    std::string icon;
    std::string name; // cleaned to 170
    std::string url;  // the deep link, or empty
};

/// A line of an index page.
struct LinkEntry
{
    std::string label;
    std::string url;
    std::string bucket;
    std::int64_t count = 0;
    std::string prefix;
};

struct HashShard
{
    std::string prefix; // leading digest bits, "0"/"1"
    std::string label;
    std::vector<CatalogItem> items;
    std::string content; // the page as sent
};

/// What publish_catalog_page answers.
struct CatalogPublication
{
    std::string url;
    std::int64_t shown = 0;
    std::int64_t total = 0;
    std::int64_t pages = 0;
    std::string mode; // empty for an empty catalogue
    bool cached = false;
};

using CatalogFolder = std::pair<std::string, std::string>; // (folder id, name)

struct CatalogFile
{
    std::string message_id;
    std::string file_name;
    std::string channel_id;
};

// Text rules.

/// Unicode blanks trimmed and collapsed; past `limit` code points, the first limit - 1 without trailing
/// blanks, full stops and hyphens, then "…".
[[nodiscard]] std::string _clean_text(std::string_view value, std::size_t limit);
/// NFKD without marks, blanks collapsed and trimmed, full case fold.
[[nodiscard]] std::string _sort_text(std::string_view value);
/// One of ALPHA_BUCKETS.
[[nodiscard]] std::string _alpha_bucket(std::string_view name);
/// Position in ALPHA_BUCKETS; anything else after "Z".
[[nodiscard]] std::size_t _bucket_order(std::string_view bucket);

// Links.

/// "https://t.me/<user name without @>", or empty without a user name.
[[nodiscard]] std::string _bot_url(std::string_view bot_username);
/// The bot link with "?start=<payload>" (payload reduced to A-Za-z0-9_-); TelegraphError past 64 bytes.
/// Empty without a bot link; the bot link alone for an empty payload.
[[nodiscard]] std::string _bot_start_url(std::string_view bot_username, std::string_view payload);

// Page builders.

[[nodiscard]] std::optional<nlohmann::ordered_json> _bot_footer_node(std::string_view bot_username);
[[nodiscard]] nlohmann::ordered_json _build_leaf_nodes(std::string_view title,
                                                       const std::vector<CatalogItem>& items,
                                                       int page_number,
                                                       std::string_view bucket_display,
                                                       std::string_view bot_username);
/// _build_leaf_nodes serialised, assembled from each entry's serialised line (byte-identical, cheaper).
[[nodiscard]] std::string _leaf_content(std::string_view title,
                                        const std::vector<CatalogItem>& items,
                                        int page_number,
                                        std::string_view bucket_display,
                                        std::string_view bot_username);
/// Headed "Catalogo completo" at level 0, "Indice catalogo" above.
[[nodiscard]] nlohmann::ordered_json _build_index_nodes(std::string_view title,
                                                        const std::vector<LinkEntry>& links,
                                                        int level,
                                                        std::string_view bot_username);
[[nodiscard]] nlohmann::ordered_json _build_alpha_index_nodes(std::string_view title,
                                                              const std::vector<LinkEntry>& bucket_links,
                                                              std::int64_t total,
                                                              std::string_view bot_username);
/// UTF-8 bytes of the nodes as sent.
[[nodiscard]] std::size_t _content_size(const nlohmann::ordered_json& nodes);

// Planners.

/// Non-empty buckets in bucket order, each sorted by sort text (stable).
[[nodiscard]] std::vector<std::pair<std::string, std::vector<CatalogItem>>>
_group_items_by_alpha(const std::vector<CatalogItem>& items);
/// "0/0" for no bits; else the bits as hex left-aligned to whole digits, "/" and their number.
[[nodiscard]] std::string _stable_shard_label(std::string_view bits);
/// The bucket's shards in bit-tree order; TelegraphError when identical entries cannot be split.
[[nodiscard]] std::vector<HashShard> _stable_hash_shards(std::string_view title,
                                                         const std::vector<CatalogItem>& items,
                                                         std::string_view bot_username,
                                                         std::string_view bucket);
/// Groups of at most 420 links whose index page fits. Each group is measured with the heading it will
/// carry: `level`'s when it would hold every link (the tree's single top page), level + 1's otherwise.
[[nodiscard]] std::vector<std::vector<LinkEntry>> _split_links_for_index(std::string_view title,
                                                                         const std::vector<LinkEntry>& links,
                                                                         int level,
                                                                         std::string_view bot_username);
/// Hex SHA-256 identifying a whole catalogue's items.
[[nodiscard]] std::string _catalog_cache_key(std::string_view title,
                                             std::string_view bot_username,
                                             const std::vector<CatalogItem>& items);
/// Items sorted by (bucket, sort text), stable.
void _sort_catalog_items(std::vector<CatalogItem>& items);

/// One page of a layout, ready to send.
struct LogicalPage
{
    std::string key;
    std::string title;
    std::string content;     // serialised nodes, as sent
    std::size_t entries = 0; // entries listed (leaf pages) or links (index pages)
    std::size_t bytes = 0;
};

/// Sends (or records) a page; its URL.
using PageSink = std::function<std::string(const LogicalPage&)>;

struct CatalogLayout
{
    std::string url;
    std::int64_t total = 0;
    std::int64_t pages = 0;
};

/// Lays the sorted items out under `title` (already cleaned to 250): every leaf shard is planned and
/// measured before the first page reaches the sink, and every page is measured with its own heading
/// before it does; a page still over the limit throws "Pagina Telegraph oltre il limite consentito".
[[nodiscard]] CatalogLayout lay_out_catalog(std::string_view title,
                                            const std::vector<CatalogItem>& items,
                                            std::string_view bot_username,
                                            const PageSink& sink);

/// The catalogue items of the subfolders (deep links "qvc_<token>"), else of the files ("qvf_<token>"),
/// sorted; tokens from the store in one call each (from the legacy map without a config path).
[[nodiscard]] std::vector<CatalogItem> _catalog_items(const std::filesystem::path& config_path,
                                                      const std::vector<CatalogFolder>& subfolders,
                                                      const std::vector<CatalogFile>& files,
                                                      std::string_view bot_username);

/// Publishes the catalogue of one root (see the file comment).
[[nodiscard]] CatalogPublication publish_catalog_page(const std::filesystem::path& config_path,
                                                      std::string_view title,
                                                      const std::vector<CatalogFolder>& subfolders = {},
                                                      const std::vector<CatalogFile>& files = {},
                                                      std::string_view bot_username = {},
                                                      std::string_view root_folder_id = {},
                                                      std::string_view existing_root_url = {});

} // namespace qv::bot::telegraph
