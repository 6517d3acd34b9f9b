#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

// The live check every delivery and every view of the conversation passes: a stored file is shown or sent
// only while it is an active row of the drive in an active folder whose whole chain of active folders
// reaches a monitored library. Trashed content keeps its index rows, so a check of the row alone would
// still deliver it.
namespace qv::bot {

/// One reference to check, its ids as the index stores them (a multi-part group: "qvmulti:<token>" on the
/// channel "qvmulti").
struct ScopeRef
{
    std::string message_id;
    std::string channel_id;
    /// The folder the caller saw the file in; empty: any folder holding it.
    std::string folder_id;
};

/// One connection to the index and one read of the monitored roots for a whole batch; the folders already
/// walked are remembered. Blocking. Thread: one worker thread.
class DeliveryScope final
{
public:
    /// Takes the index and reads the bot's monitored roots; throws on a failure to read either.
    DeliveryScope();
    ~DeliveryScope();
    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;

    /// Empty when the reference passes, else why not ("file non attivo", "fuori dalle librerie
    /// monitorate", "gruppo multi-parte incompleto").
    [[nodiscard]] std::string refuse_reason(const ScopeRef& ref);
    /// Whether the folder lies in a monitored library now, through a chain of active folders.
    [[nodiscard]] bool folder_in_scope(const std::string& folder_id);

    [[nodiscard]] SQLite::Database& index() { return *m_index; }

    [[nodiscard]] const std::set<std::string>& roots() const { return m_roots; }

private:
    std::shared_ptr<SQLite::Database> m_index; // this thread's kept index connection
    std::set<std::string> m_roots;
    std::map<std::string, bool> m_folders;
};

/// One answer per reference, in order: empty when it passes, else the reason. Any failure to read refuses
/// them all with its text (fails closed). Blocking.
[[nodiscard]] std::vector<std::string> check_delivery_scope_now(const std::vector<ScopeRef>& refs);

} // namespace qv::bot
