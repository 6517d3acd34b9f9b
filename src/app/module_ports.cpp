#include "app/module_ports.h"

#include "file_manager/index_access.h"

namespace qv::app {

namespace {

class FileManagerListingIndexes final : public shell::ListingIndexesPort
{
public:
    // The backend stops quietly at an index it cannot create; the next start tries again.
    Result<void> ensure_search_indexes(const std::filesystem::path& db_path) override
    {
        file_manager::ensure_search_indexes(db_path);
        file_manager::release_thread_connection(); // the maintenance thread ends with it
        return ok_result();
    }
};

} // namespace

std::shared_ptr<shell::ListingIndexesPort> listing_indexes_port()
{
    return std::make_shared<FileManagerListingIndexes>();
}

} // namespace qv::app
