#include "pages/file_manager/send_flow.h"

#include <algorithm>
#include <utility>

#include <QDialog>
#include <QProgressDialog>
#include <QTimer>

#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "base/worker_pool.h"
#include "file_manager/folder_ops.h"
#include "pages/file_manager/dialogs/send_to_telegram.h"
#include "pages/file_manager/workers/pool_worker.h"
#include "pages/file_manager/workers/selected_messages_copy_worker.h"
#include "pages/file_manager/workers/send_to_channel_collect_worker.h"
#include "ui/prompter.h"

namespace qv::pages::file_manager {

namespace {

namespace fm = qv::file_manager;
namespace cp = qv::channels::copy;

auto logger()
{
    return log::get("pages.file_manager.send");
}

constexpr char kChannelTitle[] = "Invia a canale";
constexpr char kTelegramTitle[] = "Invia Telegram";
constexpr int kStatusChars = 180;
constexpr int kTreeReloadMs = 250;
constexpr int kFolderReloadMs = 300;

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

class MissingAddressBook final : public AddressBookSource
{
public:
    Result<std::vector<AddressRecipient>> selected_recipients(const std::string&) override
    {
        return Error{ErrorCode::unsupported, "modulo 'address_book' non disponibile in questa build"};
    }

    std::optional<std::vector<AddressRecipient>>
    choose(QWidget*, const std::string&, const std::vector<AddressRecipient>&) override
    {
        return std::nullopt;
    }
};

nlohmann::json recipient_json(const AddressRecipient& r)
{
    return nlohmann::json{{"peer_id", r.peer_id},         {"display_name", r.display_name},
                          {"title", r.title},             {"username", r.username},
                          {"access_hash", r.access_hash}, {"entity_type", r.entity_type},
                          {"kind", r.kind}};
}

/// Closes a progress dialog without its close counting as the user's cancel.
void close_quietly(QProgressDialog* progress)
{
    if (progress == nullptr)
        return;
    QObject::disconnect(progress, &QProgressDialog::canceled, nullptr, nullptr);
    progress->close();
}

QString window_title(const std::string& kind)
{
    if (kind == "user")
        return QStringLiteral("Invia a utente");
    if (kind == "group")
        return QStringLiteral("Invia a gruppo");
    return QString::fromUtf8(kChannelTitle);
}

} // namespace

std::shared_ptr<AddressBookSource> no_address_book()
{
    return std::make_shared<MissingAddressBook>();
}

std::vector<fm::SendItem> send_items_of(const std::vector<QStringList>& tuples)
{
    std::vector<fm::SendItem> out;
    for (const auto& t : tuples) {
        const QString kind = t.value(0);
        if ((kind != QLatin1String("file") && kind != QLatin1String("folder")) || t.value(1).isEmpty())
            continue;
        if (kind == QLatin1String("folder"))
            out.push_back({"folder", t.value(1).toStdString(), "", t.value(2).toStdString()});
        else
            out.push_back({"file", t.value(1).toStdString(), t.value(2).toStdString(), t.value(3).toStdString()});
    }
    return out;
}

SendFlow::SendFlow(SendFlowServices services, QObject* parent)
    : QObject(parent)
    , m_services(std::move(services))
{
    if (!m_services.address_book)
        m_services.address_book = no_address_book();
}

SendFlow::~SendFlow()
{
    if (m_collect)
        m_collect->cancel();
    if (m_copy)
        m_copy->stop();
}

std::map<std::string, std::function<void(const std::vector<QStringList>&)>>
SendFlow::menu_flows(const std::shared_ptr<SendFlow>& flow)
{
    std::weak_ptr<SendFlow> weak = flow;
    return {
        {"send_to_channel",
         [weak](const std::vector<QStringList>& tuples) {
             if (auto f = weak.lock())
                 f->send_to_channel(tuples);
         }},
        {"send_to_user",
         [weak](const std::vector<QStringList>& tuples) {
             if (auto f = weak.lock())
                 f->send_to_address_book(tuples, QStringLiteral("user"));
         }},
        {"send_to_group",
         [weak](const std::vector<QStringList>& tuples) {
             if (auto f = weak.lock())
                 f->send_to_address_book(tuples, QStringLiteral("group"));
         }},
    };
}

bool SendFlow::running() const
{
    return m_copy || m_collect || m_loading_channels || m_address_lookup;
}

QProgressDialog* SendFlow::collect_progress() const
{
    return m_collect_progress.data();
}

QProgressDialog* SendFlow::copy_progress() const
{
    return m_copy_progress.data();
}

ui::Prompter& SendFlow::prompter() const
{
    return m_services.prompter ? *m_services.prompter : ui::qt_prompter();
}

QWidget* SendFlow::parent_widget() const
{
    return m_services.parent ? m_services.parent() : nullptr;
}

bool SendFlow::run_dialog(QDialog& dialog) const
{
    if (m_services.run_dialog)
        return m_services.run_dialog(dialog);
    return dialog.exec() == QDialog::Accepted;
}

void SendFlow::box(int kind, const QString& title, const QString& text)
{
    prompter().show_box(static_cast<ui::BoxKind>(kind), parent_widget(), title, text);
    Q_EMIT flow_finished(text);
}

void SendFlow::on_pool(std::function<std::function<void()>()> job)
{
    if (!post_pool_job(m_services.pool.get(), this, std::move(job)))
        logger()->warn("Invio non avviato: il pool della pagina si sta chiudendo");
}

// --- to a channel ------------------------------------------------------------------------------------

void SendFlow::send_to_channel(const std::vector<QStringList>& tuples)
{
    const auto items = send_items_of(tuples);
    if (items.empty())
        return;
    const QString title = QString::fromUtf8(kChannelTitle);
    if (m_copy || m_collect || m_loading_channels) {
        box(static_cast<int>(ui::BoxKind::information), title, QStringLiteral("C'è già un invio a canale in corso."));
        return;
    }
    m_kind = "channel";
    m_base.reset();
    const auto account = m_services.current_account ? m_services.current_account() : std::nullopt;
    if (!account || !account->client || !account->loop || !m_services.channels) {
        box(static_cast<int>(ui::BoxKind::critical), title,
            QStringLiteral("Impossibile caricare i canali:\nClient Telegram non pronto."));
        return;
    }
    m_loading_channels = true;
    on_pool([channels = m_services.channels, account = *account, items, this]() -> std::function<void()> {
        auto listed = channels(account);
        return [this, listed = std::move(listed), items] { channels_loaded(listed, items); };
    });
}

void SendFlow::channels_loaded(const Result<std::vector<identities::ChannelEntry>>& channels,
                               const std::vector<fm::SendItem>& items)
{
    m_loading_channels = false;
    const QString title = QString::fromUtf8(kChannelTitle);
    if (!channels.ok()) {
        box(static_cast<int>(ui::BoxKind::critical), title,
            QStringLiteral("Impossibile caricare i canali:\n") + q(channels.error().message));
        return;
    }
    if (channels->empty()) {
        box(static_cast<int>(ui::BoxKind::information), title, QStringLiteral("Nessun canale nella lista disponibile."));
        return;
    }
    std::optional<std::pair<QString, std::int64_t>> chosen;
    {
        SendToChannelSelectDialog select(*channels, parent_widget());
        if (!run_dialog(select) || !(chosen = select.selected_channel()))
            return;
    }
    m_channel_title = chosen->first;
    m_channel_id = chosen->second;
    DestinationServices destination;
    const IndexSource source = m_services.index;
    destination.index = [source] { return (source ? source() : fm::IndexRef::current()).db_path; };
    destination.create_folder = [source](const std::string& name, const std::string& parent) -> Result<std::string> {
        QV_TRY(const auto made, fm::create_folder(source ? source() : fm::IndexRef::current(), name, FolderId{parent}));
        return made.id.value;
    };
    destination.prompter = m_services.prompter;
    {
        SendToChannelDestinationDialog where(parent_widget(), destination,
                                             m_services.current_folder ? m_services.current_folder() : QString());
        if (!run_dialog(where))
            return;
        m_base = where.selected_path();
    }
    start_collect(items, title, true);
}

// --- to users or groups ------------------------------------------------------------------------------

void SendFlow::send_to_address_book(const std::vector<QStringList>& tuples, const QString& kind_text)
{
    const auto items = send_items_of(tuples);
    if (items.empty())
        return;
    const std::string kind = kind_text == QLatin1String("group") ? "group" : "user";
    const QString title = window_title(kind);
    if (m_copy || m_collect || m_address_lookup || m_loading_channels) {
        box(static_cast<int>(ui::BoxKind::information), title, QStringLiteral("C'è già un invio Telegram in corso."));
        return;
    }
    const auto account = m_services.current_account ? m_services.current_account() : std::nullopt;
    if (!account || !account->client || !account->loop) {
        box(static_cast<int>(ui::BoxKind::critical), title, QStringLiteral("Client Telegram non pronto."));
        return;
    }
    m_address_lookup = true;
    const int request = ++m_address_request;
    auto* progress = new QProgressDialog(QStringLiteral("Carico rubrica salvata…"), QStringLiteral("Annulla"), 0, 0,
                                         parent_widget());
    progress->setObjectName(QStringLiteral("addressBookProgressDialog"));
    progress->setWindowTitle(title);
    progress->setWindowModality(Qt::WindowModal);
    progress->setAttribute(Qt::WA_DeleteOnClose);
    progress->setMinimumDuration(0);
    m_address_progress = progress;
    connect(progress, &QProgressDialog::canceled, this, [this, request] {
        if (request != m_address_request)
            return;
        ++m_address_request; // the answer still coming is dropped
        m_address_lookup = false;
        close_quietly(m_address_progress);
        Q_EMIT flow_finished(QString());
    });
    progress->show();
    on_pool([book = m_services.address_book, kind, items, title, request, this]() -> std::function<void()> {
        auto rows = book->selected_recipients(kind);
        return [this, rows = std::move(rows), items, kind, title, request] {
            if (request != m_address_request)
                return; // canceled or superseded
            m_address_lookup = false;
            close_quietly(m_address_progress);
            recipients_loaded(rows, items, kind, title);
        };
    });
}

void SendFlow::recipients_loaded(const Result<std::vector<AddressRecipient>>& rows,
                                 const std::vector<fm::SendItem>& items,
                                 const std::string& kind,
                                 const QString& title)
{
    if (!rows.ok() && rows.error().code == ErrorCode::unsupported) {
        // A module this build lacks is a plain notice, not a failure.
        box(static_cast<int>(ui::BoxKind::information),
            title,
            QStringLiteral(
                "Le Rubriche non sono disponibili in questa build: l'invio a utenti e gruppi non è "
                "possibile."));
        return;
    }
    if (!rows.ok()) {
        box(static_cast<int>(ui::BoxKind::critical), title,
            QStringLiteral("Impossibile caricare la rubrica:\n") + q(rows.error().message));
        return;
    }
    if (rows->empty()) {
        box(static_cast<int>(ui::BoxKind::information), title,
            QStringLiteral("Nessun destinatario salvato. Apri Rubriche, carica i contatti/gruppi e seleziona quelli "
                           "da usare."));
        return;
    }
    auto chosen = m_services.address_book->choose(parent_widget(), kind, *rows);
    if (!chosen)
        return;
    if (chosen->empty()) {
        box(static_cast<int>(ui::BoxKind::information), title, QStringLiteral("Nessun destinatario selezionato."));
        return;
    }
    for (auto& recipient : *chosen)
        recipient.kind = kind;
    m_kind = kind;
    m_recipients = std::move(*chosen);
    m_base.reset();
    start_collect(items, title, false);
}

// --- collection and review ---------------------------------------------------------------------------

void SendFlow::start_collect(const std::vector<fm::SendItem>& items, const QString& title, bool app_modal)
{
    auto* progress = new QProgressDialog(QStringLiteral("Preparo elenco file…"), QStringLiteral("Annulla"), 0, 100,
                                         parent_widget());
    progress->setObjectName(QStringLiteral("sendCollectProgressDialog"));
    progress->setWindowTitle(title);
    progress->setWindowModality(app_modal ? Qt::ApplicationModal : Qt::WindowModal);
    progress->setAttribute(Qt::WA_DeleteOnClose);
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    progress->setMinimumDuration(0);
    progress->setValue(0);
    m_collect_progress = progress;
    const std::optional<std::string> base = m_kind == "channel" ? m_base : std::nullopt;
    m_collect = new SendToChannelCollectWorker(m_services.pool, m_services.index, items, base,
                                               m_services.channel_title, this);
    connect(progress, &QProgressDialog::canceled, m_collect.data(), &SendToChannelCollectWorker::cancel);
    connect(m_collect.data(), &SendToChannelCollectWorker::progress, this, &SendFlow::collect_progress_changed);
    connect(m_collect.data(), &SendToChannelCollectWorker::finished_result, this, &SendFlow::collected);
    connect(m_collect.data(), &PoolWorker::finished, this, [this, worker = m_collect.data()] {
        worker->deleteLater();
        if (m_collect == worker)
            m_collect = nullptr;
    });
    progress->show();
    if (!m_collect->start()) {
        delete m_collect.data();
        close_quietly(progress);
        box(static_cast<int>(ui::BoxKind::critical), title,
            QStringLiteral("Errore preparando la selezione:\nil pool della pagina si sta chiudendo"));
    }
}

void SendFlow::collect_progress_changed(int percent, const QString& text)
{
    if (!m_collect_progress)
        return;
    if (percent < 0) {
        m_collect_progress->setRange(0, 0);
    } else {
        if (m_collect_progress->maximum() == 0)
            m_collect_progress->setRange(0, 100);
        m_collect_progress->setValue(std::clamp(percent, 0, 100));
    }
    m_collect_progress->setLabelText(text);
}

void SendFlow::collected(const fm::SendCollection& collection)
{
    close_quietly(m_collect_progress);
    const QString title = QString::fromUtf8(kChannelTitle);
    if (collection.canceled) {
        Q_EMIT flow_finished(QString());
        return;
    }
    if (!collection.error.empty()) {
        box(static_cast<int>(ui::BoxKind::critical), title,
            QStringLiteral("Errore preparando la selezione:\n") + q(collection.error));
        return;
    }
    if (collection.jobs.empty()) {
        box(static_cast<int>(ui::BoxKind::information), title, QStringLiteral("Nessun file attivo trovato nella selezione."));
        return;
    }
    QString label;
    if (m_kind == "channel") {
        label = m_channel_title;
    } else {
        label = QStringLiteral("%1 %2").arg(m_recipients.size()).arg(m_kind == "group" ? QStringLiteral("gruppi") : QStringLiteral("utenti"));
        m_base.reset();
    }
    std::vector<fm::SendJob> jobs;
    {
        SendToChannelReviewDialog review(collection.jobs, label, m_base, parent_widget(), m_services.prompter,
                                         collection.uncollected);
        if (!run_dialog(review)) {
            Q_EMIT flow_finished(QString());
            return;
        }
        jobs = review.selected_jobs();
    }
    if (jobs.empty()) {
        box(static_cast<int>(ui::BoxKind::information), QString::fromUtf8(kTelegramTitle),
            QStringLiteral("Nessun file selezionato per l'invio."));
        return;
    }
    start_copy(label, std::move(jobs));
}

// --- copy --------------------------------------------------------------------------------------------

void SendFlow::start_copy(const QString& label, std::vector<fm::SendJob> jobs)
{
    const QString title = QString::fromUtf8(kTelegramTitle);
    const auto account = m_services.current_account ? m_services.current_account() : std::nullopt;
    if (!account || !account->client || !account->loop) {
        box(static_cast<int>(ui::BoxKind::critical), title, QStringLiteral("Client Telegram non pronto."));
        return;
    }
    if (!m_services.copy_kit) {
        box(static_cast<int>(ui::BoxKind::critical), title, QStringLiteral("Worker copia non disponibile:\nmodulo copia assente"));
        return;
    }
    const bool registering = m_kind == "channel" && m_base.has_value();
    CopyKit kit = m_services.copy_kit(*account, registering);
    cp::SelectedCopyRequest request;
    if (m_kind == "channel") {
        request.destinations =
            cp::destinations_from_json(nlohmann::json(std::to_string(m_channel_id)), "channel", label.toStdString());
        request.register_base_path = m_base;
    } else {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& recipient : m_recipients)
            list.push_back(recipient_json(recipient));
        request.destinations = cp::destinations_from_json(list, m_kind, label.toStdString());
    }
    for (const auto& job : jobs)
        request.jobs.push_back(cp::CopyJob::from_json(job.to_json()));
    const int recipients = m_kind == "channel" ? 1 : std::max<int>(1, static_cast<int>(m_recipients.size()));
    m_copy_total = static_cast<int>(request.jobs.size()) * recipients;

    auto* progress = new QProgressDialog(QStringLiteral("Invio a “%1”…").arg(label), QStringLiteral("Stop"), 0,
                                         m_copy_total, parent_widget());
    progress->setObjectName(QStringLiteral("sendCopyProgressDialog"));
    progress->setWindowTitle(window_title(m_kind));
    progress->setWindowModality(Qt::WindowModal);
    progress->setAttribute(Qt::WA_DeleteOnClose);
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    progress->setMinimumDuration(0);
    progress->setValue(0);
    m_copy_progress = progress;
    m_copy_keep = kit.keep;
    m_copy = new SelectedMessagesCopyWorker(account->loop, kit.services, kit.runner, std::move(request), this);
    connect(progress, &QProgressDialog::canceled, m_copy.data(), &SelectedMessagesCopyWorker::stop);
    connect(m_copy.data(), &SelectedMessagesCopyWorker::log, this, [this](const QString& line) {
        if (m_services.status)
            m_services.status(line.right(kStatusChars));
    });
    connect(m_copy.data(), &SelectedMessagesCopyWorker::progress, this,
            [this](int processed, int total, const QString& name) {
                if (!m_copy_progress)
                    return;
                m_copy_progress->setMaximum(std::max(1, total));
                m_copy_progress->setValue(std::clamp(processed, 0, std::max(1, total)));
                m_copy_progress->setLabelText(QStringLiteral("Invio %1/%2: %3").arg(processed).arg(total).arg(name));
            });
    connect(m_copy.data(), &SelectedMessagesCopyWorker::finished_result, this, &SendFlow::copy_finished);
    progress->show();
    m_copy->start();
}

void SendFlow::copy_finished(bool ok, const QString& message, int copied, int errors)
{
    (void)errors;
    close_quietly(m_copy_progress);
    if (m_copy)
        m_copy->deleteLater();
    m_copy = nullptr;
    m_copy_keep.reset();
    if (m_services.status)
        m_services.status(message);
    if (copied > 0) {
        // Registered copies appear in the tree and the folder.
        QTimer::singleShot(kTreeReloadMs, this, [this] {
            if (m_services.reload_tree)
                m_services.reload_tree();
        });
        QTimer::singleShot(kFolderReloadMs, this, [this] {
            if (m_services.reload_folder)
                m_services.reload_folder();
        });
    }
    box(static_cast<int>(ok ? ui::BoxKind::information : ui::BoxKind::warning), QString::fromUtf8(kChannelTitle), message);
}

} // namespace qv::pages::file_manager
