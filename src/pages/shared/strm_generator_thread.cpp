#include "pages/shared/strm_generator_thread.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

#include "base/logging.h"

namespace qv::pages {
namespace {

int clamp_int(std::int64_t value)
{
    return static_cast<int>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<int>::max()));
}

std::filesystem::path absolute_or_same(const QString& folder)
{
    const std::filesystem::path path = folder.toStdString();
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute;
}

} // namespace

StrmGeneratorThread::StrmGeneratorThread(QString source_folder_id,
                                         const QString& destination_folder,
                                         streaming::strm::StrmFolderOptions options,
                                         QObject* parent)
    : QThread(parent)
    , m_source_folder_id(source_folder_id.toStdString())
    , m_destination(absolute_or_same(destination_folder))
    , m_options(std::move(options))
{}

StrmGeneratorThread::~StrmGeneratorThread()
{
    wait();
}

void StrmGeneratorThread::stop()
{
    m_stop.request_stop();
}

void StrmGeneratorThread::run()
{
    const auto progress = [this](std::int64_t current, std::int64_t total) {
        Q_EMIT progress_updated(clamp_int(current), clamp_int(total));
    };
    auto result = streaming::strm::generate_strm_folder(
        m_source_folder_id, m_destination, m_options, m_stop.token(), progress);
    if (!result) {
        qv::log::get("strm")->error("Errore in StrmGeneratorThread: {}", result.error().message);
        Q_EMIT error_occurred(QString::fromStdString(result.error().message));
        return;
    }
    m_result = *result;
    const auto& r = m_result;
    Q_EMIT finished(clamp_int(r.created),
                    clamp_int(r.updated),
                    clamp_int(r.skipped),
                    clamp_int(r.errors),
                    clamp_int(r.deleted_stale),
                    clamp_int(r.pruned_dirs));
}

} // namespace qv::pages
