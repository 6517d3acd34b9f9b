#pragma once

#include <memory>
#include <vector>

#include <QString>
#include <QThread>
#include <QVariantList>

#include "identities/channel_cache_db.h"

namespace qv {
class Loop;
} // namespace qv

namespace mtproto {
class Client;
} // namespace mtproto

namespace qv::shell {

/// Channel entries as they travel in queued signals: each item a QVariantList {title, id}.
[[nodiscard]] QVariantList entries_to_variant(const std::vector<identities::ChannelEntry>& entries);
[[nodiscard]] std::vector<identities::ChannelEntry> entries_from_variant(const QVariantList& items);

/// Reads the header's channel list: the own user on the account's loop (at most 30 s), then Saved
/// Messages and the cached channels from cache_channels.db on its own thread. Exactly one finished_result.
/// Thread: its own; the signal arrives where it is connected (the GUI thread).
class ChannelListWorker final : public QThread
{
    Q_OBJECT

public:
    ChannelListWorker(std::shared_ptr<mtproto::Client> client,
                      std::shared_ptr<Loop> loop,
                      QObject* parent = nullptr);

Q_SIGNALS:
    /// `entries` empty with `error` set on any failure or timeout.
    void finished_result(const QVariantList& entries, const QString& error, int ms);

protected:
    void run() override;

private:
    std::shared_ptr<mtproto::Client> m_client;
    std::shared_ptr<Loop> m_loop;
};

/// Lists the channels where the account is creator or administrator (a live read, at most 120 s) and the
/// own user's id. Exactly one of finished or failed per run. Thread: its own.
class AdminChannelsWorker final : public QThread
{
    Q_OBJECT

public:
    /// `force_refresh` is handed to the listing, which always reads live.
    AdminChannelsWorker(std::shared_ptr<mtproto::Client> client,
                        std::shared_ptr<Loop> loop,
                        QObject* parent = nullptr,
                        bool force_refresh = true);

Q_SIGNALS:
    void finished(const QVariantList& channels, qint64 own_user_id);
    void failed(const QString& error);

protected:
    void run() override;

private:
    std::shared_ptr<mtproto::Client> m_client;
    std::shared_ptr<Loop> m_loop;
    bool m_force_refresh;
};

} // namespace qv::shell
