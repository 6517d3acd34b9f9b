#include "shell/channel_workers.h"

#include <chrono>
#include <exception>
#include <string>

#include "base/loop.h"
#include "identities/profile_cache.h"
#include "mtproto/client.h"
#include "mtproto/errors.h"

namespace qv::shell {

namespace {

constexpr auto kChannelListBound = std::chrono::seconds(30);
constexpr auto kAdminChannelsBound = std::chrono::seconds(120);

struct AdminListing
{
    std::vector<identities::ChannelEntry> channels;
    std::int64_t own_id = 0;
};

/// "<exception name>: <message>", the form the header shows.
[[noreturn]] void rethrow_named(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const identities::ConnectionError& e) {
        throw std::runtime_error(std::string("ConnectionError: ") + e.what());
    } catch (const mtproto::Error& e) {
        throw std::runtime_error(std::string(e.kind_name()) + ": " + e.what());
    }
}

mtproto::Task<std::int64_t> own_id_named(std::shared_ptr<mtproto::Client> client)
{
    try {
        co_return co_await identities::connected_own_user_id(*client);
    } catch (const std::exception&) {
        rethrow_named(std::current_exception());
    }
}

mtproto::Task<AdminListing> admin_listing(std::shared_ptr<mtproto::Client> client, bool force_refresh)
{
    try {
        AdminListing out;
        out.channels = co_await identities::fetch_admin_channels(*client, force_refresh);
        out.own_id = co_await identities::connected_own_user_id(*client);
        co_return out;
    } catch (const std::exception&) {
        rethrow_named(std::current_exception());
    }
}

int elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
            .count());
}

} // namespace

QVariantList entries_to_variant(const std::vector<identities::ChannelEntry>& entries)
{
    QVariantList out;
    for (const auto& entry : entries)
        out.push_back(QVariantList{QString::fromStdString(entry.title),
                                   QVariant::fromValue<qlonglong>(entry.channel_id)});
    return out;
}

std::vector<identities::ChannelEntry> entries_from_variant(const QVariantList& items)
{
    std::vector<identities::ChannelEntry> out;
    for (const QVariant& item : items) {
        const QVariantList pair = item.toList();
        if (pair.size() == 2)
            out.push_back({pair[0].toString().toStdString(), pair[1].toLongLong()});
    }
    return out;
}

ChannelListWorker::ChannelListWorker(std::shared_ptr<mtproto::Client> client,
                                     std::shared_ptr<Loop> loop,
                                     QObject* parent)
    : QThread(parent)
    , m_client(std::move(client))
    , m_loop(std::move(loop))
{
    setObjectName(QStringLiteral("ChannelListWorker"));
}

void ChannelListWorker::run()
{
    const auto started = std::chrono::steady_clock::now();
    try {
        if (!m_client || !m_loop)
            throw std::runtime_error("Client event loop non disponibile o non in esecuzione");
        const Result<std::int64_t> own = m_loop->submit(own_id_named(m_client), kChannelListBound);
        if (!own)
            throw std::runtime_error(own.error().message);
        // The cache is SQLite: read here, never on the account's loop.
        const auto entries = identities::channel_entries_of(own.value(), identities::process_channel_cache());
        Q_EMIT finished_result(entries_to_variant(entries), QString(), elapsed_ms(started));
    } catch (const std::exception& e) {
        Q_EMIT finished_result(QVariantList(), QString::fromUtf8(e.what()), elapsed_ms(started));
    }
}

AdminChannelsWorker::AdminChannelsWorker(std::shared_ptr<mtproto::Client> client,
                                         std::shared_ptr<Loop> loop,
                                         QObject* parent,
                                         bool force_refresh)
    : QThread(parent)
    , m_client(std::move(client))
    , m_loop(std::move(loop))
    , m_force_refresh(force_refresh)
{
    setObjectName(QStringLiteral("AdminChannelsWorker"));
}

void AdminChannelsWorker::run()
{
    try {
        if (!m_client || !m_loop || !m_loop->running()) {
            Q_EMIT failed(QStringLiteral("Client event loop non disponibile o non in esecuzione"));
            return;
        }
        const Result<AdminListing> listing =
            m_loop->submit(admin_listing(m_client, m_force_refresh), kAdminChannelsBound);
        if (!listing) {
            Q_EMIT failed(QString::fromStdString(listing.error().message));
            return;
        }
        Q_EMIT finished(entries_to_variant(listing.value().channels), listing.value().own_id);
    } catch (const std::exception& e) {
        Q_EMIT failed(QStringLiteral("Error: ") + QString::fromUtf8(e.what()));
    }
}

} // namespace qv::shell
