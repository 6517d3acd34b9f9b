#include "storage/index/blacklist.h"

#include <cstdio>
#include <ctime>
#include <exception>

#include <SQLiteCpp/Statement.h>

#include "base/clock.h"
#include "base/logging.h"
#include "base/time_format.h"
#include "storage/index/index_db.h"
#include "storage/sqlite/failure.h"

namespace qv::storage::index {

namespace {

constexpr const char* kCreateTable = "CREATE TABLE IF NOT EXISTS blacklist ("
                                     "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                     "ip TEXT NOT NULL, "
                                     "user_agent TEXT NOT NULL, "
                                     "ban_type TEXT NOT NULL, "
                                     "duration_minutes INTEGER, "
                                     "ban_start TIMESTAMP DEFAULT CURRENT_TIMESTAMP, "
                                     "ban_end TIMESTAMP)";

auto logger()
{
    return qv::log::get("blacklist");
}

bool is_digits(std::string_view text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

} // namespace

std::string format_ban_time(std::chrono::system_clock::time_point when)
{
    const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(when - seconds).count();
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06d", static_cast<int>(micros));
    return format_local_time(seconds, "%Y-%m-%d %H:%M:%S") + fraction;
}

std::optional<std::chrono::system_clock::time_point> parse_ban_time(std::string_view text)
{
    // "YYYY-MM-DD HH:MM:SS.ffffff" with 1 to 6 fractional digits.
    // An end exactly on the second may be stored without its fraction.
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
        text[16] != ':' || (text.size() > 19 && (text[19] != '.' || text.size() < 21)))
        return std::nullopt;
    const auto number = [&text](std::size_t at, std::size_t length) -> std::optional<int> {
        const auto part = text.substr(at, length);
        if (!is_digits(part))
            return std::nullopt;
        return std::stoi(std::string(part));
    };
    const auto fraction = text.size() > 19 ? text.substr(20) : std::string_view("0");
    const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    if (!year || !month || !day || !hour || !minute || !second || !is_digits(fraction) || fraction.size() > 6)
        return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 59)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = *year - 1900;
    tm.tm_mon = *month - 1;
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1))
        return std::nullopt;
    std::string micros(fraction);
    micros.resize(6, '0');
    return std::chrono::system_clock::from_time_t(t) + std::chrono::microseconds(std::stoi(micros));
}

Result<void> initialize_blacklist_table(sqlite::Database& db)
{
    try {
        db.exec(kCreateTable);
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
    return ok_result();
}

Result<void> insert_blacklist(const std::filesystem::path& db_path,
                              std::string_view ip,
                              std::string_view user_agent,
                              std::string_view ban_type,
                              std::optional<std::int64_t> duration_minutes,
                              const Clock& clock)
{
    if (ban_type != kBanPermanent && ban_type != kBanTemporary)
        return Error(ErrorCode::invalid_argument, "tipo di ban sconosciuto: " + std::string(ban_type));
    if (duration_minutes && *duration_minutes < 0)
        return Error(ErrorCode::invalid_argument, "durata del ban negativa");
    QV_TRY(auto db, open_index_connection(db_path));
    QV_TRY_VOID(initialize_blacklist_table(*db));
    const auto start = clock.system_now();
    std::optional<std::string> end;
    if (ban_type == kBanTemporary && duration_minutes)
        end = format_ban_time(start + std::chrono::minutes(*duration_minutes));
    try {
        SQLite::Statement insert(
            *db,
            "INSERT INTO blacklist (ip, user_agent, ban_type, duration_minutes, ban_start, ban_end) "
            "VALUES (?, ?, ?, ?, ?, ?)");
        insert.bind(1, std::string(ip));
        insert.bind(2, std::string(user_agent));
        insert.bind(3, std::string(ban_type));
        if (duration_minutes)
            insert.bind(4, static_cast<int64_t>(*duration_minutes));
        else
            insert.bind(4);
        insert.bind(5, format_ban_time(start));
        if (end)
            insert.bind(6, *end);
        else
            insert.bind(6);
        insert.exec();
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
    return ok_result();
}

BlacklistCheck check_blacklist(const std::filesystem::path& db_path,
                               std::string_view ip,
                               std::string_view user_agent,
                               const Clock& clock)
{
    const std::string ip_text(ip);
    const std::string agent_text(user_agent);
    bool temporary_active = false;
    try {
        auto db = open_index_connection(db_path);
        if (!db.ok())
            throw std::runtime_error(db.error().message);
        if (auto made = initialize_blacklist_table(**db); !made.ok())
            throw std::runtime_error(made.error().message);
        SQLite::Statement query(**db,
                                "SELECT ban_type, ban_end FROM blacklist "
                                "WHERE ip = ? AND user_agent = ? ORDER BY id");
        query.bind(1, ip_text);
        query.bind(2, agent_text);
        const auto now = clock.system_now();
        while (query.executeStep()) {
            const std::string type = query.getColumn(0).getString();
            if (type == kBanPermanent) {
                logger()->info(
                    "Accesso bloccato: ban permanente per IP {} e User-Agent {}", ip_text, agent_text);
                return {true, std::string(kBanPermanent)};
            }
            if (type != kBanTemporary || query.getColumn(1).isNull())
                continue;
            const std::string end_text = query.getColumn(1).getString();
            const auto end = parse_ban_time(end_text);
            if (!end) {
                logger()->error(
                    "Errore nel parsing di ban_end ({}): formato atteso YYYY-MM-DD HH:MM:SS.ffffff",
                    end_text);
                continue;
            }
            if (now < *end) {
                temporary_active = true;
                logger()->info("Accesso bloccato: ban temporaneo attivo fino a {} per IP {} e User-Agent {}",
                               end_text,
                               ip_text,
                               agent_text);
            }
        }
    } catch (const std::exception& e) {
        logger()->error("Errore durante l'esecuzione della query di blacklist: {}", e.what());
        BlacklistCheck unknown;
        unknown.failed = true;
        return unknown;
    }
    if (temporary_active)
        return {true, std::string(kBanTemporary)};
    return {};
}

Result<std::vector<BlacklistRow>> list_blacklist(const std::filesystem::path& db_path)
{
    QV_TRY(auto db, open_index_connection(db_path));
    QV_TRY_VOID(initialize_blacklist_table(*db));
    std::vector<BlacklistRow> rows;
    try {
        SQLite::Statement query(*db,
                                "SELECT id, ip, user_agent, ban_type, duration_minutes, ban_start, ban_end "
                                "FROM blacklist");
        while (query.executeStep()) {
            BlacklistRow row;
            row.id = query.getColumn(0).getInt64();
            row.ip = query.getColumn(1).getString();
            row.user_agent = query.getColumn(2).getString();
            row.ban_type = query.getColumn(3).getString();
            if (!query.getColumn(4).isNull())
                row.duration_minutes = query.getColumn(4).getInt64();
            row.ban_start = query.getColumn(5).getString();
            if (!query.getColumn(6).isNull())
                row.ban_end = query.getColumn(6).getString();
            rows.push_back(std::move(row));
        }
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
    return rows;
}

bool ban_is_expired(const BlacklistRow& row, std::chrono::system_clock::time_point now)
{
    if (row.ban_type != kBanTemporary || !row.ban_end)
        return false;
    const auto end = parse_ban_time(*row.ban_end);
    return end && now > *end;
}

Result<bool> delete_blacklist(const std::filesystem::path& db_path, std::int64_t id)
{
    QV_TRY(auto db, open_index_connection(db_path));
    QV_TRY_VOID(initialize_blacklist_table(*db));
    try {
        SQLite::Statement erase(*db, "DELETE FROM blacklist WHERE id = ?");
        erase.bind(1, static_cast<int64_t>(id));
        return erase.exec() > 0;
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

Result<std::int64_t> clear_expired_blacklist(const std::filesystem::path& db_path,
                                             std::chrono::system_clock::time_point now)
{
    QV_TRY(auto db, open_index_connection(db_path));
    QV_TRY_VOID(initialize_blacklist_table(*db));
    const std::string second =
        format_local_time(std::chrono::floor<std::chrono::seconds>(now), "%Y-%m-%d %H:%M:%S");
    try {
        // The text order of the stored form is time order; the second decides, the fraction does not.
        SQLite::Statement erase(*db,
                                "DELETE FROM blacklist WHERE ban_type = 'temporary' AND ban_end IS NOT NULL "
                                "AND substr(ban_end, 1, 19) <= ?");
        erase.bind(1, second);
        return static_cast<std::int64_t>(erase.exec());
    } catch (const std::exception& e) {
        return sqlite::to_error(e);
    }
}

} // namespace qv::storage::index
