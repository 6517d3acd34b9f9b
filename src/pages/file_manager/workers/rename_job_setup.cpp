/*
 * Supplies a link port that gives an empty link for every file and recognises none as its own. The
 * rename threads dereference the port they are given, so having no links is expressed by this
 * shared object, not by null.
 */
#include "pages/file_manager/workers/rename_job_setup.h"

#include <string>
#include <string_view>

#include "file_manager/organiser/media_rename_tech_tags.h"

namespace qv::pages::file_manager {
namespace {

class NoStreamLinks final : public qv::file_manager::organiser::StreamLinkPort
{
public:
    [[nodiscard]] std::string local_link(std::string_view, std::string_view) const override { return {}; }

    [[nodiscard]] bool is_own_local_link(std::string_view) const override { return false; }
};

} // namespace

std::shared_ptr<const qv::file_manager::organiser::StreamLinkPort> no_stream_links()
{
    static const auto links = std::make_shared<const NoStreamLinks>();
    return links;
}

} // namespace qv::pages::file_manager
