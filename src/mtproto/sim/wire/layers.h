#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "mtproto/tl/schema.h"

namespace mtproto::sim::wire {

/// The API layers the wire front end speaks besides its own: a client that names one of them in
/// invokeWithLayer is read and answered in it. Each comes from a .tl text whose first comment names its
/// layer (`// LAYER 144 ...`), joined with the service schema every layer shares: those built in
/// (wire/layers/), and those of a folder given on top. Immutable once loaded; usable from any thread.
class Layers final
{
public:
    /// The layers built in: the one the Debian reference client speaks (144) besides the front end's own.
    [[nodiscard]] static qv::Result<std::shared_ptr<const Layers>> builtin();
    /// The built-in layers and every *.tl file of `dir`, which replaces a built-in one of the same layer; an
    /// error names a file that does not parse or names no layer.
    [[nodiscard]] static qv::Result<std::shared_ptr<const Layers>> load(const std::filesystem::path& dir);

    /// The schema of `layer`; null for the front end's own layer or one it does not carry.
    [[nodiscard]] const qv::mtproto::tl::Schema* find(std::int32_t layer) const;
    [[nodiscard]] std::vector<int> carried() const;

private:
    qv::Result<void> add(const std::string& api, const std::string& origin);

    std::map<int, std::shared_ptr<const qv::mtproto::tl::Schema>> m_schemas;
};

} // namespace mtproto::sim::wire
