#pragma once

#include <string>
#include <vector>

#include "storage/bot/content_refs.h"

// The content-reference steps on a connection the caller holds (under DB_LOCK, bootstrapped), for the
// stores that remember or resolve a reference inside their own call.
namespace qv::storage::bot::detail {

[[nodiscard]] std::vector<Descriptor> remember_content_refs_on(sqlite::Database& db,
                                                               const std::vector<Descriptor>& descriptors);
[[nodiscard]] Descriptor resolve_content_ref_on(sqlite::Database& db, const std::string& token);

} // namespace qv::storage::bot::detail
