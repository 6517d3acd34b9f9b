#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_data_root.h"

namespace qv::test {

/// The first account and channel a fresh store numbers.
inline constexpr const char* kTgsimOwner = "+390000000001";
inline constexpr const char* kTgsimChat = "-1002000000001";

/// What one in-process qv-tgsim run gave.
struct TgsimRun
{
    int status = -1;
    std::string out, err;

    /// stdout (or, with `from_err`, stderr) parsed as JSON; discarded when it does not parse.
    [[nodiscard]] nlohmann::json json(bool from_err = false) const;
};

/// Row counts of every table, the blob files and PRAGMA integrity_check: equal states mean nothing was
/// written.
struct StoreState
{
    std::map<std::string, std::int64_t> rows;
    std::size_t blobs = 0;
    std::string integrity;

    bool operator==(const StoreState&) const = default;
};

/// A store in a temporary folder, driven through qv-tgsim's own entry point.
class TgsimStore
{
public:
    TgsimStore();

    [[nodiscard]] const std::filesystem::path& dir() const { return m_dir; }

    [[nodiscard]] std::filesystem::path scratch(const std::string& name) const { return m_root / name; }

    /// Runs `qv-tgsim --store <dir> args...`; with `out` the answer goes to that stream instead.
    TgsimRun run(std::vector<std::string> args, std::ostream* out = nullptr) const;
    /// run() that must succeed; its stdout.
    std::string ok(std::vector<std::string> args) const;

    [[nodiscard]] StoreState state() const;
    /// Runs SQL on sim.db directly (to plant what an older version may have stored).
    void exec(const std::string& sql) const;

private:
    TempDataRoot m_root;
    std::filesystem::path m_dir;
};

} // namespace qv::test
