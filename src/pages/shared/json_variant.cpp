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

} // namespace qv::pages
