#pragma once

#include <QVariantMap>

#include <nlohmann/json_fwd.hpp>

namespace qv::pages {

/// A domain job's JSON record as the map its worker's signals carry; empty for anything but an object.
[[nodiscard]] QVariantMap variant_map(const nlohmann::json& object);
/// The map back as a JSON object (keys in the map's order).
[[nodiscard]] nlohmann::ordered_json json_object(const QVariantMap& map);

} // namespace qv::pages
