#include "storage/sqlite/connection.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>
#include <thread>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/blocking_check.h"
#include "base/text/ascii.h"
#include "storage/sqlite/busy_policy.h"
#include "storage/sqlite/reader_cache.h"
#include "storage/sqlite/test_hooks.h"

namespace qv::storage::sqlite {

namespace {

constexpr std::array<std::string_view, 8> kSynchronousValues = {
    "OFF", "NORMAL", "FULL", "EXTRA", "0", "1", "2", "3"};

ErrorCode code_for(const SQLite::Exception& error)
{
    // The low byte is the primary code: 1032 & 0xff is 8, SQLITE_READONLY. These three are picked
    // out first because the classifier counts them as access, which would come back as io.
    const int primary = error.getErrorCode() & 0xff;
    if (primary == SQLITE_PERM || primary == SQLITE_READONLY || primary == SQLITE_AUTH)
        return ErrorCode::permission_denied;
    return error_code_for(classify(error));
}

// A path SQLite takes as a file name: not the in-memory or temporary database, not a URI.
bool is_plain_file_name(const std::filesystem::path& file)
{
    const std::string& text = file.native();
    return !text.empty() && text != ":memory:" && text.rfind("file:", 0) != 0;
}

::mode_t to_mode(std::filesystem::perms perms)
{
    return static_cast<::mode_t>(perms & std::filesystem::perms::mask);
}

// Creates the missing file with `mode` before SQLite opens it (SQLite would create it under the umask and
// give its companions the same mode). False when it exists or cannot be made: SQLite then reports.
bool create_with_mode(const std::filesystem::path& file, ::mode_t mode)
{
    // O_EXCL makes creation and the test for an existing file one step, so true means this call
    // made the file. Being new, it carries no SQLite locks that the close below could drop.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    ::fchmod(fd, mode); // the umask may have taken bits the caller asked for
    ::close(fd);
    return true;
}

// Takes from the file and its companions every permission bit beyond `mode`; never widens, never fails.
void restrict_set(const std::filesystem::path& file, ::mode_t mode)
{
    std::vector<std::string> names{file.native()};
    for (const auto suffix : companion_suffixes())
        names.push_back(file.native() + std::string(suffix));
    for (const auto& name : names) {
        struct stat st
        {
        };

        // Only regular files with surplus bits are changed: 0644 under mode 0600 becomes 0600,
        // while 0600 under 0640 stays as it is. A companion that does not exist fails stat and is
        // passed over.
        if (::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777 & ~mode) != 0)
            ::chmod(name.c_str(), st.st_mode & 0777 & mode);
    }
}

int open_flags(const OpenOptions& options)
{
    const int no_follow = options.no_follow ? SQLITE_OPEN_NOFOLLOW : 0;
    // read_only wins over create, since SQLite does not accept the create flag on a read-only
    // open.
    if (options.read_only)
        return SQLite::OPEN_READONLY | no_follow;
    return SQLite::OPEN_READWRITE | (options.create ? SQLite::OPEN_CREATE : 0) | no_follow;
}

// PRAGMA values cannot be bound; they come from code, but are checked anyway.
void apply_pragmas(Database& db, const OpenOptions& options, int busy_ms)
{
    try {
        db.exec("PRAGMA busy_timeout=" + std::to_string(busy_ms) + ";");
    } catch (const SQLite::Exception&) {
        // The policy ignores a failed busy_timeout pragma; sqlite3_busy_timeout already holds the value.
    }
    db.exec("PRAGMA recursive_triggers=ON;");
    // The journal mode is stored in the database file, so connections that cannot write leave it
    // alone.
    if (options.wal && !options.read_only && !options.immutable)
        (void)db.execAndGet("PRAGMA journal_mode=WAL;");
    if (options.foreign_keys)
        db.exec("PRAGMA foreign_keys=ON;");
    if (options.synchronous) {
        // Upper-casing lets "normal" match the list. A value outside it throws after the
        // connection is open; unwinding closes it and open reports invalid_argument.
        const std::string value = text::to_upper_ascii(*options.synchronous);
        if (std::find(kSynchronousValues.begin(), kSynchronousValues.end(), value) ==
            kSynchronousValues.end())
            throw std::invalid_argument("invalid synchronous mode: " + *options.synchronous);
        db.exec("PRAGMA synchronous=" + value + ";");
    }
}

bool is_identifier(std::string_view name)
{
    if (name.empty())
        return false;
    auto alpha = [](char c) {
        // Explicit ASCII ranges keep the answer independent of the locale.
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    };
    if (!alpha(name.front()))
        return false;
    return std::all_of(
        name.begin() + 1, name.end(), [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

void require_identifier(std::string_view name)
{
    if (!is_identifier(name))
        throw std::invalid_argument("invalid SQL identifier: " + std::string(name));
}

void rollback_quietly(Database& db)
{
    // Non-zero means no transaction is open: BEGIN itself failed, or SQLite has already rolled
    // back, as it may on a full disk.
    if (sqlite3_get_autocommit(db.getHandle()) != 0)
        return;
    try {
        db.exec("ROLLBACK");
    } catch (const SQLite::Exception&) {
        // A failed statement may already have ended the transaction.
    }
}

// A file: URI for SQLite: every byte outside the unreserved set (and '/') is percent-encoded.
std::string file_uri(const std::filesystem::path& file, std::string_view query)
{
    std::string out = "file:";
    // Bytes are taken unsigned because isalnum is undefined for negative values. "/a b?.db"
    // becomes "file:/a%20b%3F.db", so a '?' in the name cannot start the query part.
    for (const unsigned char c : file.native()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out + "?" + std::string(query);
}

} // namespace

std::unique_ptr<Database> open_or_throw(const std::filesystem::path& file, const OpenOptions& options)
{
    assert_may_block("an SQLite connection");
    apply_sqlite_safety_patch();
    install_test_hooks_once();
    const int busy_ms = busy_timeout_for(options.lock_wait_seconds);
    const bool writes = !options.read_only && !options.immutable;
    // Modes are managed just for writing opens of real files; ":memory:", an empty name and URIs
    // name no path to chmod.
    const bool managed = writes && options.file_mode && is_plain_file_name(file);
    // Must come before the connection, or SQLite would create the file first and this call could
    // no longer choose its mode.
    const bool created = managed && options.create && create_with_mode(file, to_mode(*options.file_mode));
    try {
        std::unique_ptr<Database> db;
        if (options.immutable) {
            db = std::make_unique<Database>(
                file_uri(file, "mode=ro&immutable=1"), SQLite::OPEN_READONLY | SQLite::OPEN_URI, busy_ms);
        } else {
            db = std::make_unique<Database>(file.string(), open_flags(options), busy_ms);
        }
        if (managed && !created)
            restrict_set(file, to_mode(*options.file_mode));
        apply_pragmas(*db, options, busy_ms);
        return db;
    } catch (...) {
        std::error_code ec;
        // The connection is already closed here, as it was local to the try block. A file that has
        // gained bytes is kept, and `created` protects an empty file that was there before.
        if (created && std::filesystem::file_size(file, ec) == 0 && !ec)
            std::filesystem::remove(file, ec); // the empty file this call made, nothing of anyone's
        throw;
    }
}

Result<std::unique_ptr<Database>> open(const std::filesystem::path& file, const OpenOptions& options)
{
    try {
        return open_or_throw(file, options);
    } catch (const SQLite::Exception& e) {
        std::error_code ec;
        // Looked up only after a failure, so a file that exists but will not open keeps the code
        // SQLite gave.
        if (!options.create && !std::filesystem::exists(file, ec))
            return Error(ErrorCode::not_found, "database file not found: " + file.string());
        return Error(code_for(e), file.string() + ": " + e.what());
    } catch (const std::invalid_argument& e) {
        return Error(ErrorCode::invalid_argument, e.what());
    } catch (const std::exception& e) {
        return Error(ErrorCode::database, file.string() + ": " + e.what());
    }
}

std::string column_text(const SQLite::Column& column)
{
    return column.isNull() ? std::string() : column.getString();
}

std::optional<std::string> column_optional_text(const SQLite::Column& column)
{
    if (column.isNull())
        return std::nullopt;
    return column.getString();
}

bool is_busy_error(const std::exception& error)
{
    return classify(error) == FailureKind::busy;
}

std::chrono::milliseconds RetryPolicy::delay_after(int failed) const
{
    double delay = static_cast<double>(first_delay.count());
    // Stops multiplying once the cap is reached, so a large `failed` cannot grow the delay past
    // what the cast can hold. With the defaults the waits run 250, 500, 1000, 2000, 4000, then
    // 5000 ms.
    for (int n = 1; n < failed && delay < static_cast<double>(max_delay.count()); ++n)
        delay *= growth;
    return std::min(max_delay, std::chrono::milliseconds(static_cast<std::int64_t>(delay)));
}

void RetryPolicy::wait_after(int failed) const
{
    const auto delay = delay_after(failed);
    if (sleep)
        sleep(delay);
    else
        std::this_thread::sleep_for(delay);
}

Result<void>
write_transaction(Database& db, const std::function<void(Database&)>& body, const RetryPolicy& retry)
{
    // IMMEDIATE takes the write lock before the body runs, so contention with another writer shows
    // up at BEGIN rather than halfway through. A busy COMMIT also repeats the entire body, and the
    // rollback comes before the back-off so no lock is held while waiting.
    return retry_while_busy<void>(retry, [&]() -> Result<void> {
        try {
            // Kept prepared where the connection keeps statements: a frequent writer's pair.
            kept_statement(db, "BEGIN IMMEDIATE")->exec();
            body(db);
            kept_statement(db, "COMMIT")->exec();
            return ok_result();
        } catch (const std::exception& e) {
            rollback_quietly(db);
            return to_error(e);
        } catch (...) {
            rollback_quietly(db);
            // The database code classifies as other, so an exception of unknown type is not
            // retried.
            return Error(ErrorCode::database, "unknown failure inside a write transaction");
        }
    });
}

std::string placeholders(std::size_t count)
{
    std::string out;
    out.reserve(count * 3);
    // 3 gives "?, ?, ?" and 0 gives empty text.
    for (std::size_t i = 0; i < count; ++i)
        out += i ? ", ?" : "?";
    return out;
}

bool has_column(Database& db, std::string_view table, std::string_view column)
{
    // A column list from scoped_columns answers without a query; null falls through to SQL. Both
    // ways ignore ASCII case, as SQLite does for column names.
    if (const auto* columns = scoped_columns(db, table)) {
        return std::any_of(columns->begin(), columns->end(), [&](const std::string& name) {
            return name.size() == column.size() &&
                   qv::text::to_lower_ascii(name) == qv::text::to_lower_ascii(column);
        });
    }
    auto query = kept_statement(db, "SELECT 1 FROM pragma_table_info(?) WHERE name = ? COLLATE NOCASE");
    query->bind(1, std::string(table));
    query->bind(2, std::string(column));
    return query->executeStep();
}

bool has_table(Database& db, std::string_view table)
{
    // Views do not count, and sqlite_master covers the main schema, not temporary tables.
    auto query =
        kept_statement(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ? COLLATE NOCASE");
    query->bind(1, std::string(table));
    return query->executeStep();
}

bool add_column_if_missing(Database& db,
                           std::string_view table,
                           std::string_view column,
                           std::string_view declaration)
{
    // Names cannot be bound in ALTER TABLE and are pasted into the SQL, so they are checked first.
    // The semicolon test keeps the text to one statement, because exec runs every statement it is
    // given.
    require_identifier(table);
    require_identifier(column);
    if (declaration.find(';') != std::string_view::npos)
        throw std::invalid_argument("invalid column declaration: " + std::string(declaration));
    if (has_column(db, table, column))
        return false;
    std::string sql = "ALTER TABLE \"" + std::string(table) + "\" ADD COLUMN \"" + std::string(column) + "\"";
    if (!declaration.empty())
        sql += " " + std::string(declaration);
    db.exec(sql);
    return true;
}

} // namespace qv::storage::sqlite
