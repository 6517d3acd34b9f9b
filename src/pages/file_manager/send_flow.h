#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "base/result.h"
#include "channels/copy/selected_copy.h"
#include "file_manager/send_collect.h"
#include "identities/channel_cache_db.h"
#include "pages/file_manager/page_data.h"

class QDialog;
class QProgressDialog;

namespace qv {
class BlockingRunner;
class WorkerPool;
} // namespace qv

namespace qv::ui {
class Prompter;
} // namespace qv::ui

// "Invia a canale", "Invia a utente" and "Invia a gruppo" of the page's menu: one send at a time, from the
// destination through the collection and the caption review to the server-side copy.
namespace qv::pages {
class SelectedMessagesCopyWorker;
} // namespace qv::pages

namespace qv::pages::file_manager {

class SendToChannelCollectWorker;

/// A saved address-book recipient as the send needs it.
struct AddressRecipient
{
    std::string peer_id;
    std::string display_name;
    std::string title;
    std::string username;
    std::int64_t access_hash = 0;
    std::string entity_type;
    std::string kind; // "user" or "group"
};

/// The address book of the phone subsystem, as the send reads it.
class AddressBookSource
{
public:
    virtual ~AddressBookSource() = default;
    /// The saved recipients of `kind` ("user", "group") marked as selected. Pool thread.
    [[nodiscard]] virtual Result<std::vector<AddressRecipient>> selected_recipients(const std::string& kind) = 0;
    /// The ones the user ticks among `rows`; none when cancelled. GUI thread.
    [[nodiscard]] virtual std::optional<std::vector<AddressRecipient>>
    choose(QWidget* parent, const std::string& kind, const std::vector<AddressRecipient>& rows) = 0;
};

/// A build without the address book: every lookup answers that the module is not there.
[[nodiscard]] std::shared_ptr<AddressBookSource> no_address_book();

/// What a copy needs of the composition root: the copy's services on the account, and whatever must live
/// as long as the copy runs.
struct CopyKit
{
    channels::copy::SelectedCopyServices services;
    std::shared_ptr<BlockingRunner> runner;
    std::shared_ptr<void> keep;
};

struct SendFlowServices
{
    IndexSource index;
    std::shared_ptr<WorkerPool> pool;
    ui::CurrentAccountSource current_account;
    ui::Prompter* prompter = nullptr;          // none: Qt's own boxes
    std::function<QWidget*()> parent;          // the page, when it is there
    std::function<QString()> current_folder;   // the page's folder: where the destination dialog opens
    std::function<void()> reload_tree;         // after copies were registered
    std::function<void()> reload_folder;
    std::function<void(const QString&)> status; // the page's status line
    /// The account's channels, Saved Messages included; runs on a pool thread (it may wait on the loop).
    std::function<Result<std::vector<identities::ChannelEntry>>(const ui::CurrentAccount&)> channels;
    /// A cached channel's title; pool thread.
    std::function<std::string(const qv::file_manager::IndexRef&, const std::string& bare_channel_id)> channel_title;
    std::shared_ptr<AddressBookSource> address_book; // none: no_address_book()
    /// The copy's services; `registering`: the copies go into the index too.
    std::function<CopyKit(const ui::CurrentAccount&, bool registering)> copy_kit;
    /// Runs a modal dialog; true when accepted. none: exec().
    std::function<bool(QDialog&)> run_dialog;
};

/// The send entries' menu items as backend items (empty ones dropped).
[[nodiscard]] std::vector<qv::file_manager::SendItem> send_items_of(const std::vector<QStringList>& tuples);

class SendFlow final : public QObject
{
    Q_OBJECT

public:
    explicit SendFlow(SendFlowServices services, QObject* parent = nullptr);
    ~SendFlow() override;

    void send_to_channel(const std::vector<QStringList>& tuples);
    /// `kind` "group", anything else a user.
    void send_to_address_book(const std::vector<QStringList>& tuples, const QString& kind);

    /// The menu_flows entries of the page.
    [[nodiscard]] static std::map<std::string, std::function<void(const std::vector<QStringList>&)>>
    menu_flows(const std::shared_ptr<SendFlow>& flow);

    [[nodiscard]] bool running() const;
    [[nodiscard]] QProgressDialog* collect_progress() const;
    [[nodiscard]] QProgressDialog* copy_progress() const;
    /// The last copy's progress total (jobs times recipients).
    [[nodiscard]] int copy_total() const { return m_copy_total; }

Q_SIGNALS:
    /// A send ended (after its box, or silently when canceled): for tests and the page.
    void flow_finished(const QString& text);

private:
    ui::Prompter& prompter() const;
    QWidget* parent_widget() const;
    bool run_dialog(QDialog& dialog) const;
    void box(int kind, const QString& title, const QString& text);
    void on_pool(std::function<std::function<void()>()> job);
    void channels_loaded(const Result<std::vector<identities::ChannelEntry>>& channels,
                         const std::vector<qv::file_manager::SendItem>& items);
    void recipients_loaded(const Result<std::vector<AddressRecipient>>& rows,
                           const std::vector<qv::file_manager::SendItem>& items,
                           const std::string& kind,
                           const QString& title);
    void start_collect(const std::vector<qv::file_manager::SendItem>& items, const QString& title, bool app_modal);
    void collect_progress_changed(int percent, const QString& text);
    void collected(const qv::file_manager::SendCollection& collection);
    void start_copy(const QString& label, std::vector<qv::file_manager::SendJob> jobs);
    void copy_finished(bool ok, const QString& message, int copied, int errors);

    SendFlowServices m_services;
    std::string m_kind = "channel";
    QString m_channel_title;
    std::int64_t m_channel_id = 0;
    std::vector<AddressRecipient> m_recipients;
    std::optional<std::string> m_base;
    bool m_loading_channels = false;
    bool m_address_lookup = false;
    int m_address_request = 0;
    QPointer<QProgressDialog> m_address_progress;
    QPointer<SendToChannelCollectWorker> m_collect;
    QPointer<QProgressDialog> m_collect_progress;
    QPointer<SelectedMessagesCopyWorker> m_copy;
    QPointer<QProgressDialog> m_copy_progress;
    std::shared_ptr<void> m_copy_keep;
    int m_copy_total = 0;
};

} // namespace qv::pages::file_manager
