#pragma once

#include "file_manager/telegram_delete_job.h"

namespace qv::channels {

using file_manager::TelegramDeleteJob;

} // namespace qv::channels
