#include "identities/account_session.h"

#include <system_error>

#include "base/env.h"
#include "base/logging.h"
#include "identities/phone_number.h"
#include "storage/formats/identifier_crypto.h"
#include "storage/settings/settings_constants.h"
#include "storage/sqlite/connection.h"

namespace qv::identities {

namespace {

auto logger()
{
    return qv::log::get("telegram_auth");
}

} // namespace

std::vector<std::filesystem::path> account_session_folders()
{
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    return storage::sessions::session_folder_list({qv::env_text("QUIVERLY_DATA_DIR").value_or(""),
                                                   qv::env_text("QUIVERLY_ROOT").value_or(""),
                                                   storage::settings::settings_constants().ROOT_DIR(),
                                                   ec ? std::string() : cwd.string()});
}

storage::sessions::SessionFileStore account_session_files()
{
    return storage::sessions::SessionFileStore(account_session_folders(),
                                               [] { return storage::get_fernet(); });
}

void clear_all_session_data(std::string_view phone,
                            storage::sessions::SessionFileStore& files,
                            const std::filesystem::path& index_db)
{
    storage::sqlite::OpenOptions options;
    options.create = false;
    auto db = storage::sqlite::open(index_db, options);
    if (!db.ok()) {
        logger()->error("[WIPE] errore svuotamento telegram_sessions: {}", db.error().message);
    } else {
        auto wiped = storage::sqlite::write_transaction(**db, [](storage::sqlite::Database& conn) {
            if (storage::sqlite::has_table(conn, "telegram_sessions"))
                conn.exec("DELETE FROM telegram_sessions");
        });
        if (wiped.ok())
            logger()->info("[WIPE] tabella telegram_sessions svuotata");
        else
            logger()->error("[WIPE] errore svuotamento telegram_sessions: {}", wiped.error().message);
    }
    if (!normalize_phone(phone).empty())
        (void)files.delete_session_file(phone);
}

} // namespace qv::identities
