#include "pages/bot_users/icon_picker.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QThread>
#include <QVBoxLayout>

#include "base/atomic_file.h"
#include "base/logging.h"
#include "storage/settings/bot_plugin_config.h"
#include "ui/flow_layout.h"
#include "ui/post_to_gui.h"
#include "ui/prompter.h"

namespace qv::pages::bot_users {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

constexpr const char* kFileTab = "File";

EmojiCatalogue builtin_catalogue()
{
    EmojiCatalogue out;
    out.fallback = true;
    out.categories.push_back(
        EmojiCategory{QStringLiteral("Default"),
                      {EmojiGroup{QStringLiteral("All"),
                                  {EmojiItem{QString::fromUtf8("😀"), QStringLiteral("grinning face")}}}}});
    return out;
}

EmojiCatalogue read_catalogue(const fs::path& path)
{
    auto bytes = read_file(path);
    if (!bytes.ok())
        return builtin_catalogue();
    ojson document;
    try {
        document = ojson::parse(bytes.value());
    } catch (const std::exception&) {
        return builtin_catalogue();
    }
    if (!document.is_object() || document.empty())
        return builtin_catalogue();
    for (const auto& [name, category] : document.items())
        if (!category.is_object())
            return builtin_catalogue();
    EmojiCatalogue out;
    for (const auto& [name, category] : document.items()) {
        EmojiCategory cat{QString::fromStdString(name), {}};
        for (const auto& [sub, items] : category.items()) {
            EmojiGroup group{QString::fromStdString(sub), {}};
            if (items.is_array())
                for (const auto& item : items) {
                    // Items without a text emoji and name have nothing to show or to find.
                    if (!item.is_object())
                        continue;
                    const auto emoji = item.find("emoji");
                    const auto label = item.find("name");
                    if (emoji == item.end() || label == item.end() || !emoji->is_string() ||
                        !label->is_string() || emoji->get<std::string>().empty())
                        continue;
                    group.items.push_back(EmojiItem{QString::fromStdString(emoji->get<std::string>()),
                                                    QString::fromStdString(label->get<std::string>())});
                }
            cat.groups.push_back(std::move(group));
        }
        out.categories.push_back(std::move(cat));
    }
    return out;
}

} // namespace

fs::path default_emoji_json_path()
{
    return storage::settings::bot_plugin_resource_dir() / "emoji.json";
}

std::shared_ptr<const EmojiCatalogue> emoji_catalogue(const fs::path& path)
{
    static std::mutex lock;
    static std::map<fs::path, std::shared_ptr<const EmojiCatalogue>> cache;
    const fs::path file = path.empty() ? default_emoji_json_path() : path;
    {
        const std::lock_guard guard(lock);
        if (const auto it = cache.find(file); it != cache.end())
            return it->second;
    }
    auto read = std::make_shared<const EmojiCatalogue>(read_catalogue(file));
    const std::lock_guard guard(lock);
    return cache.emplace(file, std::move(read)).first->second;
}

ClickableLabel::ClickableLabel(const QString& emoji, QWidget* parent)
    : QLabel(emoji, parent)
    , m_emoji(emoji)
{
    setFixedSize(64, 64);
    setAlignment(Qt::AlignCenter);
    setAttribute(Qt::WA_StyledBackground, true);
    setObjectName(QStringLiteral("emojiTileLabel"));
    setToolTip(emoji);
    // The colour emoji font first, where the system has one: a text font's outline glyphs come before it.
    setStyleSheet(QStringLiteral("QLabel { background: #295a7e; border-radius: 4px; color: white;"
                                 " font-size: 32px; font-family: \"Noto Color Emoji\"; }"
                                 "QLabel:hover { background: #234f6e; }"
                                 "QLabel:pressed { background: #1e3d5a; }"));
}

void ClickableLabel::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        Q_EMIT clicked(m_emoji);
    QLabel::mouseReleaseEvent(event);
}

IconPickerDialog::IconPickerDialog(QWidget* parent, const fs::path& emoji_json_path, ui::Prompter* prompter)
    : QDialog(parent)
    , m_catalogue(emoji_catalogue(emoji_json_path))
    , m_prompter(prompter != nullptr ? prompter : &ui::qt_prompter())
{
    setWindowTitle(QStringLiteral("Seleziona Icona"));
    setObjectName(QStringLiteral("iconPickerDialog"));
    resize(700, 600);
    if (m_catalogue->fallback)
        m_prompter->show_box(ui::BoxKind::warning,
                             this,
                             QStringLiteral("Attenzione"),
                             QStringLiteral("emoji.json non trovato o malformato."));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(6);
    m_search = new QLineEdit;
    m_search->setObjectName(QStringLiteral("searchLineEdit"));
    m_search->setPlaceholderText(QString::fromUtf8("🔍 Cerca…"));
    m_search->setFixedHeight(28);
    m_search->setClearButtonEnabled(true);
    column->addWidget(m_search);
    m_results = new QListWidget;
    m_results->setObjectName(QStringLiteral("searchResultsListWidget"));
    m_results->setMaximumHeight(120);
    m_results->hide();
    column->addWidget(m_results);

    m_tabs = new QTabWidget;
    m_tabs->setObjectName(QStringLiteral("categoriesTabWidget"));
    std::vector<int> order(m_catalogue->categories.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = static_cast<int>(i);
    // UTF-8 bytes sort as their code points.
    std::sort(order.begin(), order.end(), [this](int a, int b) {
        return m_catalogue->categories[static_cast<std::size_t>(a)].name.toStdString() <
               m_catalogue->categories[static_cast<std::size_t>(b)].name.toStdString();
    });
    for (const int index : order) {
        const auto& category = m_catalogue->categories[static_cast<std::size_t>(index)];
        // A tab title's '&' would mark a shortcut letter.
        m_tabs->addTab(new QWidget, QString(category.name).replace(QLatin1Char('&'), QStringLiteral("&&")));
        m_tab_category.push_back(category.name == QLatin1String(kFileTab) ? -1 : index);
    }
    auto* file_page = new QWidget;
    file_page->setObjectName(QStringLiteral("fileTabWidget"));
    auto* file_column = new QVBoxLayout(file_page);
    auto* choose_button = new QPushButton(QString::fromUtf8("Scegli immagine…"));
    choose_button->setObjectName(QStringLiteral("chooseImagePushButton"));
    file_column->addWidget(choose_button);
    m_file_label = new QLabel;
    m_file_label->setObjectName(QStringLiteral("filePathLabel"));
    m_file_label->setWordWrap(true);
    file_column->addWidget(m_file_label);
    m_preview = new QLabel;
    m_preview->setObjectName(QStringLiteral("filePreviewLabel"));
    m_preview->setFixedSize(128, 128);
    m_preview->setAlignment(Qt::AlignCenter);
    file_column->addWidget(m_preview, 0, Qt::AlignHCenter);
    file_column->addStretch(1);
    m_tabs->addTab(file_page, QLatin1String(kFileTab));
    m_tab_category.push_back(-1);
    m_filled.assign(m_tab_category.size(), false);
    column->addWidget(m_tabs, 1);

    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    m_ok = new QPushButton(QStringLiteral("OK"));
    m_ok->setObjectName(QStringLiteral("okPushButton"));
    m_ok->setFixedHeight(30);
    m_ok->setEnabled(false);
    m_cancel = new QPushButton(QStringLiteral("Annulla"));
    m_cancel->setObjectName(QStringLiteral("cancelPushButton"));
    m_cancel->setFixedHeight(30);
    bottom->addWidget(m_ok);
    bottom->addWidget(m_cancel);
    column->addLayout(bottom);

    connect(m_search, &QLineEdit::textChanged, this, &IconPickerDialog::on_search);
    connect(m_results, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        choose(item->data(Qt::UserRole).toString());
    });
    connect(m_tabs, &QTabWidget::currentChanged, this, &IconPickerDialog::fill_tab);
    connect(choose_button, &QPushButton::clicked, this, &IconPickerDialog::choose_image);
    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    fill_tab(m_tabs->currentIndex());
}

std::optional<QString> IconPickerDialog::pick(QWidget* parent, const fs::path& path)
{
    IconPickerDialog dialog(parent, path);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.selected();
}

bool IconPickerDialog::filled(int index) const
{
    return index >= 0 && static_cast<std::size_t>(index) < m_filled.size() &&
           m_filled[static_cast<std::size_t>(index)];
}

void IconPickerDialog::fill_tab(int index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= m_tab_category.size())
        return;
    const auto at = static_cast<std::size_t>(index);
    const int category_index = m_tab_category[at];
    if (category_index < 0 || m_filled[at])
        return;
    const auto& category = m_catalogue->categories[static_cast<std::size_t>(category_index)];
    auto* page = m_tabs->widget(index);
    auto* page_layout = new QVBoxLayout(page);
    page_layout->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    auto* content = new QWidget;
    auto* groups = new QVBoxLayout(content);
    groups->setContentsMargins(0, 0, 0, 0);
    groups->setSpacing(8);
    for (const auto& group : category.groups) {
        auto* box = new QGroupBox(group.name);
        box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
        auto* flow = new ui::FlowLayout(box);
        for (const auto& item : group.items) {
            auto* tile = new ClickableLabel(item.emoji);
            tile->setToolTip(item.name);
            connect(tile, &ClickableLabel::clicked, this, &IconPickerDialog::choose);
            flow->addWidget(tile);
        }
        groups->addWidget(box);
    }
    groups->addStretch(1);
    scroll->setWidget(content);
    page_layout->addWidget(scroll);
    m_filled[at] = true;
}

void IconPickerDialog::on_search(const QString& text)
{
    m_results->clear();
    const QString wanted = text.trimmed().toLower();
    if (wanted.isEmpty()) {
        m_results->hide();
        return;
    }
    for (const auto& category : m_catalogue->categories)
        for (const auto& group : category.groups)
            for (const auto& item : group.items)
                if (item.name.toLower().contains(wanted)) {
                    auto* row = new QListWidgetItem(item.emoji + QStringLiteral("   ") + item.name);
                    row->setData(Qt::UserRole, item.emoji);
                    m_results->addItem(row);
                }
    m_results->setVisible(m_results->count() > 0);
}

void IconPickerDialog::choose(const QString& icon)
{
    m_selected = icon;
    accept();
}

void IconPickerDialog::choose_image()
{
    const auto file = m_prompter->ask_open_file(
        this, QString::fromUtf8("Apri…"), QString(), QStringLiteral("Immagini (*.png *.jpg *.bmp)"));
    if (!file || file->isEmpty())
        return;
    m_selected = *file;
    m_file_label->setText(*file);
    m_ok->setEnabled(true);
    // The image is read on a thread of its own; the preview follows when it is there.
    QPointer<IconPickerDialog> self(this);
    QThread* thread = QThread::create([self, path = *file] {
        QImage image(path);
        if (!image.isNull())
            image = image.scaled(128, 128, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        ui::post_to_gui(QCoreApplication::instance(), [self, path, image] {
            if (!self || self->m_selected != path)
                return;
            self->m_preview->setPixmap(QPixmap::fromImage(image));
            Q_EMIT self->preview_shown();
        });
    });
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
}

} // namespace qv::pages::bot_users
