#pragma once

#include "storage/sessions/phone_number.h"

namespace qv::identities {

/// The one phone rule of the product ("+" when the trimmed text starts with one, then its digits), offered
/// here with the login it belongs to.
using storage::sessions::normalize_phone;

} // namespace qv::identities
