#include "pages/trash/trash_manager_tab.h"

#include <algorithm>
#include <map>
#include <set>

#include <QAbstractItemView>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "base/blocking_runner.h"
#include "base/logging.h"
#include "base/worker_pool.h"
#include "file_manager/cut_paste.h"
#include "file_manager/permanent_delete.h"
#include "pages/shared/telegram_delete_worker.h"
#include "storage/formats/channel_id_forms.h"
#include "ui/gui_relay.h"
#include "ui/prompter.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::trash {
namespace {

namespace fm = qv::file_manager;
namespace six = qv::storage::index;

constexpr int kRowRole = Qt::UserRole + 1;
constexpr int kTitleRows = 20; // folder paths a question lists before "..."
const QString kTitle = QStringLiteral("Cestino");

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

std::shared_ptr<log::Logger> logger()
{
    return log::get("trash_tab");
}

QString size_text(double bytes)
{
    if (bytes <= 0)
        return {};
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    int unit = 0;
    while (bytes >= 1024.0 && unit < 4) {
        bytes /= 1024.0;
        ++unit;
    }
    return unit == 0 ? QStringLiteral("%1 B").arg(static_cast<qint64>(bytes))
                     : QStringLiteral("%1 %2").arg(bytes, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

bool ask(ui::Prompter& prompter,
         QWidget* parent,
         ui::BoxKind kind,
         const QString& title,
         const QString& text,
         const QString& informative)
{
    const std::vector<ui::ChoiceButton> buttons{{QStringLiteral("Sì"), ui::ChoiceButton::Role::accept},
                                                {QStringLiteral("No"), ui::ChoiceButton::Role::reject}};
    return prompter.ask_choice(kind, parent, title, text, informative, buttons, 1, 1) ==
           std::optional<int>(0);
}

/// The folders of trash rows as backend items: the preparation finds every message below them.
std::vector<fm::CutItem> folder_items_of(const std::vector<six::TrashRow>& rows)
{
    std::vector<fm::CutItem> items;
    for (const auto& row : rows)
        if (row.is_folder)
            items.push_back({fm::CutItem::Kind::folder, row.id, {}, row.name});
    return items;
}

/// One delete job per trashed file row, its stored identifiers kept for finding the row again.
std::vector<fm::TelegramDeleteJob> file_jobs_of(const std::vector<six::TrashRow>& rows)
{
    std::vector<fm::TelegramDeleteJob> jobs;
    for (const auto& row : rows)
        if (!row.is_folder)
            jobs.push_back({row.stored_message_id,
                            row.stored_channel_id,
                            row.id,
                            storage::bare_channel_id(row.channel_id),
                            row.name,
                            row.date});
    return jobs;
}

void split(const std::vector<six::TrashRow>& rows,
           std::vector<six::FilePair>& files,
           std::vector<FolderId>& folders)
{
    for (const auto& row : rows) {
        if (row.is_folder)
            folders.push_back(FolderId{row.id});
        else
            files.push_back(
                six::FilePair{ChannelRef{row.stored_channel_id}, MessageRef{row.stored_message_id}});
    }
}

/// Every row of the trash's top level, page by page (on the pool).
Result<std::vector<six::TrashRow>> top_level_rows(six::TrashStore& store)
{
    std::vector<six::TrashRow> rows;
    six::TrashCursor cursor;
    for (;;) {
        QV_TRY(auto page, store.get_trash_page({}, cursor, 5000));
        rows.insert(rows.end(), page.rows.begin(), page.rows.end());
        if (!page.more)
            return rows;
        cursor = page.next;
    }
}

} // namespace

TrashManagerTab::TrashManagerTab(TrashPageServices services, QWidget* parent)
    : QWidget(parent)
    , m_services(std::move(services))
{
    setObjectName(QStringLiteral("trashManagerTab"));
    build();
    apply_modern_style();
    reload();
}

TrashManagerTab::~TrashManagerTab()
{
    m_relay->detach();
    m_alive->store(false);
    m_stop.request_stop();
    if (m_worker)
        m_worker->request_stop();
}

void TrashManagerTab::build()
{
    auto* layout = new QVBoxLayout(this);
    m_title = new QLabel(kTitle);
    m_title->setObjectName(QStringLiteral("trashTitleLabel"));
    layout->addWidget(m_title);
    auto* crumbs = new QWidget();
    m_crumbs = new QHBoxLayout(crumbs);
    m_crumbs->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(crumbs);

    auto* bar = new QHBoxLayout();
    m_filter_edit = new QLineEdit();
    m_filter_edit->setObjectName(QStringLiteral("trashFilterLineEdit"));
    m_filter_edit->setPlaceholderText(QStringLiteral("Filtra per nome o per <canale>:<messaggio>"));
    m_filter_edit->setClearButtonEnabled(true);
    connect(m_filter_edit, &QLineEdit::returnPressed, this, [this] { set_filter(m_filter_edit->text()); });
    bar->addWidget(m_filter_edit, 1);
    auto add = [this, bar](const char* name, const QString& text, void (TrashManagerTab::*slot)()) {
        auto* button = new QPushButton(text);
        button->setObjectName(QString::fromLatin1(name));
        connect(button, &QPushButton::clicked, this, slot);
        bar->addWidget(button);
        m_actions.push_back(button);
        return button;
    };
    add("trashRefreshPushButton", QStringLiteral("Aggiorna"), &TrashManagerTab::reload);
    add("trashRestorePushButton", QStringLiteral("Ripristina"), &TrashManagerTab::restore_selected);
    add("trashDeletePushButton",
        QStringLiteral("Elimina definitivamente"),
        &TrashManagerTab::delete_selected_permanently);
    add("trashDbOnlyPushButton",
        QStringLiteral("Rimuovi solo dal DB"),
        &TrashManagerTab::remove_selected_from_db);
    add("trashEmptyPushButton", QStringLiteral("Svuota cestino"), &TrashManagerTab::empty_trash);
    add("trashEmptyFoldersPushButton",
        QStringLiteral("Cartelle vuote"),
        &TrashManagerTab::clear_empty_folders);
    layout->addLayout(bar);

    m_table = new QTableWidget(0, 5);
    m_table->setObjectName(QStringLiteral("trashTableWidget"));
    m_table->setHorizontalHeaderLabels({QStringLiteral("Nome"),
                                        QStringLiteral("Dimensione"),
                                        QStringLiteral("Data"),
                                        QStringLiteral("Canale"),
                                        QStringLiteral("Cartella di origine")});
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setAlternatingRowColors(true);
    m_table->verticalHeader()->setVisible(false);
    m_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_table->horizontalHeader()->setSectionResizeMode(4, QHeaderView::Stretch);
    connect(m_table, &QTableWidget::cellDoubleClicked, this, [this](int row, int) {
        const QStringList fields = m_table->item(row, 0)->data(kRowRole).toStringList();
        if (fields.value(0) == QLatin1String("folder"))
            open_folder(fields.value(1), m_table->item(row, 0)->text());
    });
    // The next page comes when the person scrolls near the end of what is shown.
    connect(m_table->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (m_more && !m_reading && value >= m_table->verticalScrollBar()->maximum() - 5)
            load_more();
    });
    layout->addWidget(m_table, 1);

    auto* foot = new QHBoxLayout();
    m_status = new QLabel();
    m_status->setObjectName(QStringLiteral("trashStatusLabel"));
    m_status->setWordWrap(true);
    foot->addWidget(m_status, 1);
    m_progress = new QProgressBar();
    m_progress->setObjectName(QStringLiteral("trashProgressBar"));
    m_progress->setVisible(false);
    foot->addWidget(m_progress);
    m_stop_button = new QPushButton(QStringLiteral("Interrompi"));
    m_stop_button->setObjectName(QStringLiteral("trashStopPushButton"));
    m_stop_button->setVisible(false);
    connect(m_stop_button, &QPushButton::clicked, this, &TrashManagerTab::stop);
    foot->addWidget(m_stop_button);
    layout->addLayout(foot);
    rebuild_crumbs();
}

void TrashManagerTab::apply_modern_style()
{
    const ui::ThemeTokens t = ui::theme_tokens();
    auto c = [&t](const char* token) {
        const auto v = t.color(token);
        return QString::fromUtf8(v.data(), static_cast<int>(v.size()));
    };
    // The table sits on the soft tint of the theme, rows alternating with the plain surface, so a short
    // trash still reads as a table and not as an empty sheet.
    setStyleSheet(
        QStringLiteral(
            "QWidget#trashManagerTab{background:%1;color:%2;}"
            "QLabel#trashTitleLabel{color:%3;font-size:%4px;font-weight:700;}"
            "QTableWidget#trashTableWidget{background:%5;alternate-background-color:%6;color:%2;"
            "border:1px solid %7;border-radius:8px;gridline-color:%7;selection-background-color:%8;"
            "selection-color:%9;}"
            "QTableWidget#trashTableWidget QHeaderView::section{background:%10;color:%3;border:none;"
            "border-bottom:1px solid %7;padding:4px 6px;font-weight:600;}"
            "QToolButton{color:%11;background:transparent;border:none;font-weight:600;}"
            "QPushButton#trashDeletePushButton,QPushButton#trashEmptyPushButton{color:%12;}"
            "QLabel#trashStatusLabel{color:%13;}")
            .arg(c("hover"),
                 c("text"),
                 c("title"),
                 QString::number(t.text_px + 5),
                 c("primary_soft"),
                 c("surface"),
                 c("border"),
                 c("selection_bg"),
                 c("selection_text"))
            .arg(c("border_soft"), c("info_text"), c("danger_text"), c("muted")));
}

bool TrashManagerTab::has_running_work() const
{
    return m_busy || m_worker != nullptr;
}

bool TrashManagerTab::idle() const
{
    return !m_reading && !m_busy && m_worker == nullptr;
}

QStringList TrashManagerTab::breadcrumb() const
{
    QStringList out{kTitle};
    for (const auto& level : m_levels)
        out.push_back(level.name);
    return out;
}

QString TrashManagerTab::status_text() const
{
    return m_status->text();
}

ui::Prompter& TrashManagerTab::prompter() const
{
    return m_services.prompter != nullptr ? *m_services.prompter : ui::qt_prompter();
}

void TrashManagerTab::rebuild_crumbs()
{
    while (auto* item = m_crumbs->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const QStringList names = breadcrumb();
    for (int depth = 0; depth < names.size(); ++depth) {
        if (depth > 0)
            m_crumbs->addWidget(new QLabel(QStringLiteral("›")));
        auto* crumb = new QToolButton();
        crumb->setText(names[depth]);
        crumb->setObjectName(QStringLiteral("trashCrumb%1ToolButton").arg(depth));
        connect(crumb, &QToolButton::clicked, this, [this, depth] { open_crumb(depth); });
        m_crumbs->addWidget(crumb);
    }
    m_crumbs->addStretch(1);
}

void TrashManagerTab::reload()
{
    request_page(true);
}

void TrashManagerTab::open_folder(const QString& folder_id, const QString& name)
{
    m_levels.push_back({folder_id, name});
    m_filter.clear();
    m_filter_edit->clear();
    rebuild_crumbs();
    request_page(true);
}

void TrashManagerTab::open_crumb(int depth)
{
    if (depth < 0 || depth > static_cast<int>(m_levels.size()))
        return;
    m_levels.resize(static_cast<std::size_t>(depth));
    rebuild_crumbs();
    request_page(true);
}

void TrashManagerTab::set_filter(const QString& text)
{
    m_filter = text.trimmed();
    if (m_filter_edit->text() != text)
        m_filter_edit->setText(text);
    request_page(true);
}

void TrashManagerTab::load_more()
{
    if (m_more && !m_reading)
        request_page(false);
}

void TrashManagerTab::request_page(bool first)
{
    if (!m_services.pool || !m_services.index)
        return;
    if (first) {
        ++m_generation;
        m_cursor = {};
        m_more = false;
        m_table->setRowCount(0);
    }
    m_reading = true;
    six::TrashQuery query;
    query.filter = m_filter.toStdString();
    if (!m_levels.empty() && query.filter.empty())
        query.folder = FolderId{m_levels.back().folder_id.toStdString()};
    const int generation = m_generation;
    const auto cursor = m_cursor;
    const auto source = m_services.index;
    const auto titles = m_services.channel_title;
    auto relay = m_relay;
    auto alive = m_alive;
    const bool posted = m_services.pool->post([=, this] {
        const fm::IndexRef index = source();
        six::TrashStore store(index.db_path, index.keys);
        auto page = store.get_trash_page(query, cursor, kPageRows);
        std::vector<QString> names;
        if (page.ok()) {
            std::map<std::string, QString> known;
            for (const auto& row : page->rows) {
                if (row.is_folder) {
                    names.emplace_back();
                    continue;
                }
                const std::string bare = storage::bare_channel_id(row.channel_id);
                auto it = known.find(bare);
                if (it == known.end())
                    it = known.emplace(bare, titles ? q(titles(index, bare)) : QString()).first;
                names.push_back(it->second.isEmpty() ? q(row.channel_id) : it->second);
            }
        }
        relay->post([=, this, page = std::move(page), names = std::move(names)] {
            if (!alive->load() || generation != m_generation)
                return;
            m_reading = false;
            if (!page.ok()) {
                m_status->setText(QStringLiteral("Lettura del cestino non riuscita: ") +
                                  q(page.error().message));
                Q_EMIT listing_loaded();
                return;
            }
            append_rows(page->rows, names);
            m_cursor = page->next;
            m_more = page->more;
            if (!m_busy)
                m_status->setText(
                    QStringLiteral("%1 elementi mostrati%2")
                        .arg(m_table->rowCount())
                        .arg(m_more ? QStringLiteral(", altri in arrivo scorrendo") : QString()));
            Q_EMIT listing_loaded();
        });
    });
    if (!posted)
        m_reading = false;
}

void TrashManagerTab::append_rows(const std::vector<six::TrashRow>& rows, const std::vector<QString>& titles)
{
    m_table->setUpdatesEnabled(false);
    int at = m_table->rowCount();
    m_table->setRowCount(at + static_cast<int>(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i, ++at) {
        const auto& row = rows[i];
        auto* name = new QTableWidgetItem(q(row.name));
        name->setData(kRowRole,
                      QStringList{row.is_folder ? QStringLiteral("folder") : QStringLiteral("file"),
                                  q(row.id),
                                  q(row.channel_id),
                                  q(row.stored_message_id),
                                  q(row.stored_channel_id),
                                  q(row.name)});
        m_table->setItem(at, 0, name);
        m_table->setItem(at, 1, new QTableWidgetItem(row.is_folder ? QString() : size_text(row.size)));
        m_table->setItem(at, 2, new QTableWidgetItem(q(row.date)));
        m_table->setItem(at, 3, new QTableWidgetItem(i < titles.size() ? titles[i] : QString()));
        m_table->setItem(
            at, 4, new QTableWidgetItem(row.parent_name.empty() ? QStringLiteral("/") : q(row.parent_name)));
        if (row.is_folder) {
            QFont bold = name->font();
            bold.setBold(true);
            name->setFont(bold);
        }
    }
    m_table->setUpdatesEnabled(true);
}

std::vector<six::TrashRow> TrashManagerTab::selected_rows() const
{
    std::set<int> picked;
    for (const auto* item : m_table->selectedItems())
        picked.insert(item->row());
    std::vector<six::TrashRow> rows;
    for (const int r : picked) {
        const QStringList fields = m_table->item(r, 0)->data(kRowRole).toStringList();
        six::TrashRow row;
        row.is_folder = fields.value(0) == QLatin1String("folder");
        row.id = fields.value(1).toStdString();
        row.channel_id = fields.value(2).toStdString();
        row.stored_message_id = fields.value(3).toStdString();
        row.stored_channel_id = fields.value(4).toStdString();
        row.name = fields.value(5).toStdString();
        rows.push_back(std::move(row));
    }
    return rows;
}

void TrashManagerTab::run(std::function<std::function<void()>()> job)
{
    auto relay = m_relay;
    auto alive = m_alive;
    const bool posted = m_services.pool && m_services.pool->post([relay, alive, job = std::move(job)] {
        std::function<void()> step;
        try {
            step = job();
        } catch (const std::exception& e) {
            logger()->warn("Operazione del cestino fallita: {}", e.what());
        }
        if (step)
            relay->post([alive, step] {
                if (alive->load())
                    step();
            });
    });
    if (!posted)
        end_operation(QStringLiteral("Operazione non avviata."),
                      static_cast<int>(ui::BoxKind::warning),
                      QStringLiteral("La pagina si sta chiudendo."));
}

void TrashManagerTab::begin_operation(const QString& text, bool stoppable)
{
    m_busy = true;
    m_stop = StopSource();
    m_status->setText(text);
    m_progress->setRange(0, 0);
    m_progress->setVisible(true);
    m_stop_button->setVisible(stoppable);
    m_stop_button->setEnabled(stoppable);
    refresh_buttons();
}

void TrashManagerTab::end_operation(const QString& text, int box_kind, const QString& box)
{
    m_busy = false;
    m_progress->setVisible(false);
    m_stop_button->setVisible(false);
    refresh_buttons();
    m_status->setText(text);
    if (!box.isEmpty())
        prompter().show_box(static_cast<ui::BoxKind>(box_kind), this, kTitle, box);
    reload();
    Q_EMIT operation_finished(box.isEmpty() ? text : box);
}

void TrashManagerTab::refresh_buttons()
{
    for (auto* button : m_actions)
        button->setEnabled(!m_busy);
}

void TrashManagerTab::stop()
{
    m_stop.request_stop();
    if (m_worker)
        m_worker->request_stop();
    m_stop_button->setEnabled(false);
    m_status->setText(QStringLiteral("Interruzione richiesta: attendo il punto sicuro di arresto..."));
}

void TrashManagerTab::restore_selected()
{
    const auto rows = selected_rows();
    if (rows.empty() || m_busy)
        return;
    const QString question = rows.size() == 1
                                 ? QStringLiteral("Ripristinare questo file?")
                                 : QStringLiteral("Ripristinare tutti gli elementi selezionati?");
    if (!prompter().ask_yes_no(this, QStringLiteral("Ripristina"), question, true))
        return;
    std::vector<six::FilePair> files;
    std::vector<FolderId> folders;
    split(rows, files, folders);
    begin_operation(QStringLiteral("Ripristino in corso..."), false);
    const auto source = m_services.index;
    run([this, source, files, folders]() -> std::function<void()> {
        const fm::IndexRef index = source();
        auto done = six::TrashStore(index.db_path, index.keys).restore_items_counted(files, folders);
        return [this, done] {
            if (!done.ok()) {
                end_operation(QStringLiteral("Ripristino non riuscito."),
                              static_cast<int>(ui::BoxKind::critical),
                              q(done.error().message));
                return;
            }
            end_operation(QStringLiteral("Elementi ripristinati."),
                          static_cast<int>(ui::BoxKind::information),
                          QStringLiteral("Elementi ripristinati.\n\nFile: %1\nCartelle: %2")
                              .arg(done->files)
                              .arg(done->folders));
        };
    });
}

void TrashManagerTab::remove_selected_from_db()
{
    const auto rows = selected_rows();
    if (rows.empty() || m_busy)
        return;
    if (!ask(prompter(),
             this,
             ui::BoxKind::warning,
             QStringLiteral("Rimuovi solo dal DB"),
             QStringLiteral("Rimuovere dal database %1 elementi del cestino?").arg(rows.size()),
             QStringLiteral(
                 "I messaggi restano nel canale Telegram: solo i record del database vengono rimossi. "
                 "Una scansione accurata del canale li riporta nell'indice.")))
        return;
    std::vector<six::FilePair> files;
    std::vector<FolderId> folders;
    split(rows, files, folders);
    begin_operation(QStringLiteral("Rimozione dal database in corso..."), false);
    const auto source = m_services.index;
    run([this, source, files, folders]() -> std::function<void()> {
        const fm::IndexRef index = source();
        auto done = six::TrashStore(index.db_path, index.keys).delete_items_permanently(files, folders);
        return [this, done] {
            if (!done.ok()) {
                end_operation(QStringLiteral("Rimozione non riuscita."),
                              static_cast<int>(ui::BoxKind::critical),
                              q(done.error().message));
                return;
            }
            end_operation(QStringLiteral("Rimozione dal database completata."),
                          static_cast<int>(ui::BoxKind::information),
                          QStringLiteral("File rimossi dal DB: %1\nCartelle rimosse dal DB: %2")
                              .arg(done->files_deleted)
                              .arg(done->folders_deleted));
        };
    });
}

void TrashManagerTab::delete_selected_permanently()
{
    const auto rows = selected_rows();
    if (rows.empty() || m_busy)
        return;
    if (!ask(prompter(),
             this,
             ui::BoxKind::critical,
             QStringLiteral("Elimina definitivamente"),
             QStringLiteral("Eliminare definitivamente %1 elementi del cestino?").arg(rows.size()),
             QStringLiteral(
                 "I messaggi vengono cancellati dai canali Telegram con l'account principale, poi i record "
                 "lasciano il database. L'operazione è irreversibile.")))
        return;
    delete_rows_permanently(rows, false);
}

void TrashManagerTab::empty_trash()
{
    if (m_busy)
        return;
    const std::vector<ui::ChoiceButton> buttons{
        {QStringLiteral("Elimina da Telegram e dal DB"), ui::ChoiceButton::Role::destructive},
        {QStringLiteral("Rimuovi solo dal DB"), ui::ChoiceButton::Role::action},
        {QStringLiteral("Annulla"), ui::ChoiceButton::Role::reject}};
    const auto choice = prompter().ask_choice(
        ui::BoxKind::warning,
        this,
        QStringLiteral("Svuota cestino"),
        QStringLiteral("Svuotare tutto il cestino?"),
        QStringLiteral(
            "Da Telegram e dal DB: i messaggi vengono cancellati dai canali, poi i record lasciano il "
            "database.\nSolo dal DB: i messaggi restano nei canali e una scansione accurata li riporta "
            "nell'indice."),
        buttons,
        2,
        2);
    if (choice == std::optional<int>(1)) {
        empty_trash_db_only();
        return;
    }
    if (choice != std::optional<int>(0))
        return;
    begin_operation(QStringLiteral("Lettura del cestino..."), true);
    const auto source = m_services.index;
    run([this, source]() -> std::function<void()> {
        const fm::IndexRef index = source();
        six::TrashStore store(index.db_path, index.keys);
        auto rows = top_level_rows(store);
        return [this, rows] {
            m_busy = false;
            if (!rows.ok()) {
                end_operation(QStringLiteral("Lettura del cestino non riuscita."),
                              static_cast<int>(ui::BoxKind::critical),
                              q(rows.error().message));
                return;
            }
            if (rows->empty()) {
                end_operation(QStringLiteral("Il cestino è vuoto."),
                              static_cast<int>(ui::BoxKind::information),
                              QStringLiteral("Il cestino è vuoto."));
                return;
            }
            delete_rows_permanently(*rows, true);
        };
    });
}

void TrashManagerTab::empty_trash_db_only()
{
    begin_operation(QStringLiteral("Svuotamento del cestino dal database..."), true);
    const auto source = m_services.index;
    const StopToken stop = m_stop.token();
    auto relay = m_relay;
    run([this, source, stop, relay]() -> std::function<void()> {
        const fm::IndexRef index = source();
        ProgressCallback progress([this, relay](int percent, std::string_view text) {
            relay->post([this, percent, line = q(std::string(text))] {
                m_progress->setRange(0, percent < 0 ? 0 : 100);
                m_progress->setValue(std::max(percent, 0));
                m_status->setText(line);
            });
        });
        auto done = six::TrashStore(index.db_path, index.keys).empty_trash(stop, progress);
        return [this, done] {
            if (!done.ok()) {
                end_operation(QStringLiteral("Svuotamento non riuscito."),
                              static_cast<int>(ui::BoxKind::critical),
                              q(done.error().message));
                return;
            }
            const QString counts = QStringLiteral("File rimossi dal DB: %1\nCartelle rimosse dal DB: %2")
                                       .arg(done->files)
                                       .arg(done->folders);
            end_operation(done->stopped ? QStringLiteral("Svuotamento interrotto.")
                                        : QStringLiteral("Cestino svuotato dal database."),
                          static_cast<int>(ui::BoxKind::information),
                          (done->stopped
                               ? QStringLiteral("Svuotamento interrotto: i gruppi già completati restano "
                                                "rimossi.\n\n")
                               : QStringLiteral("Cestino svuotato dal database.\n\n")) +
                              counts);
        };
    });
}

void TrashManagerTab::delete_rows_permanently(std::vector<six::TrashRow> rows, bool whole_trash)
{
    const auto account = m_services.current_account ? m_services.current_account() : std::nullopt;
    if (!account || !account->client || !account->loop) {
        end_operation(
            QStringLiteral("Client Telegram non pronto."),
            static_cast<int>(ui::BoxKind::warning),
            QStringLiteral("Client Telegram non pronto. Accedi e attendi che Quiverly sia connesso prima di "
                           "eliminare dai canali."));
        return;
    }
    begin_operation(whole_trash ? QStringLiteral("Svuotamento del cestino: preparazione...")
                                : QStringLiteral("Preparazione eliminazione..."),
                    true);
    const auto folders = folder_items_of(rows);
    const auto file_jobs = file_jobs_of(rows);
    const auto source = m_services.index;
    const StopToken stop = m_stop.token();
    run([this, source, folders, file_jobs, stop]() -> std::function<void()> {
        const fm::IndexRef index = source();
        fm::PermanentDeletePreparation prepared;
        if (!folders.empty())
            prepared = fm::prepare_permanent_delete(index, folders, stop);
        // The selected files are trashed rows already: their jobs come from the rows themselves.
        for (const auto& job : file_jobs)
            if (std::find(prepared.jobs.begin(), prepared.jobs.end(), job) == prepared.jobs.end())
                prepared.jobs.push_back(job);
        return [this, prepared, index] {
            if (!prepared.ok || prepared.status == "stopped") {
                end_operation(
                    QStringLiteral("Eliminazione non avviata."),
                    static_cast<int>(ui::BoxKind::information),
                    prepared.ok ? QStringLiteral("Operazione interrotta prima della cancellazione Telegram.")
                                : q(prepared.error));
                return;
            }
            m_prepared = prepared;
            m_delete_index = index;
            if (prepared.jobs.empty()) {
                channels::DeleteRunResult none;
                on_telegram_deleted(none);
                return;
            }
            const auto live = m_services.current_account ? m_services.current_account() : std::nullopt;
            if (!live) {
                end_operation(QStringLiteral("Client Telegram non pronto."),
                              static_cast<int>(ui::BoxKind::warning),
                              QStringLiteral("Client Telegram non pronto."));
                return;
            }
            const int total = static_cast<int>(prepared.jobs.size());
            m_progress->setRange(0, total);
            m_progress->setValue(0);
            m_status->setText(QStringLiteral("Eliminazione file in corso... 0/%1").arg(total));
            auto runner = std::make_shared<WorkerPoolRunner>(*m_services.pool);
            m_worker = new TelegramDeleteWorker(prepared.jobs, *live, index, runner, this);
            connect(m_worker, &TelegramDeleteWorker::progress_changed, this, [this](int done, int all) {
                m_progress->setRange(0, std::max(all, 1));
                m_progress->setValue(done);
                m_status->setText(QStringLiteral("Eliminazione file in corso... %1/%2").arg(done).arg(all));
            });
            connect(m_worker, &TelegramDeleteWorker::pause_changed, this, [this](int, const QString& text) {
                m_status->setText(text);
            });
            connect(m_worker,
                    &TelegramDeleteWorker::finished_result,
                    this,
                    &TrashManagerTab::on_telegram_deleted);
            if (m_stop.stop_requested())
                m_worker->request_stop();
            m_worker->start();
        };
    });
}

void TrashManagerTab::on_telegram_deleted(const channels::DeleteRunResult& result)
{
    if (m_worker)
        m_worker->deleteLater();
    m_worker = nullptr;
    const bool clean = fm::telegram_delete_can_finalize_folders(result.status, result.failed);
    const auto folders = clean ? m_prepared.folder_ids : std::vector<std::string>{};
    const auto index = m_delete_index;
    run([this, folders, index, result]() -> std::function<void()> {
        const auto finalised = fm::finalize_permanent_delete(index, folders);
        return [this, finalised, result] {
            const QString text =
                q(fm::permanent_delete_finish_text(m_prepared, result.status, result.failed, finalised));
            QString box = text;
            if (result.total > 0)
                box += QStringLiteral(
                           "\n\nMessaggi Telegram eliminati: %1\nGià assenti su Telegram: %2\nErrori: %3")
                           .arg(result.deleted)
                           .arg(result.already_missing)
                           .arg(result.failed);
            if (!result.error.empty())
                box += QStringLiteral("\n\n") + q(result.error);
            end_operation(text,
                          static_cast<int>(result.failed > 0 || result.status == "failed"
                                               ? ui::BoxKind::warning
                                               : ui::BoxKind::information),
                          box);
        };
    });
}

void TrashManagerTab::clear_empty_folders()
{
    if (m_busy)
        return;
    begin_operation(QStringLiteral("Ricerca delle cartelle vuote..."), false);
    const auto source = m_services.index;
    run([this, source]() -> std::function<void()> {
        const fm::IndexRef index = source();
        auto found = six::TrashStore(index.db_path, index.keys).list_empty_trash_folders();
        return [this, found, source] {
            if (!found.ok()) {
                end_operation(QStringLiteral("Ricerca non riuscita."),
                              static_cast<int>(ui::BoxKind::critical),
                              q(found.error().message));
                return;
            }
            if (found->empty()) {
                end_operation(QStringLiteral("Nessuna cartella vuota nel cestino."),
                              static_cast<int>(ui::BoxKind::information),
                              QStringLiteral("Nessuna cartella vuota nel cestino."));
                return;
            }
            QStringList paths;
            std::vector<std::string> ids;
            for (const auto& folder : *found) {
                ids.push_back(folder.id);
                if (paths.size() < kTitleRows)
                    paths.push_back(q(folder.path.empty() ? folder.name : folder.path));
            }
            if (found->size() > static_cast<std::size_t>(kTitleRows))
                paths.push_back(QStringLiteral("..."));
            if (!ask(prompter(),
                     this,
                     ui::BoxKind::warning,
                     QStringLiteral("Cartelle vuote"),
                     QStringLiteral("Eliminare %1 cartelle vuote dal cestino?").arg(found->size()),
                     paths.join(QLatin1Char('\n')))) {
                end_operation(QStringLiteral("Nessuna cartella eliminata."), 0, QString());
                return;
            }
            run([this, source, ids]() -> std::function<void()> {
                const fm::IndexRef index2 = source();
                auto done = six::TrashStore(index2.db_path, index2.keys)
                                .delete_empty_trash_folders(std::nullopt, six::EmptyFolderSelection::of(ids));
                return [this, done] {
                    if (!done.ok()) {
                        end_operation(QStringLiteral("Eliminazione non riuscita."),
                                      static_cast<int>(ui::BoxKind::critical),
                                      q(done.error().message));
                        return;
                    }
                    end_operation(QStringLiteral("Cancellate %1 cartelle con successo.").arg(done->deleted),
                                  static_cast<int>(ui::BoxKind::information),
                                  QStringLiteral("Cancellate %1 cartelle con successo.").arg(done->deleted));
                };
            });
        };
    });
}

} // namespace qv::pages::trash
