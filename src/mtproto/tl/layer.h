#pragma once

#include "mtproto/tl/schema.h"

namespace qv::mtproto::tl {

/// The schema the client speaks: API layer 198, the MTProto service schema and the framing combinators,
/// parsed once from the files under schema/ built into the library.
[[nodiscard]] const Schema& layer();

} // namespace qv::mtproto::tl
