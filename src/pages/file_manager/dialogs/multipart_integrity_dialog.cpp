#include "pages/file_manager/dialogs/multipart_integrity_dialog.h"

#include <set>
#include <utility>

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

#include "ui/icon_helpers.h"
#include "ui/prompter.h"

namespace qv::pages::file_manager {

namespace fm = qv::file_manager;
using nlohmann::ordered_json;

namespace {

const QString kTitle = QStringLiteral("Ripulisci integrità multipart");
const QString kYes = QStringLiteral("Sì");

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

QString joined(const std::vector<std::int64_t>& numbers)
{
    QStringList parts;
    for (const auto n : numbers)
        parts.push_back(QString::number(n));
    return parts.join(QStringLiteral(", "));
}

QString orphan_reason(const std::string& reason)
{
    if (reason == "missing_parts")
        return QStringLiteral("gruppo incompleto");
    if (reason == "single_orphan_part")
        return QStringLiteral("parte isolata");
    return reason.empty() ? QStringLiteral("parte orfana") : q(reason);
}

ordered_json file_ids_of(const std::vector<fm::IntegrityPart>& parts)
{
    auto ids = ordered_json::array();
    for (const auto& part : parts)
        ids.push_back(ordered_json::array({part.channel_id, part.message_id}));
    return ids;
}

} // namespace

QString shorten_integrity_path(const QString& path)
{
    return path.size() <= 92 ? path : QStringLiteral("...") + path.right(89);
}

MultipartIntegrityDialog::MultipartIntegrityDialog(const fm::IntegrityReport& report,
                                                   ui::Prompter& prompter,
                                                   QWidget* parent)
    : QDialog(parent)
    , m_prompter(prompter)
{
    setObjectName(QStringLiteral("multipartIntegrityDialog"));
    setWindowTitle(QStringLiteral("Integrità file multipart"));
    resize(1040, 640);
    auto* layout = new QVBoxLayout(this);
    auto* header = new QLabel(QStringLiteral("%1 gruppi multipart corrotti, %2 riferimenti Telegram duplicati, "
                                             "%3 parti orfane")
                                  .arg(report.issues.size())
                                  .arg(report.exact_duplicate_refs.size())
                                  .arg(report.orphan_parts.size()),
                              this);
    header->setObjectName(QStringLiteral("integrityHeader"));
    header->setAlignment(Qt::AlignCenter);
    header->setStyleSheet(QStringLiteral("font-weight: bold;"));
    layout->addWidget(header);
    auto* note = new QLabel(QStringLiteral("I duplicati con stesso channel_id + message_id vengono rimossi solo "
                                           "dal database, tenendo la riga piu' recente. Le parti multipart "
                                           "orfane selezionate vengono spostate nel cestino Quiverly."),
                            this);
    note->setWordWrap(true);
    layout->addWidget(note);

    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("integrityList"));
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setIconSize(QSize(16, 16));
    const ordered_json whole = fm::to_json(report);
    const auto add = [this](const QIcon& icon, const QString& text, bool checked, ordered_json payload) {
        auto* item = new QListWidgetItem(icon, text, m_list);
        item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
        item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
        item->setData(kPayloadRole, static_cast<int>(m_payloads.size()));
        m_payloads.push_back(std::move(payload));
    };
    const QIcon database = ui::get_icon_for_file("database.db", QSize(16, 16));
    for (std::size_t i = 0; i < report.exact_duplicate_refs.size(); ++i) {
        const auto& ref = report.exact_duplicate_refs[i];
        const QString kept = ref.keep.file_name.empty() ? QStringLiteral("-") : q(ref.keep.file_name);
        add(database,
            QStringLiteral("Duplicato DB-only | channel %1 message %2 | tengo: %3 [%4] | rimuovo %5 copia/e "
                           "vecchia/e")
                .arg(q(ref.channel_id), q(ref.message_id), kept, shorten_integrity_path(q(ref.keep.folder_path)))
                .arg(ref.duplicates.size()),
            true,
            ordered_json{{"kind", "duplicate_ref"},
                         {"duplicate_rowids", ref.discard_rowids},
                         {"raw", whole["exact_duplicate_refs"][i]}});
    }
    for (std::size_t i = 0; i < report.issues.size(); ++i) {
        const auto& issue = report.issues[i];
        QStringList reasons;
        if (!issue.missing_indexes.empty())
            reasons.push_back(QStringLiteral("mancano parti ") + joined(issue.missing_indexes));
        if (!issue.duplicate_indexes.empty())
            reasons.push_back(QStringLiteral("parti duplicate ") + joined(issue.duplicate_indexes));
        add(ui::get_icon_for_file(issue.base_name, QSize(16, 16)),
            QStringLiteral("Gruppo multipart | %1  |  %2  |  %3  |  presenti %4/%5")
                .arg(q(issue.base_name),
                     shorten_integrity_path(q(issue.folder_path)),
                     reasons.join(QStringLiteral("; ")))
                .arg(issue.present_indexes.size())
                .arg(issue.expected_total),
            !issue.missing_indexes.empty(),
            ordered_json{{"kind", "multipart_issue"},
                         {"file_ids", file_ids_of(issue.parts)},
                         {"raw", whole["issues"][i]},
                         {"base_name", issue.base_name}});
    }
    for (std::size_t i = 0; i < report.orphan_parts.size(); ++i) {
        const auto& orphan = report.orphan_parts[i];
        const auto& part = orphan.part;
        add(ui::get_icon_for_file(part.file_name, QSize(16, 16)),
            QStringLiteral("Parte orfana | %1 | %2 | parte %3 | %4 | channel %5 message %6")
                .arg(q(part.file_name),
                     shorten_integrity_path(q(part.folder_path)),
                     part.index ? QString::number(*part.index) : QStringLiteral("-"),
                     orphan_reason(orphan.reason),
                     q(part.channel_id),
                     q(part.message_id)),
            false,
            ordered_json{{"kind", "orphan_part"},
                         {"file_ids", file_ids_of({part})},
                         {"raw", whole["orphan_parts"][i]},
                         {"file_name", part.file_name}});
    }
    layout->addWidget(m_list, 1);

    auto* buttons = new QHBoxLayout();
    const auto button = [this, buttons](const QString& text, const char* name) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(QLatin1String(name));
        buttons->addWidget(b);
        return b;
    };
    auto* save = button(QStringLiteral("Salva JSON"), "saveJsonButton");
    auto* all = button(QStringLiteral("Seleziona tutti"), "selectAllButton");
    auto* none = button(QStringLiteral("Deseleziona"), "deselectAllButton");
    buttons->addStretch(1);
    auto* clean = button(QStringLiteral("Ripulisci selezionati"), "cleanupButton");
    auto* close = button(QStringLiteral("Chiudi"), "closeButton");
    layout->addLayout(buttons);
    connect(save, &QPushButton::clicked, this, &MultipartIntegrityDialog::save_report_requested);
    connect(all, &QPushButton::clicked, this, [this] { set_all_checked(true); });
    connect(none, &QPushButton::clicked, this, [this] { set_all_checked(false); });
    connect(clean, &QPushButton::clicked, this, &MultipartIntegrityDialog::clean_up_selected);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
}

IntegritySelection MultipartIntegrityDialog::selection() const
{
    IntegritySelection out;
    std::set<std::int64_t> rowids;
    std::set<std::pair<std::string, std::string>> pairs;
    for (int row = 0; row < m_list->count(); ++row) {
        const QListWidgetItem* item = m_list->item(row);
        if (item->checkState() != Qt::Checked)
            continue;
        const ordered_json& payload = m_payloads.at(static_cast<std::size_t>(item->data(kPayloadRole).toInt()));
        out.entries.push_back(payload);
        if (const auto ids = payload.find("duplicate_rowids"); ids != payload.end())
            for (const auto& id : *ids)
                if (id.is_number_integer() && id.get<std::int64_t>() > 0 && rowids.insert(id.get<std::int64_t>()).second)
                    out.rowids.push_back(id.get<std::int64_t>());
        if (const auto ids = payload.find("file_ids"); ids != payload.end())
            for (const auto& pair : *ids) {
                auto channel = pair.at(0).get<std::string>();
                auto message = pair.at(1).get<std::string>();
                if (!channel.empty() && !message.empty() && pairs.emplace(channel, message).second)
                    out.pairs.push_back(storage::index::FilePair{ChannelRef{std::move(channel)}, MessageRef{std::move(message)}});
            }
    }
    return out;
}

void MultipartIntegrityDialog::set_all_checked(bool checked)
{
    for (int row = 0; row < m_list->count(); ++row)
        m_list->item(row)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

void MultipartIntegrityDialog::clean_up_selected()
{
    const IntegritySelection chosen = selection();
    if (chosen.rowids.empty() && chosen.pairs.empty()) {
        m_prompter.show_box(ui::BoxKind::information,
                            this,
                            QStringLiteral("Integrità multipart"),
                            QStringLiteral("Nessun gruppo selezionato."));
        return;
    }
    QStringList rowids;
    for (const auto id : chosen.rowids)
        rowids.push_back(QString::number(id));
    QStringList pairs;
    for (const auto& pair : chosen.pairs)
        pairs.push_back(q(pair.channel_id.value) + QLatin1Char(':') + q(pair.message_id.value));
    const QString informative =
        QStringLiteral("Copie DB-only da rimuovere: %1\nParti da spostare nel cestino: %2\n\n"
                       "Le copie DB-only hanno lo stesso channel_id + message_id e non toccano Telegram. Le "
                       "parti nel cestino potranno invece essere eliminate da Telegram System.")
            .arg(rowids.join(QStringLiteral(", ")), pairs.join(QStringLiteral(", ")));
    const auto answer = m_prompter.ask_choice(ui::BoxKind::warning,
                                              this,
                                              kTitle,
                                              QStringLiteral("Vuoi applicare la pulizia selezionata?"),
                                              informative,
                                              {{kYes, ui::ChoiceButton::Role::accept},
                                               {QStringLiteral("No"), ui::ChoiceButton::Role::reject}},
                                              1,
                                              1);
    if (answer == 0)
        accept();
}

} // namespace qv::pages::file_manager
