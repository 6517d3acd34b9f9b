#include "pages/shared/json_variant.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <nlohmann/json.hpp>

namespace qv::pages {

QVariantMap variant_map(const nlohmann::json& object)
{
    if (!object.is_object())
        return {};
    return QJsonDocument::fromJson(QByteArray::fromStdString(object.dump())).object().toVariantMap();
}

nlohmann::ordered_json json_object(const QVariantMap& map)
{
    const QByteArray text = QJsonDocument::fromVariant(map).toJson(QJsonDocument::Compact);
    auto parsed = nlohmann::ordered_json::parse(text.toStdString(), nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::ordered_json::object();
}

} // namespace qv::pages
