#include "pages/server/blacklist_dialog.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "pages/exports/page_worker.h"
#include "storage/index/index_db.h"
#include "ui/prompter.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::server {

namespace {

QTableWidget* make_table(const QStringList& headers, QWidget* parent)
{
    auto* table = new QTableWidget(0, static_cast<int>(headers.size()), parent);
    table->setHorizontalHeaderLabels(headers);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table->verticalHeader()->hide();
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    return table;
}

} // namespace

BlacklistManagerDialog::BlacklistManagerDialog(std::function<std::filesystem::path()> index_path,
                                               ui::Prompter* prompter,
                                               QWidget* parent,
                                               QVariantMap translations,
                                               std::function<std::chrono::system_clock::time_point()> now)
    : QDialog(parent)
    , m_index_path(std::move(index_path))
    , m_prompter(prompter ? *prompter : ui::qt_prompter())
    , m_translations(std::move(translations))
    , m_now(now ? std::move(now) : [] { return std::chrono::system_clock::now(); })
    , m_worker(new exports::PageWorker(this))
{
    setObjectName(QStringLiteral("blacklistManagerDialog"));
    setWindowTitle(text("blacklist_manager_title", "Blacklist Manager"));
    resize(800, 400);
    const QStringList headers = {text("blacklist_column_id", "ID"),
                                 text("blacklist_column_ip", "IP"),
                                 text("blacklist_column_user_agent", "User Agent"),
                                 text("blacklist_column_ban_type", "Ban Type"),
                                 text("blacklist_column_duration", "Duration (min)"),
                                 text("blacklist_column_ban_start", "Ban Start"),
                                 text("blacklist_column_ban_end", "Ban End"),
                                 text("blacklist_column_status", "Status"),
                                 text("blacklist_column_actions", "Actions")};
    auto* layout = new QVBoxLayout(this);
    m_tabs = new QTabWidget(this);
    m_active = make_table(headers, m_tabs);
    m_expired = make_table(headers, m_tabs);
    m_active->setObjectName(QStringLiteral("blacklistActiveTable"));
    m_expired->setObjectName(QStringLiteral("blacklistExpiredTable"));
    m_tabs->addTab(m_active, text("blacklist_tab_active", "Active/Permanent"));
    m_tabs->addTab(m_expired, text("blacklist_tab_expired", "Expired Temporary"));
    layout->addWidget(m_tabs);
    m_error = new QLabel(this);
    m_error->setObjectName(QStringLiteral("blacklistError"));
    m_error->setWordWrap(true);
    m_error->hide();
    layout->addWidget(m_error);
    auto* buttons = new QHBoxLayout();
    auto* clear = new QPushButton(text("blacklist_btn_clear_expired", "Clear expired temporary logs"), this);
    auto* close = new QPushButton(text("blacklist_btn_close", "Close"), this);
    clear->setObjectName(QStringLiteral("blacklistClearExpired"));
    clear->setAutoDefault(false);
    buttons->addWidget(clear);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    connect(clear, &QPushButton::clicked, this, &BlacklistManagerDialog::clear_expired);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    load_data();
}

BlacklistManagerDialog::~BlacklistManagerDialog()
{
    m_worker->stop();
}

bool BlacklistManagerDialog::idle() const
{
    return m_worker->idle();
}

QString BlacklistManagerDialog::text(const char* key, const char* fallback) const
{
    const QVariant value = m_translations.value(QString::fromLatin1(key));
    return value.isValid() && !value.toString().isEmpty() ? value.toString() : QString::fromUtf8(fallback);
}

std::filesystem::path BlacklistManagerDialog::db_path() const
{
    return m_index_path ? m_index_path() : storage::index::get_db_name();
}

void BlacklistManagerDialog::run(std::function<void()> change)
{
    QPointer<BlacklistManagerDialog> self(this);
    auto index_path = m_index_path;
    m_worker->run(
        [self, change, index_path]() -> std::function<void()> {
            if (change)
                change();
            const auto path = index_path ? index_path() : storage::index::get_db_name();
            auto rows = storage::index::list_blacklist(path);
            if (!rows.ok())
                throw std::runtime_error(rows.error().message);
            return [self, rows = std::move(*rows)] {
                if (!self)
                    return;
                self->m_error->hide();
                self->fill(rows);
                Q_EMIT self->loaded();
            };
        },
        [self](const QString& error) {
            if (!self)
                return;
            // The lists keep what they showed; the failure is said, not hidden.
            self->m_error->setText(QStringLiteral("Blacklist non leggibile: ") + error);
            self->m_error->show();
            Q_EMIT self->loaded();
        });
}

void BlacklistManagerDialog::load_data()
{
    run({});
}

void BlacklistManagerDialog::fill(const std::vector<storage::index::BlacklistRow>& rows)
{
    m_active->setRowCount(0);
    m_expired->setRowCount(0);
    const auto now = m_now();
    for (const auto& row : rows) {
        const bool expired = storage::index::ban_is_expired(row, now);
        QTableWidget* table = expired ? m_expired : m_active;
        const int at = table->rowCount();
        table->insertRow(at);
        const QStringList cells = {
            QString::number(row.id),
            QString::fromStdString(row.ip),
            QString::fromStdString(row.user_agent),
            QString::fromStdString(row.ban_type),
            row.duration_minutes && *row.duration_minutes != 0 ? QString::number(*row.duration_minutes)
                                                               : QString(),
            QString::fromStdString(row.ban_start),
            row.ban_end ? QString::fromStdString(*row.ban_end) : QString(),
            expired ? text("blacklist_status_expired", "ban finished") : QString(),
        };
        const bool temporary = row.ban_type == storage::index::kBanTemporary;
        for (int column = 0; column < cells.size(); ++column) {
            auto* item = new QTableWidgetItem(cells[column]);
            ui::set_item_theme_colors(
                item, temporary ? "warning_text" : "danger_text", temporary ? "warning_bg" : "danger_bg");
            table->setItem(at, column, item);
        }
        auto* remove = new QPushButton(text("blacklist_btn_delete", "X"), table);
        remove->setObjectName(QStringLiteral("blacklistDelete_%1").arg(row.id));
        remove->setStyleSheet(QStringLiteral("QPushButton { background: #2e9e4f; color: white; }"));
        const std::int64_t id = row.id;
        connect(remove, &QPushButton::clicked, this, [this, id] { delete_record(id); });
        table->setCellWidget(at, 8, remove);
    }
}

void BlacklistManagerDialog::delete_record(std::int64_t id)
{
    const QString message = m_translations.contains(QStringLiteral("blacklist_confirm_delete_message"))
                                ? text("blacklist_confirm_delete_message", "")
                                : QStringLiteral("Are you sure you want to delete record %1?").arg(id);
    if (!m_prompter.ask_yes_no(
            this, text("blacklist_confirm_delete_title", "Confirm deletion"), message, false))
        return;
    auto index_path = m_index_path;
    run([index_path, id] {
        const auto path = index_path ? index_path() : storage::index::get_db_name();
        if (auto deleted = storage::index::delete_blacklist(path, id); !deleted.ok())
            throw std::runtime_error(deleted.error().message);
    });
}

void BlacklistManagerDialog::clear_expired()
{
    auto index_path = m_index_path;
    const auto now = m_now();
    run([index_path, now] {
        const auto path = index_path ? index_path() : storage::index::get_db_name();
        if (auto cleared = storage::index::clear_expired_blacklist(path, now); !cleared.ok())
            throw std::runtime_error(cleared.error().message);
    });
}

} // namespace qv::pages::server
