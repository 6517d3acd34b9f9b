#include "tgsim_fixture.h"

#include <sstream>

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "qv-tgsim/tool.h"
#include "storage/sqlite/connection.h"

namespace qv::test {

nlohmann::json TgsimRun::json(bool from_err) const
{
    return nlohmann::json::parse(from_err ? err : out, nullptr, false);
}

TgsimStore::TgsimStore()
    : m_dir(m_root / "store")
{}

TgsimRun TgsimStore::run(std::vector<std::string> args, std::ostream* out) const
{
    args.insert(args.begin(), {"--store", m_dir.string()});
    std::ostringstream captured, err;
    TgsimRun result;
    result.status = qv::tgsim::run_tool(args, out ? *out : captured, err);
    result.out = captured.str();
    result.err = err.str();
    return result;
}

std::string TgsimStore::ok(std::vector<std::string> args) const
{
    const auto result = run(args);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

StoreState TgsimStore::state() const
{
    qv::storage::sqlite::OpenOptions options;
    options.create = false;
    options.read_only = true;
    auto db = qv::storage::sqlite::open(m_dir / "sim.db", options);
    if (!db.ok())
        throw std::runtime_error(db.error().message);
    StoreState state;
    std::vector<std::string> tables;
    SQLite::Statement names(**db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    while (names.executeStep())
        tables.push_back(names.getColumn(0).getString());
    for (const auto& table : tables)
        state.rows[table] = (*db)->execAndGet("SELECT count(*) FROM \"" + table + "\"").getInt64();
    state.integrity = (*db)->execAndGet("PRAGMA integrity_check").getString();
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(m_dir / "blobs", ec);
         it != std::filesystem::recursive_directory_iterator();
         ++it)
        state.blobs += it->is_regular_file() ? 1 : 0;
    return state;
}

void TgsimStore::exec(const std::string& sql) const
{
    auto db = qv::storage::sqlite::open(m_dir / "sim.db", {});
    if (!db.ok())
        throw std::runtime_error(db.error().message);
    (*db)->exec(sql);
}

} // namespace qv::test
