#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::file_manager {

/// The name a folder may take (create_folder and rename_folder refuse any other): `name` trimmed, or the
/// refusal (invalid_argument) of a name that is empty, "." or "..", holds "/", a line break or another
/// control character, or is not UTF-8. The index shows a folder under this name alone, and a caption's path
/// splits at "/": such a name would become a path.
[[nodiscard]] Result<std::string> checked_folder_name(std::string_view name);

} // namespace qv::file_manager
