#pragma once

#include <string_view>

namespace qv::streaming::catalogue {

/// The catalogue page (HTML, Italian): it reads folder, t and bot from its own address and talks to
/// /api/catalog/folder and /api/catalog/search.
[[nodiscard]] std::string_view catalog_page_html();

} // namespace qv::streaming::catalogue
