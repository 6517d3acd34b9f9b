/*
 * Gives scheduler tests a manager over a temporary bot_access.db and a clock they move by hand. A
 * test builds a candidate and a request, hands it to the manager through helpers that turn
 * refusals and store errors into test failures or text, then reads the outcome back with SQL. Each
 * such read opens a new connection, so it sees what has been committed to the file, not what the
 * manager holds in memory.
 */
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../bot_fixture.h"
#include "identities/scheduler/bot_runtime_manager.h"
#include "support/fake_clock.h"

namespace qv::identities::scheduler::test {

/// A scheduler on a temporary data root and a FakeClock, with a side connection to look at the rows.
class SchedulerTest : public ::testing::Test
{
protected:
    SchedulerTest()
        : db(data.root / "bot_access.db", clock)
        , manager(db)
    {}

    [[nodiscard]] std::int64_t now() const
    {
        return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch())
            .count();
    }

    void advance(std::int64_t seconds) { clock.advance(std::chrono::seconds(seconds)); }

    // `sig` overwrites a bot_sig in `more`, while a label given there is kept. bot("recent") gets
    // the label "bot-recent" and is stored under the identity key "bot_sig:recent".
    static Candidate bot(const std::string& sig, nlohmann::json more = nlohmann::json::object())
    {
        more["bot_sig"] = sig;
        if (!more.contains("label"))
            more["label"] = "bot-" + sig;
        return Candidate(std::move(more));
    }

    static LeaseRequest lease_for(const Candidate& candidate,
                                  const std::string& plugin,
                                  const std::string& operation,
                                  const std::string& channel = {})
    {
        LeaseRequest request;
        request.candidate = candidate;
        request.plugin = plugin;
        request.operation = operation;
        request.channel_id = channel;
        return request;
    }

    /// The lease, failing the test on a refusal or a store error.
    LeaseHandle take(const LeaseRequest& request)
    {
        // A refusal arrives as an exception, a store error as a failed result. Both are recorded
        // as non-fatal failures, so the test goes on with an empty handle.
        try {
            auto lease = manager.acquire_operation(request);
            EXPECT_TRUE(lease.ok()) << (lease.ok() ? "" : lease.error().message);
            return lease.ok() ? *lease : LeaseHandle();
        } catch (const BotRuntimeUnavailable& e) {
            ADD_FAILURE() << e.what();
            return LeaseHandle();
        }
    }

    /// The refusal message an acquisition meets ("" when it got a lease, which it then drops as done).
    std::string refusal_of(const LeaseRequest& request)
    {
        try {
            auto lease = manager.acquire_operation(request);
            EXPECT_TRUE(lease.ok()) << (lease.ok() ? "" : lease.error().message);
            if (lease.ok()) {
                EXPECT_TRUE(lease->release().ok());
            }
            // A store error ends here with "" as well, but it has already failed the test.
            return {};
        } catch (const BotRuntimeUnavailable& e) {
            return e.what();
        }
    }

    /// A read-only look at the file.
    [[nodiscard]] std::unique_ptr<SQLite::Database> look() const
    {
        // Without OPEN_CREATE a missing file throws instead of turning up as an empty database.
        // Write access lets a test damage a row on purpose.
        return std::make_unique<SQLite::Database>(db.file().string(), SQLite::OPEN_READWRITE);
    }

    /// Every row of a query as objects.
    [[nodiscard]] std::vector<nlohmann::json> rows(const std::string& sql) const
    {
        auto conn = look();
        SQLite::Statement q(*conn, sql);
        std::vector<nlohmann::json> out;
        while (q.executeStep()) {
            nlohmann::json row = nlohmann::json::object();
            for (int i = 0; i < q.getColumnCount(); ++i) {
                const auto column = q.getColumn(i);
                // The type is that of the stored value, not of the declared column. A REAL is
                // neither NULL nor integer, so it comes back as text.
                if (column.isNull())
                    row[column.getName()] = nullptr;
                else if (column.isInteger())
                    row[column.getName()] = column.getInt64();
                else
                    row[column.getName()] = column.getString();
            }
            out.push_back(std::move(row));
        }
        return out;
    }

    [[nodiscard]] std::int64_t scalar(const std::string& sql) const
    {
        // The query must yield a row: reading a column without one throws.
        auto conn = look();
        return conn->execAndGet(sql).getInt64();
    }

    // The order matters: db is built from data and clock, and manager from db. Destruction runs
    // the other way, so the manager goes first and the data root last.
    qv::test::BotDataRoot data;
    FakeClock clock;
    storage::bot_access::BotAccessDb db;
    BotRuntimeManager manager;
};

} // namespace qv::identities::scheduler::test
