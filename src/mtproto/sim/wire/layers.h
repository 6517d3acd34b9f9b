#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "base/result.h"
#include "mtproto/tl/schema.h"

namespace mtproto::sim::wire {

/// The API layers the wire front end speaks besides its own: a client that names one of them in
/// invokeWithLayer is read and answered in it. Each comes from a .tl file of one folder whose first
/// comment names its layer (`// LAYER 144 ...`), joined with the service schema every layer shares.
/// Immutable once loaded; usable from any thread.
class Layers final
{
public:
    /// Every *.tl file of `dir`; an error names a file that does not parse or names no layer.
    [[nodiscard]] static qv::Result<std::shared_ptr<const Layers>> load(const std::filesystem::path& dir);

    /// The schema of `layer`; null for the front end's own layer or one it does not carry.
    [[nodiscard]] const qv::mtproto::tl::Schema* find(std::int32_t layer) const;
    [[nodiscard]] std::vector<int> carried() const;

private:
    std::map<int, std::unique_ptr<qv::mtproto::tl::Schema>> m_schemas;
};

} // namespace mtproto::sim::wire
