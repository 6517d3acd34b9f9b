#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace qv::tgsim {

/// The store without --store: QUIVERLY_TELEGRAM_SIM_DIR, else <data root>/telegram-sim, the folder the
/// application uses. The tool runs beside the user's applications, never from a resource folder, so its
/// data root is the installed build's: QUIVERLY_DATA_DIR (else QUIVERLY_ROOT), else the per-user folder,
/// which is also where scripts/run keeps the application's data.
[[nodiscard]] std::filesystem::path default_store_dir();

/// Runs one qv-tgsim command line (without the program name). Answers go to `out`, errors and usage to
/// `err`: one line each, a JSON object {"error": NAME, "message": TEXT} under --json.
/// Exit status: 0 done, 1 refused by Telegram's rules or failed, 2 bad argument or unknown reference.
/// Once a change is committed the status is 0: when its answer cannot be written the change is still
/// reported as made (on `err`, with the answer), so a retry never repeats it.
int run_tool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace qv::tgsim
