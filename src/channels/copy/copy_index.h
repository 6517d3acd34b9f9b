#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "channels/copy/copy_rules.h"
#include "storage/index/identifier_keys.h"

// Registration of server-side copies in database.db, in batches. Blocking (SQLite): callers on a loop hand
// it to the worker pool.
namespace qv::channels::copy {

struct RegistrationOutcome
{
    int registered = 0;
    int errors = 0;
    std::vector<bool> done;           // per record, in order
    std::vector<std::string> touched; // folders passed and reached, sorted
};

class CopyIndex
{
public:
    virtual ~CopyIndex() = default;
    /// Each record's folder chain found or created below its base, its files row written, then the
    /// counters of the touched folders repaired. A record that fails counts as an error; the others go on.
    [[nodiscard]] virtual RegistrationOutcome register_copies(const std::vector<CopyRecord>& records) = 0;
};

/// The index of this data root: rows through FileRowStore::insert_file (identifiers encrypted when the
/// cipher is on), folders through the file manager's find-or-create, counters by repair_counter_paths.
class IndexCopyIndex final : public CopyIndex
{
public:
    IndexCopyIndex(std::filesystem::path db_path, storage::index::IdentifierKeys keys, const Clock& clock);

    RegistrationOutcome register_copies(const std::vector<CopyRecord>& records) override;

private:
    std::filesystem::path m_db_path;
    storage::index::IdentifierKeys m_keys;
    const Clock& m_clock;
};

} // namespace qv::channels::copy
