#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QString>

#include "media/inspector/inspector_format.h"

// The catalogue page's rules without widgets: what one view is (its parameters and their key), how wide
// the grid's columns are, how the views kept in memory are pruned and what the status line says while
// rows come in. The page itself is MediaLibraryHierarchyInspectorTab's (catalog_page.cpp). Thread: any.
namespace qv::pages::inspector {

/// Rows a catalogue batch holds.
inline constexpr std::int64_t kCatalogBatch = 72;
/// Views kept in memory.
inline constexpr std::size_t kCatalogViewCacheLimit = 12;
/// Posters one drain of the catalogue's queue asks for.
inline constexpr std::size_t kCatalogPostersPerDrain = 6;
/// Poster cards one turn of the GUI's event loop makes.
inline constexpr int kCardsPerTurn = 24;

/// The state one catalogue view is asked for.
struct CatalogParams
{
    std::optional<std::int64_t> library_id;
    std::string query;
    std::string type_filter = "all";
    std::string metadata_filter = "all";
    std::string file_filter = "all";
    bool missing_tmdb = false;
    std::string year_from;
    std::string year_to;
    std::string order = "recent";
};

/// Two requests with equal keys show the same view; the search text is taken as typed.
struct CatalogKey
{
    std::int64_t library_id = 0;
    std::string query;
    std::string type_filter;
    std::string metadata_filter;
    std::string file_filter;
    bool missing_tmdb = false;
    std::string year_from;
    std::string year_to;
    std::string order;

    auto operator<=>(const CatalogKey&) const = default;
};

/// The key of the parameters: null library as 0, empty filters as "all", an empty order as "recent".
[[nodiscard]] CatalogKey catalog_key(const CatalogParams& params);

/// Columns and card width of the poster grid.
struct GridMetrics
{
    int columns = 0;
    int card_width = 0;
    bool operator==(const GridMetrics&) const = default;
};

/// The grid for a viewport `width`: columns of at least `minimum_card` separated by `spacing`, within the
/// width less `edge`, sharing what is left.
[[nodiscard]] GridMetrics catalog_grid_metrics(int width, int spacing, int minimum_card, int edge);

/// Where the card of grid position `index` sits: columns of `card_width` apart by `spacing`, rows of
/// `card_height` apart by `row_spacing`, from the top left.
struct CardCell
{
    int x = 0;
    int y = 0;
    bool operator==(const CardCell&) const = default;
};

[[nodiscard]] CardCell catalog_card_cell(
    std::size_t index, const GridMetrics& metrics, int card_height, int spacing, int row_spacing);

/// The height of a grid of `count` cards: whole rows, no spacing below the last one; 0 for none.
[[nodiscard]] int
catalog_grid_height(std::size_t count, const GridMetrics& metrics, int card_height, int row_spacing);

/// "Catalogo: caricamento dopo {n} elementi...", "Catalogo: caricati {n} elementi, scorri per altri" or
/// "Catalogo: caricati tutti ({n})", n with thousands points.
[[nodiscard]] QString catalog_loaded_text(std::size_t loaded, bool loading_more, bool loaded_all);

/// The tokens one drain asks for: pending tokens (grid order) that are visible, have a source and were not
/// requested yet, at most `limit`.
[[nodiscard]] std::vector<QString> catalog_drain_tokens(const std::vector<QString>& pending,
                                                        const std::vector<QString>& visible,
                                                        const std::vector<QString>& requested,
                                                        const std::vector<QString>& with_source,
                                                        std::size_t limit = kCatalogPostersPerDrain);

/// Catalogue views in the order of their first insertion: updating an entry keeps its place.
template <class Entry> class ViewCache
{
public:
    [[nodiscard]] Entry* find(const CatalogKey& key)
    {
        for (auto& [k, v] : m_entries)
            if (k == key)
                return &v;
        return nullptr;
    }

    void put(const CatalogKey& key, Entry entry)
    {
        if (Entry* found = find(key)) {
            *found = std::move(entry);
            return;
        }
        m_entries.emplace_back(key, std::move(entry));
    }

    /// While more than `limit` are kept, the oldest that is not `active` goes.
    void prune(const std::optional<CatalogKey>& active, std::size_t limit = kCatalogViewCacheLimit)
    {
        while (m_entries.size() > limit) {
            const auto victim = std::find_if(m_entries.begin(), m_entries.end(), [&](const auto& e) {
                return !active || e.first != *active;
            });
            if (victim == m_entries.end())
                return;
            m_entries.erase(victim);
        }
    }

    void clear() { m_entries.clear(); }

    [[nodiscard]] std::size_t size() const { return m_entries.size(); }

    [[nodiscard]] std::vector<CatalogKey> keys() const
    {
        std::vector<CatalogKey> out;
        for (const auto& e : m_entries)
            out.push_back(e.first);
        return out;
    }

private:
    std::vector<std::pair<CatalogKey, Entry>> m_entries;
};

} // namespace qv::pages::inspector
