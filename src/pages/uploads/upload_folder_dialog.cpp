#include "pages/uploads/upload_folder_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include "transfers/upload/upload_tunables.h"
#include "ui/prompter.h"

namespace qv::pages::uploads {

namespace {

constexpr int kBotParallelMax = 10;

template <class W> W* named(W* widget, const char* name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

QCheckBox* check(QWidget* parent, const char* name, const QString& text, int value)
{
    auto* box = named(new QCheckBox(text, parent), name);
    box->setChecked(value != 0);
    return box;
}

QLineEdit* line(QWidget* parent, const char* name, const std::optional<std::string>& value)
{
    auto* edit = named(new QLineEdit(parent), name);
    edit->setText(QString::fromStdString(value.value_or(std::string())));
    return edit;
}

QString channel_label(const identities::ChannelEntry& entry)
{
    return QStringLiteral("%1 (%2)").arg(QString::fromStdString(entry.title)).arg(entry.channel_id);
}

} // namespace

UploadFolderDialog::UploadFolderDialog(const storage::index::UploadPathRecord& initial,
                                       std::vector<identities::ChannelEntry> channels,
                                       ui::Prompter& prompter,
                                       QWidget* parent)
    : QDialog(parent)
    , m_initial(initial)
    , m_channels(std::move(channels))
    , m_prompter(prompter)
{
    setObjectName(QStringLiteral("uploadFolderDialog"));
    setWindowTitle(initial.id != 0 ? QStringLiteral("Modifica cartella") : QStringLiteral("Aggiungi cartella"));
    auto* form = new QFormLayout(this);

    auto* folder_row = new QHBoxLayout();
    m_folder = line(this, "folderPathLineEdit", initial.folder_path);
    auto* browse_button = named(new QPushButton(QStringLiteral("Sfoglia..."), this), "browseFolderButton");
    folder_row->addWidget(m_folder, 1);
    folder_row->addWidget(browse_button);
    form->addRow(QStringLiteral("Cartella"), folder_row);
    connect(browse_button, &QPushButton::clicked, this, [this] { browse(); });

    // An editable list: an admin channel from the header's cache, or an id typed in.
    m_channel = named(new QComboBox(this), "channelComboBox");
    m_channel->setEditable(true);
    for (const auto& entry : m_channels)
        m_channel->addItem(channel_label(entry), QVariant::fromValue<qlonglong>(entry.channel_id));
    if (initial.channel_id != 0) {
        const int at = m_channel->findData(QVariant::fromValue<qlonglong>(initial.channel_id));
        if (at >= 0)
            m_channel->setCurrentIndex(at);
        else
            m_channel->setEditText(QString::number(initial.channel_id));
    } else {
        m_channel->setCurrentIndex(m_channels.empty() ? -1 : 0);
    }
    form->addRow(QStringLiteral("Canale"), m_channel);

    m_streamable = check(this, "streamableCheckBox", QStringLiteral("Media in streaming"), initial.streamable);
    m_insert_path = check(this, "insertPathCheckBox", QStringLiteral("Aggiungi Path: alla didascalia"), initial.insert_path);
    m_exclude_mode = check(this, "excludeModeCheckBox", QStringLiteral("Modalità esclusione (altrimenti inclusione)"), initial.exclude_mode);
    m_skip = line(this, "skipExtensionsLineEdit", initial.skip_extensions);
    m_skip->setPlaceholderText(QStringLiteral("es. .nfo, .txt"));
    m_include = line(this, "includeExtensionsLineEdit", initial.include_extensions);
    m_include->setPlaceholderText(QStringLiteral("es. mkv, mp4"));
    m_forward = line(this, "forwardIdsLineEdit", initial.forward_ids);
    m_forward->setPlaceholderText(QStringLiteral("id canali separati da virgola"));
    m_tmdb_radar = check(this, "tmdbRadarCheckBox", QStringLiteral("TMDB radar"), initial.tmdb_radar);
    m_tmdb_sanitize = check(this, "tmdbSanitizeCheckBox", QStringLiteral("Nome file senza token TMDB"), initial.tmdb_sanitize_filename);
    m_delete_after = check(this, "deleteAfterUploadCheckBox", QStringLiteral("Elimina il file locale dopo l'upload"), initial.delete_after_upload);
    m_fast_scan = check(this, "fastScanCheckBox", QStringLiteral("Fast Scan"), initial.fast_scan);
    m_bot_multi = check(this, "botMultiUploadCheckBox", QStringLiteral("Upload paralleli con i bot"), initial.bot_multi_upload);
    m_bot_parallel = named(new QSpinBox(this), "botParallelLimitSpinBox");
    m_bot_parallel->setRange(1, kBotParallelMax);
    m_bot_parallel->setValue(initial.bot_parallel_limit);
    m_save_on_db = check(this, "saveOnDbFilesCheckBox", QStringLiteral("Salva anche nel database"), initial.save_on_db_files);
    m_save_on_db_ext = line(this, "saveOnDbExtensionsLineEdit", initial.save_on_db_extensions);
    m_save_on_db_ext->setPlaceholderText(QStringLiteral("es. srt, nfo"));
    form->addRow(m_streamable);
    form->addRow(m_insert_path);
    form->addRow(m_exclude_mode);
    form->addRow(QStringLiteral("Estensioni da saltare"), m_skip);
    form->addRow(QStringLiteral("Estensioni da includere"), m_include);
    form->addRow(QStringLiteral("Inoltra a"), m_forward);
    form->addRow(m_tmdb_radar);
    form->addRow(m_tmdb_sanitize);
    form->addRow(m_delete_after);
    form->addRow(m_fast_scan);
    form->addRow(m_bot_multi);
    form->addRow(QStringLiteral("Bot in parallelo"), m_bot_parallel);
    form->addRow(m_save_on_db);
    form->addRow(QStringLiteral("Estensioni nel database"), m_save_on_db_ext);

    auto* buttons = named(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this), "uploadFolderButtonBox");
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("saveFolderButton"));
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] { try_accept(); });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void UploadFolderDialog::browse()
{
    if (const auto folder = m_prompter.ask_directory(this, QStringLiteral("Cartella da caricare")))
        m_folder->setText(*folder);
}

void UploadFolderDialog::try_accept()
{
    if (record())
        accept();
    else
        m_prompter.show_box(ui::BoxKind::warning,
                            this,
                            QStringLiteral("Upload"),
                            QStringLiteral("Scegli una cartella e un canale (titolo dall'elenco o id numerico)."));
}

std::optional<storage::index::UploadPathRecord> UploadFolderDialog::record() const
{
    storage::index::UploadPathRecord r = m_initial;
    r.folder_path = m_folder->text().trimmed().toStdString();
    if (r.folder_path.empty())
        return std::nullopt;
    const QString typed = m_channel->currentText().trimmed();
    const int at = m_channel->findText(typed);
    if (at >= 0 && static_cast<std::size_t>(at) < m_channels.size()) {
        r.channel_id = m_channels[static_cast<std::size_t>(at)].channel_id;
        r.channel_name = m_channels[static_cast<std::size_t>(at)].title;
    } else {
        const auto id = transfers::upload::parse_tunable_int(typed.toStdString());
        if (!id || *id == 0)
            return std::nullopt;
        r.channel_id = *id;
        r.channel_name = typed.toStdString();
        for (const auto& entry : m_channels)
            if (entry.channel_id == *id)
                r.channel_name = entry.title;
    }
    if (m_initial.id != 0 && m_initial.channel_id == r.channel_id && !m_initial.channel_name.empty())
        r.channel_name = m_initial.channel_name;
    r.streamable = m_streamable->isChecked() ? 1 : 0;
    r.insert_path = m_insert_path->isChecked() ? 1 : 0;
    r.exclude_mode = m_exclude_mode->isChecked() ? 1 : 0;
    r.skip_extensions = m_skip->text().trimmed().toStdString();
    r.include_extensions = m_include->text().trimmed().toStdString();
    r.forward_ids = m_forward->text().trimmed().toStdString();
    r.tmdb_radar = m_tmdb_radar->isChecked() ? 1 : 0;
    r.tmdb_sanitize_filename = m_tmdb_sanitize->isChecked() ? 1 : 0;
    r.delete_after_upload = m_delete_after->isChecked() ? 1 : 0;
    r.fast_scan = m_fast_scan->isChecked() ? 1 : 0;
    r.bot_multi_upload = m_bot_multi->isChecked() ? 1 : 0;
    r.bot_parallel_limit = m_bot_parallel->value();
    r.save_on_db_files = m_save_on_db->isChecked() ? 1 : 0;
    r.save_on_db_extensions = m_save_on_db_ext->text().trimmed().toStdString();
    return r;
}

} // namespace qv::pages::uploads
