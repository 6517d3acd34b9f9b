/*
 * Builds the set of parsed schemas keyed by layer number. Both factories fill a fresh object
 * through add, which parses one text and files it under the layer it names, and then hand it out
 * as pointer to const. That is why find and carried can read the map without a lock.
 */
#include "mtproto/sim/wire/layers.h"

#include <fstream>
#include <sstream>

#include "mtproto/sim/wire/embedded_layers.h"
#include "mtproto/tl/embedded_schema.h"
#include "mtproto/tl/layer.h"

namespace mtproto::sim::wire {

namespace tl = qv::mtproto::tl;

qv::Result<void> Layers::add(const std::string& api, const std::string& origin)
{
    auto schema = tl::Schema::parse({api, tl::embedded::kMtprotoTl, tl::embedded::kCoreTl});
    if (!schema.ok())
        return qv::Error(qv::ErrorCode::invalid_argument, origin + ": " + schema.error().message);
    const int layer = schema.value()->layer();
    if (layer <= 0)
        return qv::Error(qv::ErrorCode::invalid_argument, origin + " names no layer in its first comment");
    // The front end's own layer is still parsed, so a broken text is reported, but it is not
    // stored. Any other layer overwrites its earlier entry: a folder's layer 144 takes the
    // built-in one's place.
    if (layer != tl::layer().layer())
        m_schemas[layer] = std::move(schema).value();
    return {};
}

qv::Result<std::shared_ptr<const Layers>> Layers::builtin()
{
    // Parsed once, on the first call; a failure is kept too and returned to every later caller.
    static const qv::Result<std::shared_ptr<const Layers>> kBuiltin =
        []() -> qv::Result<std::shared_ptr<const Layers>> {
        auto layers = std::make_shared<Layers>();
        QV_TRY_VOID(layers->add(std::string(embedded::kLayer144Tl), "layer144.tl"));
        return std::shared_ptr<const Layers>(std::move(layers));
    }();
    return kBuiltin;
}

qv::Result<std::shared_ptr<const Layers>> Layers::load(const std::filesystem::path& dir)
{
    auto layers = std::make_shared<Layers>();
    QV_TRY(auto builtin, builtin());
    // Copies only the pointers, so replacing an entry here leaves the shared built-in set
    // unchanged.
    for (const auto& [layer, schema] : builtin->m_schemas)
        layers->m_schemas[layer] = schema;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.path().extension() != ".tl")
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        if (!in && !in.eof())
            return qv::Error(qv::ErrorCode::io, "cannot read " + entry.path().string());
        QV_TRY_VOID(layers->add(text.str(), entry.path().string()));
    }
    // A folder that cannot be opened yields an empty loop, so the error is picked up here.
    if (ec)
        return qv::Error(qv::ErrorCode::not_found, "cannot list " + dir.string() + ": " + ec.message());
    return std::shared_ptr<const Layers>(std::move(layers));
}

const tl::Schema* Layers::find(std::int32_t layer) const
{
    const auto it = m_schemas.find(layer);
    return it == m_schemas.end() ? nullptr : it->second.get();
}

std::vector<int> Layers::carried() const
{
    std::vector<int> out;
    for (const auto& [layer, schema] : m_schemas)
        out.push_back(layer);
    return out;
}

} // namespace mtproto::sim::wire
