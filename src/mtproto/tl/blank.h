#pragma once

#include <string_view>

#include "mtproto/tl/value.h"

namespace qv::mtproto::tl {

/// An instance of `name` whose plain fields all hold their neutral value (0, "", false, empty vectors);
/// fields of a boxed type are left for the caller.
[[nodiscard]] Object blank(std::string_view name);

} // namespace qv::mtproto::tl
