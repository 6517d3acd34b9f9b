/*
 * Reads channels out of a cached text list and offers them as tick boxes whose state survives a
 * later reload of the list. Ids are compared in one form, without the "-100" prefix, so bare_id is
 * applied both to the preselected ids and to the channels shown. fill() rebuilds the boxes from
 * m_channels and m_preselected; between two fills the boxes themselves hold the current choice,
 * and set_channels folds it back before they are destroyed.
 */
#include "pages/media_library/channel_picker.h"

#include <algorithm>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QVariant>

#include "base/text/unicode.h"

namespace qv::pages::media_library {

namespace {

// " -1001234 " becomes "1234", an id without the prefix only loses its outer spaces, and "-100"
// alone becomes empty, which callers drop. The second trim catches spaces between the prefix and
// the number.
std::string bare_id(std::string_view id)
{
    std::string out(text::trim_unicode(id));
    if (out.rfind("-100", 0) == 0)
        out.erase(0, 4);
    return std::string(text::trim_unicode(out));
}

} // namespace

std::vector<ChannelChoice> parse_channels_info(const std::string& text)
{
    std::vector<ChannelChoice> out;
    std::size_t start = 0;
    // The test includes the end of the text, so a final line feed yields one more empty line,
    // which has no marker and is ignored.
    while (start <= text.size()) {
        const auto end = text.find('\n', start);
        const std::string_view line(text.data() + start,
                                    (end == std::string::npos ? text.size() : end) - start);
        // Searching from the right lets a title contain the marker: "News | ID: 5 | ID: -100777"
        // gives the title "News | ID: 5" and the id "777". The 5 added below is the marker's
        // length.
        if (const auto at = line.rfind("| ID:"); at != std::string_view::npos) {
            std::string title(text::trim_unicode(line.substr(0, at)));
            std::string id = bare_id(line.substr(at + 5));
            if (!title.empty() && !id.empty())
                out.emplace_back(std::move(title), std::move(id));
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

ChannelBackupPickerDialog::ChannelBackupPickerDialog(std::vector<ChannelChoice> channels,
                                                     const std::vector<std::string>& selected_ids,
                                                     QWidget* parent,
                                                     bool loading)
    : QDialog(parent)
    , m_channels(std::move(channels))
{
    setObjectName(QStringLiteral("channelBackupPickerDialog"));
    setWindowTitle(QStringLiteral("Canali backup DB media"));
    resize(640, 520);
    for (const auto& id : selected_ids)
        if (auto bare = bare_id(id); !bare.empty())
            m_preselected.push_back(std::move(bare));
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(
        QStringLiteral("Seleziona uno o piu canali Telegram dove salvare il database media."), this);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    auto* holder = new QWidget(scroll);
    m_grid = new QGridLayout(holder);
    m_grid->setContentsMargins(10, 10, 10, 10);
    m_grid->setHorizontalSpacing(18);
    m_grid->setVerticalSpacing(8);
    scroll->setWidget(holder);
    layout->addWidget(scroll, 1);
    auto* row = new QHBoxLayout;
    auto* all = new QPushButton(QStringLiteral("Seleziona tutto"), this);
    all->setObjectName(QStringLiteral("selectAllChannels"));
    auto* none = new QPushButton(QStringLiteral("Deseleziona"), this);
    none->setObjectName(QStringLiteral("clearChannels"));
    // The boxes are looked up at click time, so the button also works on those made by a later
    // set_channels.
    connect(all, &QPushButton::clicked, this, [this] {
        for (auto* box : m_boxes)
            box->setChecked(true);
    });
    connect(none, &QPushButton::clicked, this, [this] {
        for (auto* box : m_boxes)
            box->setChecked(false);
    });
    row->addWidget(all);
    row->addWidget(none);
    row->addStretch(1);
    layout->addLayout(row);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    // Must come after the grid and the preselected ids are set, as fill uses both. The text shows
    // only when the channel list is empty.
    fill(loading
             ? QStringLiteral("Caricamento canali...")
             : QStringLiteral("Nessun canale trovato. Apri Admin Canali o aggiorna la lista da Telegram."));
}

void ChannelBackupPickerDialog::set_channels(std::vector<ChannelChoice> channels)
{
    // The boxes shown say what is chosen now; a chosen id without a box stays chosen.
    std::vector<std::string> kept;
    // With 1 and 2 preselected and boxes for 1 and 3, unticking 1 and ticking 3 keeps 2 and 3.
    // This has to run before fill, which deletes the boxes it reads.
    for (const auto& id : m_preselected)
        if (std::none_of(m_boxes.begin(), m_boxes.end(), [&](const QCheckBox* box) {
                return box->property("channel_id").toString().toStdString() == id;
            }))
            kept.push_back(id);
    for (const auto& choice : selected_channels())
        kept.push_back(choice.second);
    m_preselected = std::move(kept);
    m_channels = std::move(channels);
    fill(QStringLiteral("Nessun canale trovato. Apri Admin Canali o aggiorna la lista da Telegram."));
}

void ChannelBackupPickerDialog::fill(const QString& empty_text)
{
    // takeAt only detaches the item from the layout; the widget and the item are separate objects
    // and both need deleting. m_boxes still points at the deleted boxes until it is cleared right
    // after.
    while (QLayoutItem* item = m_grid->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    m_boxes.clear();
    if (m_channels.empty()) {
        auto* label = new QLabel(empty_text, m_grid->parentWidget());
        label->setObjectName(QStringLiteral("channelsEmpty"));
        m_grid->addWidget(label, 0, 0);
        return;
    }
    for (std::size_t i = 0; i < m_channels.size(); ++i) {
        const auto& [title, id] = m_channels[i];
        const std::string bare = bare_id(id);
        auto* box = new QCheckBox(QString::fromStdString(title + " (" + bare + ")"), m_grid->parentWidget());
        // The bare id is stored on the box, so reading the choice back does not depend on parsing
        // the label.
        box->setProperty("channel_id", QString::fromStdString(bare));
        box->setChecked(std::find(m_preselected.begin(), m_preselected.end(), bare) != m_preselected.end());
        // Fills row by row: index 3 goes to row 1, column 1.
        m_grid->addWidget(box, static_cast<int>(i / 2), static_cast<int>(i % 2));
        m_boxes.push_back(box);
    }
}

// Returns only channels that have a box; a preselected id missing from the list stays in
// m_preselected and is not reported. The ids come back without "-100".
std::vector<ChannelChoice> ChannelBackupPickerDialog::selected_channels() const
{
    std::vector<ChannelChoice> out;
    for (const auto* box : m_boxes) {
        if (!box->isChecked())
            continue;
        const QString text = box->text();
        // Cutting at the last " (" removes the id added by fill and keeps brackets in the title:
        // "News (IT) (777)" gives "News (IT)".
        const int cut = text.lastIndexOf(QStringLiteral(" ("));
        out.emplace_back((cut >= 0 ? text.left(cut) : text).toStdString(),
                         box->property("channel_id").toString().toStdString());
    }
    return out;
}

} // namespace qv::pages::media_library
