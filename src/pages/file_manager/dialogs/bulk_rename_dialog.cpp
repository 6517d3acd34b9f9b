/*
 * Builds the bulk rename window, moves its settings between controls and JSON, and manages the
 * saved presets. The constructor builds the widgets, connects them, then reads presets and the
 * rename journal on the worker pool; the answer returns through the relay to on_presets_read,
 * which fills the controls and leads to the first preview. settings() writes the JSON that
 * apply_settings() reads back, so both must use the same keys. Widgets are touched on the GUI
 * thread, while the database calls run on the pool with values copied beforehand.
 */
#include "pages/file_manager/dialogs/bulk_rename_dialog.h"

#include <algorithm>
#include <array>
#include <utility>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "base/logging.h"
#include "base/worker_pool.h"
#include "file_manager/organiser/bulk_rename_settings.h"
#include "pages/file_manager/dialogs/bulk_rename_controls.h"
#include "pages/file_manager/page_layout.h"
#include "pages/file_manager/workers/bulk_rename_threads.h"
#include "ui/gui_relay.h"
#include "ui/prompter.h"

namespace qv::pages::file_manager {
namespace {

namespace org = qv::file_manager::organiser;
using nlohmann::json;

const QString kRenameIcon = QStringLiteral("catalog/01_file_manager/04_rinomina_colore.svg");
const QString kMiddleDot = QStringLiteral(" \u00B7 ");

// The temporary byte array from toUtf8() lives until the end of the full expression, so the
// pointer is valid for the duration of the page_icon call but must not be kept beyond it.
QIcon icon(const QString& name)
{
    return page_icon(name.toUtf8().constData());
}

// One rename action. The value is the identifier stored in the settings JSON and in the combo's
// item data, so changing it would orphan saved presets; the two Italian texts are for display.
struct Operation
{
    const char* value;
    // Short text for the action combo.
    const char* selector;
    // Longer text that begins the summary on a preset card.
    const char* label;
    const char* icon;
};

// The order matters: the combo is filled from this array and its index selects the page of the
// stack, so build_pages must add its pages in the same sequence. For example "date" is entry 5
// here and page 5 there. A new action needs an entry here and a page at the same position.
constexpr std::array<Operation, 7> kOperations{{
    {"replace", "Cerca", "Cerca e sostituisci", "catalog/01_file_manager/07_cerca.svg"},
    {"insert", "Inserisci", "Inserisci testo", "actions/32/go-next.svg"},
    {"number", "Numero", "Enumerazione", "mimes/32/text-x-preview.svg"},
    {"remove", "Rimuovi", "Rimuovi testo", "clear.svg"},
    {"case", "Maiuscole", "Maiuscole/minuscole", "mimes/32/text-x-readme.svg"},
    {"date", "Data", "Data", "mimes/32/x-office-calendar.svg"},
    {"template", "Template", "Template con tag", "actions/32/tag.svg"},
}};

// Compares the exact identifier and returns a pointer into the static table, so the result stays
// valid for the whole run. Empty or unknown text gives nullptr, which callers turn into a generic
// label or icon.
const Operation* operation_of(const std::string& value)
{
    for (const auto& op : kOperations)
        if (value == op.value)
            return &op;
    return nullptr;
}

// A template placeholder offered as a button. The tag text is inserted literally into the
// template, and the same text is searched for when a preset is summarised.
struct Tag
{
    const char* label;
    const char* tag;
    const char* icon;
};

// The order sets both the button grid and the order of labels in a summary. Since the closing
// brace is part of the tag text, a template with ${season2} does not count as containing
// ${season}.
constexpr std::array<Tag, 23> kTagCatalog{{
    {"Titolo", "${title}", "mimes/32/text-x-readme.svg"},
    {"Titolo serie", "${seriesTitle}", "catalog/03_strm_streaming/28_serie_tv.svg"},
    {"Titolo film", "${movieTitle}", "catalog/03_strm_streaming/27_film.svg"},
    {"Titolo episodio", "${episodeTitle}", "mimes/32/text-x-preview.svg"},
    {"Anno", "${year}", "mimes/32/x-office-calendar.svg"},
    {"Stagione", "${season}", "catalog/03_strm_streaming/28_serie_tv.svg"},
    {"Stagione 2c", "${season2}", "catalog/03_strm_streaming/28_serie_tv.svg"},
    {"Episodio", "${episode}", "mimes/32/video-x-generic.svg"},
    {"Episodio 2c", "${episode2}", "mimes/32/video-x-generic.svg"},
    {"Edizione", "${edition}", "actions/32/tag.svg"},
    {"Formato", "${videoFormat}", "mimes/32/video-x-generic.svg"},
    {"Codec video", "${videoCodec}", "mimes/32/video-x-generic.svg"},
    {"HDR", "${hdr}", "status/32/image-loading.svg"},
    {"Codec audio", "${audioCodec}", "mimes/32/audio-x-generic.svg"},
    {"Canali audio", "${audioChannels}", "mimes/32/audio-x-generic.svg"},
    {"Peso", "${filesize}", "mimes/32/office-database.svg"},
    {"TMDB", "${tmdb}", "catalog/06_sistema_strumenti/46_database.svg"},
    {"Tag TMDB", "{tmdb-${tmdb}}", "actions/32/tag.svg"},
    {"Libreria", "${libraryName}", "catalog/03_strm_streaming/30_libreria_video.svg"},
    {"Nome originale", "${originalName}", "catalog/01_file_manager/03_file.svg"},
    {"Senza estensione", "${stem}", "catalog/01_file_manager/03_file.svg"},
    {"Numero", "${number}", "mimes/32/text-x-preview.svg"},
    {"Estensione", "${ext}", "mimes/32/application-octet-stream.svg"},
}};

// Decodes the bytes as UTF-8, the counterpart of the toStdString() calls that fill the JSON, so
// accented names survive the round trip.
QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

// A missing key and a value of another type both give empty text. A JSON value that is not an
// object is accepted too, because find() then returns end(); a damaged preset thus still gets a
// card.
std::string text_of(const json& settings, const char* key)
{
    const auto it = settings.find(key);
    return it != settings.end() && it->is_string() ? it->get<std::string>() : std::string();
}

/// A number as a summary shows it: the stored value, or the default when it is missing.
QString number_of(const json& settings, const char* key, std::int64_t fallback)
{
    const auto it = settings.find(key);
    if (it == settings.end() || it->is_null())
        return QString::number(fallback);
    // The same conversion serves apply_settings, but there the result is also clamped to the range
    // of the spin box, so a card can show a number that the control would limit.
    return QString::number(org::bulk_rename_int(*it, fallback));
}

/// The truth value of a stored flag: false for null, zero, empty text and empty containers.
bool truthy(const json& value)
{
    if (value.is_boolean())
        return value.get<bool>();
    // Integers and floating point values are both read as double, so 0 and 0.0 are false while 1
    // and -1 are true.
    if (value.is_number())
        return value.get<double>() != 0.0;
    // Text counts by its length and not by its meaning: a stored "false" is not empty and
    // therefore true.
    if (value.is_string() || value.is_array() || value.is_object())
        return !value.empty();
    return false;
}

// Picks an icon from words found in the Italian label, and the first match wins, so the order of
// the tests is part of the result. "Formato nome" contains "nome" and gets the file icon, although
// "formato" would match a later test; plain "Formato" gets the calendar. Labels without a known
// word receive the information icon.
QString field_icon(const QString& label)
{
    const QString t = label.trimmed().toCaseFolded();
    // The label is case folded beforehand, so the words passed here must be in lower case to
    // match.
    const auto has = [&](const char* word) { return t.contains(QLatin1String(word)); };
    if (has("cerca"))
        return QStringLiteral("catalog/01_file_manager/07_cerca.svg");
    if (has("sostituisci"))
        return QStringLiteral("actions/32/go-next.svg");
    if (has("campo") || has("nome"))
        return QStringLiteral("catalog/01_file_manager/03_file.svg");
    if (has("conflitti"))
        return QStringLiteral("status/32/dialog-information.svg");
    if (has("testo") || has("conversione"))
        return QStringLiteral("mimes/32/text-x-readme.svg");
    if (has("posizione"))
        return QStringLiteral("actions/32/go-next.svg");
    if (has("caratteri") || has("cifre"))
        return QStringLiteral("mimes/32/text-x-preview.svg");
    if (has("formato") || has("data"))
        return QStringLiteral("mimes/32/x-office-calendar.svg");
    if (has("incremento") || has("inizia"))
        return QStringLiteral("status/32/sync.svg");
    if (has("separatore"))
        return QStringLiteral("actions/32/tag.svg");
    return QStringLiteral("status/32/dialog-information.svg");
}

// Puts a small icon in front of a field's caption. An empty icon_name means that field_icon
// derives the picture from the text; callers pass a name where the words would lead to another
// icon, as "Nome preset" would get the file icon instead of the tag.
QWidget* field_label(QWidget* parent, const QString& text, const QString& icon_name = {})
{
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("qvBulkIconLabel"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* picture = new QLabel(row);
    picture->setFixedSize(18, 18);
    picture->setPixmap(icon(icon_name.isEmpty() ? field_icon(text) : icon_name).pixmap(16, 16));
    auto* label = new QLabel(text, row);
    label->setObjectName(QStringLiteral("qvBulkFieldLabel"));
    layout->addWidget(picture);
    layout->addWidget(label, 1);
    return row;
}

QLabel* section_label(QWidget* parent, const QString& text)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("qvBulkSectionLabel"));
    return label;
}

// Each item is a triple of visible text, stored value and icon name. The value goes into the item
// data, which settings() reads through currentData() and apply_settings() looks up through
// findData(), so the visible text can change without touching saved presets. A null icon name
// gives an entry without a picture.
QComboBox* selector(QWidget* parent, const char* object, std::initializer_list<std::array<const char*, 3>> items)
{
    auto* combo = new QComboBox(parent);
    combo->setObjectName(QLatin1String(object));
    for (const auto& [text, value, icon_name] : items)
        combo->addItem(icon_name != nullptr ? icon(QLatin1String(icon_name)) : QIcon(),
                       QString::fromUtf8(text),
                       QString::fromUtf8(value));
    return combo;
}

QSpinBox* spin(QWidget* parent, const char* object, int min, int max, int value)
{
    auto* box = new QSpinBox(parent);
    box->setObjectName(QLatin1String(object));
    // The range has to come before the value, because setValue() clamps to the current range and a
    // new QSpinBox starts with 0 to 99.
    box->setRange(min, max);
    box->setValue(value);
    return box;
}

QLineEdit* line(QWidget* parent, const char* object, const QString& placeholder = {})
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QLatin1String(object));
    edit->setPlaceholderText(placeholder);
    return edit;
}

QPushButton* button(QWidget* parent, const char* object, const QString& text, const QString& icon_name)
{
    auto* out = new QPushButton(text, parent);
    out->setObjectName(QLatin1String(object));
    out->setIcon(icon(icon_name));
    out->setIconSize(QSize(18, 18));
    return out;
}

// The rules with # match the object names given to the widgets in code, so renaming a widget
// silently drops its style. The rules in brackets match dynamic properties by their text: a preset
// card needs the string "true" in its active property, and the status values are the ones that
// bulk_rename_status_look returns.
const char* kStyle = R"(
QDialog { background: #eef4fb; }
QFrame#qvBulkToolsPanel, QFrame#qvBulkPreviewPanel { background: white; border: 1px solid #d6e4f5; border-radius: 10px; }
QFrame#qvBulkToolSection, QFrame#qvBulkPresetPanel { background: #f8fbff; border: 1px solid #d7e4f5; border-radius: 9px; }
QFrame#qvBulkPresetCard { background: white; border: 1px solid #d7e4f5; border-radius: 9px; }
QFrame#qvBulkPresetCard[active="true"] { background: #eaf4ff; border: 1px solid #60a5fa; }
QLabel#qvBulkTitle { color: #10233f; font-weight: 850; font-size: 20px; }
QLabel#qvBulkPreviewTitle, QLabel#qvBulkPresetName { color: #10233f; font-weight: 850; font-size: 17px; }
QComboBox, QLineEdit, QSpinBox { min-height: 40px; max-height: 48px; border: 1px solid #cbd8ea; border-radius: 7px;
    background: white; color: #17233d; font-size: 16px; }
QPushButton { min-height: 38px; max-height: 48px; font-weight: 750; border: 1px solid #cbd8ea; border-radius: 8px;
    background: #f8fbff; font-size: 15px; padding: 0 12px; }
QPushButton:hover { background: #edf6ff; border-color: #93c5fd; }
QPushButton#qvBulkTagButton { min-height: 34px; max-height: 38px; font-size: 13px; text-align: left; }
QPushButton#qvBulkSaveButton { min-width: 110px; background: #eaf4ff; border-color: #93c5fd; color: #0759b8; }
QPushButton#qvBulkApplyButton { background: #1f6feb; color: white; min-width: 150px; }
QPushButton#qvBulkApplyButton:disabled { background: #e2e8f0; border-color: #cbd5e1; color: #64748b; }
QToolButton#qvBulkPresetTool { min-width: 42px; max-width: 46px; min-height: 42px; max-height: 46px; background: white;
    border: 1px solid #d7e4f5; border-radius: 7px; }
QLabel#qvBulkProbeNotice { background: #fff7ed; color: #7c2d12; border: 1px solid #fdba74; border-radius: 8px; padding: 6px; }
QProgressBar#qvBulkRowProgress { border: 1px solid #bfdbfe; border-radius: 7px; background: #eff6ff; color: #17233d;
    min-height: 24px; font-weight: bold; text-align: center; }
QProgressBar#qvBulkRowProgress::chunk { background: #60a5fa; border-radius: 6px; }
QProgressBar#qvBulkRowProgress[status="ok"]::chunk { background: #22c55e; }
QProgressBar#qvBulkRowProgress[status="warn"]::chunk { background: #f59e0b; }
QProgressBar#qvBulkRowProgress[status="error"]::chunk { background: #ef4444; }
)";

} // namespace

// ---- pure texts ------------------------------------------------------------------------------------------

QStringList template_probe_labels(const QString& template_text)
{
    static const QRegularExpression dollar(QStringLiteral(R"(\$\{([A-Za-z_][A-Za-z0-9_]*)\})"));
    // Accepts {name} as well as {name:spec}, where the part after the colon is skipped. It also
    // matches the braces inside ${name}, so such a tag is found by both patterns; the repeated
    // hits are removed below.
    static const QRegularExpression brace(QStringLiteral(R"(\{([A-Za-z_][A-Za-z0-9_]*)(?::[^{}]+)?\})"));
    static const std::array<std::pair<const char*, const char*>, 9> kMap{{{"videoformat", "Formato"},
                                                                          {"video_format", "Formato"},
                                                                          {"videocodec", "Codec video"},
                                                                          {"video_codec", "Codec video"},
                                                                          {"hdr", "HDR"},
                                                                          {"audiocodec", "Codec audio"},
                                                                          {"audio_codec", "Codec audio"},
                                                                          {"audiochannels", "Canali audio"},
                                                                          {"audio_channels", "Canali audio"}}};
    QStringList found;
    for (const auto* pattern : {&dollar, &brace}) {
        auto it = pattern->globalMatch(template_text);
        while (it.hasNext()) {
            const QString name = it.next().captured(1).toLower();
            // The underscore-free form is compared as well, so a spelling such as Audio_Channels
            // matches through either key.
            const QString bare = QString(name).remove(QLatin1Char('_'));
            for (const auto& [key, label] : kMap)
                if (name == QLatin1String(key) || bare == QLatin1String(key))
                    found << QLatin1String(label);
        }
    }
    // Walking a fixed list instead of the hits gives stable order and removes repeats. A template
    // with ${hdr} before ${videoFormat} still answers "Formato", "HDR".
    QStringList out;
    for (const char* label : {"Formato", "Codec video", "HDR", "Codec audio", "Canali audio"})
        if (found.contains(QLatin1String(label)))
            out << QLatin1String(label);
    return out;
}

// Reports the edition tag, accepted in the ${edition}, {edition} and {edition:spec} forms and in
// either letter case. It returns at the first hit, so the list holds one label or is empty.
QStringList template_estimated_labels(const QString& template_text)
{
    static const QRegularExpression dollar(QStringLiteral(R"(\$\{([A-Za-z_][A-Za-z0-9_]*)\})"));
    static const QRegularExpression brace(QStringLiteral(R"(\{([A-Za-z_][A-Za-z0-9_]*)(?::[^{}]+)?\})"));
    for (const auto* pattern : {&dollar, &brace}) {
        auto it = pattern->globalMatch(template_text);
        while (it.hasNext())
            if (it.next().captured(1).toLower() == QLatin1String("edition"))
                return {QStringLiteral("Edizione")};
    }
    return {};
}

// Builds the one-line description on a preset card. It starts with the action's label, or
// "Rinomina" for an unknown action, and adds the parts that matter for that action. Missing keys
// are tolerated: an empty object gives "Rinomina · nome senza estensione".
QString bulk_rename_settings_summary(const json& settings)
{
    const std::string op = text_of(settings, "operation");
    const Operation* known = operation_of(op);
    const QString label = known != nullptr ? QString::fromUtf8(known->label) : QStringLiteral("Rinomina");
    // Only the stored value "full" means the complete name; a missing or unknown value reads as
    // the name without extension.
    const QString field = text_of(settings, "apply_to") == "full" ? QStringLiteral("nome completo")
                                                                  : QStringLiteral("nome senza estensione");
    // Names at most three tags and counts the rest. A template of "${title} (${year}) -
    // ${videoCodec} ${filesize}${ext}" has five known tags, so the line ends in "Titolo, Anno,
    // Codec video +2". The tags follow the catalogue's order, not their position in the template.
    if (op == "template") {
        const QString templ = qs(text_of(settings, "template"));
        QStringList labels;
        for (const auto& tag : kTagCatalog)
            if (templ.contains(QLatin1String(tag.tag)))
                labels << QString::fromUtf8(tag.label);
        QString out = label + kMiddleDot + field;
        if (!labels.isEmpty()) {
            out += kMiddleDot + labels.mid(0, 3).join(QStringLiteral(", "));
            if (labels.size() > 3)
                out += QStringLiteral(" +") + QString::number(labels.size() - 3);
        }
        return out;
    }
    if (op == "replace") {
        // The texts are trimmed for display, so a search made of blanks is shown as "testo" and a
        // blank replacement as "vuoto". A search for "abc" with no replacement reads "Cerca e
        // sostituisci · abc -> vuoto". The stored values keep their blanks.
        const QString search = qs(text_of(settings, "search")).trimmed();
        const QString replacement = qs(text_of(settings, "replacement")).trimmed();
        return label + kMiddleDot + (search.isEmpty() ? QStringLiteral("testo") : search) + QStringLiteral(" -> ") +
               (replacement.isEmpty() ? QStringLiteral("vuoto") : replacement);
    }
    // With number_start 5 and no number_step the line ends in "da 5 passo 1". The fallbacks equal
    // those of apply_settings, so the card describes what loading the preset would set.
    if (op == "number")
        return label + kMiddleDot + field + kMiddleDot + QStringLiteral("da ") + number_of(settings, "number_start", 1) +
               QStringLiteral(" passo ") + number_of(settings, "number_step", 1);
    if (op == "insert")
        return label + kMiddleDot + field + kMiddleDot + QStringLiteral("pos. ") +
               number_of(settings, "insert_position", 0);
    if (op == "remove")
        return label + kMiddleDot + field + kMiddleDot + number_of(settings, "remove_count", 1) +
               QStringLiteral(" caratteri");
    // Reached by the case and date actions and by unknown ones, whose details are not spelled out.
    return label + kMiddleDot + field;
}

// Returns the text to show and the style value that goes with it. The order of the tests decides
// mixed messages: a text that starts with "Errore" stays an error even if it also contains
// "Avviso:". "Pronto" has to match exactly to become "OK"; "Pronto" followed by "Avviso:" falls
// through to the warning. Unmatched texts keep their wording with the ok style.
std::pair<QString, QString> bulk_rename_status_look(const QString& status)
{
    if (status == QLatin1String("Pronto"))
        return {QStringLiteral("OK"), QStringLiteral("ok")};
    if (status.startsWith(QLatin1String("Errore")) || status.startsWith(QLatin1String("Regex")) ||
        status.startsWith(QLatin1String("Nome")))
        return {status, QStringLiteral("error")};
    if (status.startsWith(QLatin1String("Conflitto")) || status.contains(QLatin1String("Avviso:")) ||
        status == QLatin1String("Invariato"))
        return {status, QStringLiteral("warn")};
    return {status, QStringLiteral("ok")};
}

// ---- the window ------------------------------------------------------------------------------------------

BulkRenameDialog::BulkRenameDialog(BulkRenameServices services,
                                   const std::vector<QStringList>& selected_items,
                                   QWidget* parent)
    : QDialog(parent)
    , m_services(std::move(services))
    , m_relay(ui::GuiRelay::make(this))
    , m_c(std::make_unique<Controls>())
{
    setObjectName(QStringLiteral("bulkRenameDialog"));
    for (const auto& item : selected_items) {
        // Entries of another kind are skipped. value(i) yields an empty string for a short list
        // instead of failing, so an empty entry is skipped as well.
        if (item.value(0) != QLatin1String("file"))
            continue;
        m_items.push_back({"file", item.value(1).toStdString(), item.value(2).toStdString(), item.value(3).toStdString()});
        // Grows together with m_items, so the same index refers to the same file in both vectors;
        // a change to one must be made to the other.
        m_item_names.push_back(item.value(3));
    }
    m_preview_timer = new QTimer(this);
    // Single shot means that one start leads to at most one refresh_preview call.
    m_preview_timer->setSingleShot(true);
    connect(m_preview_timer, &QTimer::timeout, this, [this] { refresh_preview(); });

    setWindowTitle(QStringLiteral("Rinomina in massa"));
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        const int w = area.width();
        const int h = area.height();
        // Takes 92% of the available width and 88% of the height, with lower bounds of 1280 and
        // 760, and then limits the result by the screen less a margin. On an available area of
        // 1920 by 1040 this gives 1766 by 915, since 1920 * 92 / 100 is 1766 and 1040 * 88 / 100
        // is 915 in integer arithmetic.
        resize(std::min(std::max(1280, w * 92 / 100), std::max(960, w - 36)),
               std::min(std::max(760, h * 88 / 100), std::max(620, h - 54)));
        // For the same 1920 by 1040 area the minimum is 1500 by 760, because the upper limits
        // apply; a smaller screen gets a lower minimum, down to 1280 by 700.
        setMinimumSize(std::min(1500, std::max(1280, w - 80)), std::min(760, std::max(700, h - 90)));
    } else {
        resize(1500, 860);
        setMinimumSize(1420, 720);
    }
    // The order is fixed. build() creates the widgets that connect_controls() dereferences, and
    // since it sets the default values before the signals are connected, building does not
    // schedule previews. refresh_preset_cards() needs the preset layout, name field and save
    // button.
    build();
    connect_controls();
    refresh_preset_cards({});

    // The presets are in the media database: read on the pool, then the first settings are applied.
    // So is the journal, whose unfinished run of the page's folder is offered once the settings are in.
    const auto media_db = m_services.setup.media_db;
    const auto index = m_services.setup.index;
    const bool queued =
        m_services.pool &&
        m_services.pool->post([relay = m_relay, media_db, index, folder = m_services.folder_id, this] {
            // Both answers stay empty on failure. If reading the presets throws, the journal is
            // not read; if the journal step throws afterwards, the presets already read are kept
            // and still delivered.
            std::optional<Presets> read;
            std::optional<org::BulkRenameResume> resume;
            try {
                const auto media = media_db();
                read = org::get_bulk_rename_presets(media);
                // An empty folder id or a missing index callable skips the journal, so no
                // unfinished run is offered.
                if (!folder.empty() && index) {
                    auto found = org::unfinished_bulk_rename_of_folder(index(), media, FolderId{folder});
                    if (found.ok())
                        resume = std::move(*found);
                    else
                        log::get("file_manager")
                            ->warn("Diario rinomina in massa non letto: {}", found.error().message);
                }
            } catch (const std::exception& e) {
                log::get("file_manager")->warn("Preset rinomina in massa non letti: {}", e.what());
            }
            relay->post([this, read = std::move(read), resume = std::move(resume)] {
                // Has to be set before on_presets_read, because that method queues the step that
                // consumes m_resume.
                m_resume = resume;
                on_presets_read(read);
            });
        });
    // Without a pool, or when the pool refuses the job, the dialog goes through the same path with
    // no presets. The zero timer delays it until the event loop runs, after the constructor has
    // returned, so a caller still has time to connect to presetsLoaded.
    if (!queued)
        QTimer::singleShot(0, this, [this] { on_presets_read(std::nullopt); });
}

// The relay is detached first, while the members that its queued closures refer to still exist.
// Destroying m_c frees just the struct of pointers; the widgets are deleted by their Qt parents.
BulkRenameDialog::~BulkRenameDialog()
{
    m_relay->detach();
    m_closing = true;
}

// Uses the prompter supplied with the services and falls back to the standard Qt one when that
// pointer is null, so callers get a valid reference either way.
ui::Prompter& BulkRenameDialog::prompter() const
{
    return m_services.prompter != nullptr ? *m_services.prompter : ui::qt_prompter();
}

// Gives the stored identifier such as "replace", not the text shown in the combo.
QString BulkRenameDialog::operation() const
{
    return m_c->action->currentData().toString();
}

// Stacks header, tools, preview and the bottom row. The preview panel has stretch 1 and the tools
// panel none, so extra height goes to the table. It runs once from the constructor, and it fills
// the pointers in m_c that the later steps rely on.
void BulkRenameDialog::build()
{
    setStyleSheet(QLatin1String(kStyle));
    auto* root = new QVBoxLayout(this);
    root->setSpacing(10);

    auto* header = new QHBoxLayout;
    auto* picture = new QLabel(this);
    picture->setFixedSize(36, 36);
    picture->setAlignment(Qt::AlignCenter);
    picture->setPixmap(icon(kRenameIcon).pixmap(32, 32));
    auto* titles = new QVBoxLayout;
    auto* title = new QLabel(QStringLiteral("Rinomina in massa"), this);
    title->setObjectName(QStringLiteral("qvBulkTitle"));
    // Counts the kept file entries: a selection of five with two entries of another kind shows "3
    // file selezionati".
    m_c->subtitle = new QLabel(QString::number(m_items.size()) + QStringLiteral(" file selezionati"), this);
    m_c->subtitle->setObjectName(QStringLiteral("qvBulkSubtitle"));
    titles->addWidget(title);
    titles->addWidget(m_c->subtitle);
    header->addWidget(picture);
    header->addLayout(titles, 1);
    root->addLayout(header);

    root->addWidget(build_tools_panel());
    root->addWidget(build_preview_panel(), 1);

    auto* bottom = new QHBoxLayout;
    m_c->status = new QLabel(QStringLiteral("Anteprima pronta."), this);
    m_c->status->setObjectName(QStringLiteral("qvBulkStatusLabel"));
    m_c->cancel = button(this, "qvBulkCancelButton", QStringLiteral("Annulla"), QStringLiteral("clear.svg"));
    m_c->apply = button(this, "qvBulkApplyButton", QStringLiteral("Rinomina file"), kRenameIcon);
    bottom->addWidget(m_c->status, 1);
    bottom->addWidget(m_c->cancel);
    bottom->addWidget(m_c->apply);
    root->addLayout(bottom);
}

// Lays out three columns: the action with its general options, the details of the chosen action,
// and the presets. The stretch factors 0, 4 and 1 give most of the spare width to the details,
// while the presets stop growing at 640 pixels.
QWidget* BulkRenameDialog::build_tools_panel()
{
    auto* panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("qvBulkToolsPanel"));
    auto* row = new QHBoxLayout(panel);

    auto* action_section = new QFrame(panel);
    action_section->setObjectName(QStringLiteral("qvBulkToolSection"));
    action_section->setMinimumWidth(280);
    auto* action_column = new QVBoxLayout(action_section);
    action_column->addWidget(section_label(action_section, QStringLiteral("Azione")));
    m_c->action = new QComboBox(action_section);
    m_c->action->setObjectName(QStringLiteral("qvBulkActionCombo"));
    m_c->action->setIconSize(QSize(20, 20));
    // Filled in table order, which makes the combo's index equal to the page index in the stack.
    for (const auto& op : kOperations)
        m_c->action->addItem(icon(QLatin1String(op.icon)), QString::fromUtf8(op.selector), QLatin1String(op.value));
    action_column->addWidget(m_c->action);
    action_column->addWidget(section_label(action_section, QStringLiteral("Opzioni")));
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(5);
    grid->setColumnStretch(1, 1);
    m_c->target = selector(action_section,
                           "qvBulkTargetCombo",
                           {{"Nome senza estensione", "stem", "catalog/01_file_manager/03_file.svg"},
                            {"Nome completo", "full", "mimes/32/application-octet-stream.svg"}});
    m_c->conflict = selector(action_section,
                             "qvBulkConflictCombo",
                             {{"Auto", "rename", "status/32/sync.svg"},
                              {"Salta", "skip", "clear.svg"},
                              {"Errore", "error", "status/32/dialog-error.svg"}});
    grid->addWidget(field_label(action_section, QStringLiteral("Campo")), 0, 0);
    grid->addWidget(m_c->target, 0, 1);
    grid->addWidget(field_label(action_section, QStringLiteral("Conflitti")), 1, 0);
    grid->addWidget(m_c->conflict, 1, 1);
    action_column->addLayout(grid);
    action_column->addStretch(1);
    row->addWidget(action_section, 0);

    auto* details = new QFrame(panel);
    details->setObjectName(QStringLiteral("qvBulkToolSection"));
    details->setMinimumWidth(680);
    auto* details_column = new QVBoxLayout(details);
    details_column->addWidget(section_label(details, QStringLiteral("Dettagli")));
    m_c->stack = new QStackedWidget(details);
    m_c->stack->setObjectName(QStringLiteral("qvBulkPages"));
    details_column->addWidget(m_c->stack);
    details_column->addStretch(1);
    // Must follow the creation of m_c->stack, because the pages are created as its children and
    // added to it.
    build_pages();
    row->addWidget(details, 4);

    auto* presets = new QFrame(panel);
    presets->setObjectName(QStringLiteral("qvBulkPresetPanel"));
    presets->setMinimumWidth(460);
    presets->setMaximumWidth(640);
    auto* preset_column = new QVBoxLayout(presets);
    preset_column->addWidget(section_label(presets, QStringLiteral("Preset")));
    preset_column->addWidget(field_label(presets, QStringLiteral("Nome preset"), QStringLiteral("actions/32/tag.svg")));
    auto* name_row = new QHBoxLayout;
    m_c->preset_name = line(presets, "qvBulkPresetNameEdit", QStringLiteral("Nome preset"));
    m_c->save = button(presets, "qvBulkSaveButton", QStringLiteral("Nuovo preset"), QStringLiteral("actions/32/folder-new.svg"));
    name_row->addWidget(m_c->preset_name, 1);
    name_row->addWidget(m_c->save);
    preset_column->addLayout(name_row);
    auto* scroll = new QScrollArea(presets);
    scroll->setObjectName(QStringLiteral("qvBulkPresetListScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setMinimumHeight(250);
    scroll->setMaximumHeight(340);
    // Container for the preset cards. Its layout is emptied and refilled by refresh_preset_cards,
    // so widgets added to it elsewhere would be removed at the next refresh.
    m_c->preset_list = new QWidget(scroll);
    m_c->preset_list->setObjectName(QStringLiteral("qvBulkPresetList"));
    m_c->preset_layout = new QVBoxLayout(m_c->preset_list);
    m_c->preset_layout->setSpacing(6);
    scroll->setWidget(m_c->preset_list);
    preset_column->addWidget(scroll);
    row->addWidget(presets, 1);
    return panel;
}

// Creates one page for each action, in the order of kOperations. The pages are found by index, so
// moving a block here without moving the table entry would show the wrong controls for an action.
// Default values are set here as well, which is what the user sees when there are neither presets
// nor last settings.
void BulkRenameDialog::build_pages()
{
    auto& c = *m_c;
    // Adds an empty page to the stack and returns it with its layout. The position in the stack
    // comes from the order of these calls; the name is kept as a property and does not take part
    // in the selection.
    const auto page = [this](const char* name) {
        auto* frame = new QFrame(m_c->stack);
        frame->setObjectName(QStringLiteral("qvBulkControls"));
        frame->setProperty("qv_page", QLatin1String(name));
        auto* column = new QVBoxLayout(frame);
        column->setSpacing(8);
        m_c->stack->addWidget(frame);
        return std::pair{frame, column};
    };
    // The caption picks its icon from its own wording through field_icon, so rewording a label can
    // change the picture.
    const auto field = [](QFrame* frame, QVBoxLayout* column, const QString& label, QWidget* control) {
        column->addWidget(field_label(frame, label));
        column->addWidget(control);
    };
    const auto checks = [](QVBoxLayout* column, std::initializer_list<QCheckBox*> boxes) {
        auto* row = new QHBoxLayout;
        for (auto* box : boxes)
            row->addWidget(box);
        row->addStretch(1);
        column->addLayout(row);
    };
    const auto check = [](QWidget* parent, const char* object, const char* text) {
        auto* box = new QCheckBox(QString::fromUtf8(text), parent);
        box->setObjectName(QLatin1String(object));
        return box;
    };

    auto [replace, replace_col] = page("replace");
    c.search = line(replace, "qvBulkSearchEdit", QStringLiteral("Testo da cercare"));
    c.replacement = line(replace, "qvBulkReplaceEdit", QStringLiteral("Sostituisci con"));
    field(replace, replace_col, QStringLiteral("Cerca"), c.search);
    field(replace, replace_col, QStringLiteral("Sostituisci"), c.replacement);
    c.case_sensitive = check(replace, "qvBulkCaseSensitiveCheck", "Maiuscole/minuscole");
    c.regex = check(replace, "qvBulkRegexCheck", "Espressione regolare");
    checks(replace_col, {c.case_sensitive, c.regex});

    auto [insert, insert_col] = page("insert");
    c.insert_text = line(insert, "qvBulkInsertTextEdit");
    c.insert_position = spin(insert, "qvBulkInsertPositionSpin", 0, 999999, 0);
    field(insert, insert_col, QStringLiteral("Testo"), c.insert_text);
    field(insert, insert_col, QStringLiteral("Posizione"), c.insert_position);
    c.insert_from_right = check(insert, "qvBulkInsertFromRightCheck", "Conta dalla fine");
    c.insert_overwrite = check(insert, "qvBulkInsertOverwriteCheck", "Sovrascrivi invece di inserire");
    checks(insert_col, {c.insert_from_right, c.insert_overwrite});

    auto [number, number_col] = page("number");
    // Start and step accept negative numbers, so a sequence can count down: start 10 with step -2
    // continues with 8 and 6.
    c.number_start = spin(number, "qvBulkNumberStartSpin", -999999, 999999, 1);
    c.number_step = spin(number, "qvBulkNumberStepSpin", -999999, 999999, 1);
    // These limits also apply to stored settings, because apply_settings clamps to the range of
    // the box: a saved value of 20 digits is loaded as 12.
    c.number_digits = spin(number, "qvBulkNumberDigitsSpin", 0, 12, 2);
    c.number_mode = selector(number,
                             "qvBulkNumberModeCombo",
                             {{"Prefisso", "prefix", nullptr}, {"Suffisso", "suffix", nullptr}, {"Sostituisci nome", "replace", nullptr}});
    c.number_separator = line(number, "qvBulkNumberSeparatorEdit");
    c.number_separator->setText(QStringLiteral(" - "));
    field(number, number_col, QStringLiteral("Inizia da"), c.number_start);
    field(number, number_col, QStringLiteral("Incremento"), c.number_step);
    field(number, number_col, QStringLiteral("Cifre"), c.number_digits);
    field(number, number_col, QStringLiteral("Formato"), c.number_mode);
    field(number, number_col, QStringLiteral("Separatore"), c.number_separator);

    auto [remove, remove_col] = page("remove");
    c.remove_position = spin(remove, "qvBulkRemovePositionSpin", 0, 999999, 0);
    c.remove_count = spin(remove, "qvBulkRemoveCountSpin", 0, 999999, 1);
    field(remove, remove_col, QStringLiteral("Da posizione"), c.remove_position);
    field(remove, remove_col, QStringLiteral("Caratteri"), c.remove_count);
    c.remove_from_right = check(remove, "qvBulkRemoveFromRightCheck", "Conta dalla fine");
    remove_col->addWidget(c.remove_from_right);

    auto [case_page, case_col] = page("case");
    c.case_mode = selector(case_page,
                           "qvBulkCaseModeCombo",
                           {{"minuscolo", "lower", nullptr},
                            {"MAIUSCOLO", "upper", nullptr},
                            {"Titolo", "title", nullptr},
                            {"Frase", "sentence", nullptr}});
    field(case_page, case_col, QStringLiteral("Conversione"), c.case_mode);

    auto [date, date_col] = page("date");
    c.date_format = line(date, "qvBulkDateFormatEdit");
    // The same default is put back by apply_settings when the stored format is empty.
    c.date_format->setText(QStringLiteral("%Y-%m-%d"));
    c.date_mode = selector(date,
                           "qvBulkDateModeCombo",
                           {{"Prefisso", "prefix", nullptr},
                            {"Suffisso", "suffix", nullptr},
                            {"Inserisci alla posizione", "insert", nullptr},
                            {"Sostituisci nome", "replace", nullptr}});
    field(date, date_col, QStringLiteral("Formato"), c.date_format);
    field(date, date_col, QStringLiteral("Formato nome"), c.date_mode);

    auto [templ, templ_col] = page("template");
    auto* block = new QWidget(templ);
    block->setObjectName(QStringLiteral("qvBulkTemplateBlock"));
    auto* block_col = new QVBoxLayout(block);
    block_col->setContentsMargins(0, 0, 0, 0);
    c.template_edit = new QPlainTextEdit(block);
    c.template_edit->setObjectName(QStringLiteral("qvBulkTemplateEdit"));
    // Tab moves on to the next control instead of putting a tab character into the file name
    // template.
    c.template_edit->setTabChangesFocus(true);
    c.template_edit->setFixedHeight(60);
    c.template_edit->setPlaceholderText(QStringLiteral("${title} (${year}) - ${videoCodec} ${filesize}${ext}"));
    c.template_edit->setPlainText(qs(std::string(org::BULK_RENAME_TECHNICAL_TEMPLATE)));
    block_col->addWidget(field_label(block, QStringLiteral("Nome file")));
    block_col->addWidget(c.template_edit);
    templ_col->addWidget(block);
    auto* tags_row = new QHBoxLayout;
    tags_row->addWidget(field_label(templ, QStringLiteral("Tag disponibili"), QStringLiteral("actions/32/tag.svg")), 1);
    c.technical = button(templ, "qvBulkTechnicalButton", QStringLiteral("Formato tecnico"), QStringLiteral("mimes/32/video-x-generic.svg"));
    c.technical->setToolTip(QStringLiteral("Inserisce il template tecnico completo."));
    tags_row->addWidget(c.technical);
    templ_col->addLayout(tags_row);
    auto* tag_scroll = new QScrollArea(templ);
    tag_scroll->setObjectName(QStringLiteral("qvBulkTagScroll"));
    tag_scroll->setFrameShape(QFrame::NoFrame);
    tag_scroll->setWidgetResizable(true);
    tag_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tag_scroll->setFixedHeight(88);
    auto* tag_host = new QWidget(tag_scroll);
    auto* tag_grid = new QGridLayout(tag_host);
    for (int i = 0; i < 4; ++i)
        tag_grid->setColumnStretch(i, 1);
    // Fills the grid row by row with four buttons each: tag 5 lands in row 5 / 4 = 1 and column 5
    // % 4 = 1, and the last one, index 22, in row 5 and column 2.
    for (std::size_t i = 0; i < kTagCatalog.size(); ++i) {
        const auto& tag = kTagCatalog[i];
        auto* tag_button = button(tag_host,
                                  "qvBulkTagButton",
                                  QString::fromUtf8(tag.label) + QStringLiteral("  ") + QLatin1String(tag.tag),
                                  QLatin1String(tag.icon));
        tag_button->setToolTip(QStringLiteral("Inserisci ") + QLatin1String(tag.tag));
        // The click handler reads the tag from this property, so the caption can be changed freely
        // without affecting what is inserted.
        tag_button->setProperty("qv_tag", QLatin1String(tag.tag));
        tag_grid->addWidget(tag_button, static_cast<int>(i / 4), static_cast<int>(i % 4));
        c.tag_buttons.push_back(tag_button);
    }
    tag_scroll->setWidget(tag_host);
    templ_col->addWidget(tag_scroll);
    c.probe_notice = new QLabel(templ);
    c.probe_notice->setObjectName(QStringLiteral("qvBulkProbeNotice"));
    c.probe_notice->setWordWrap(true);
    c.probe_notice->hide();
    templ_col->addWidget(c.probe_notice);

    // The stretch is added after the controls of the page, so it sits below them and keeps them
    // together at the top when the page is taller than its content.
    for (int i = 0; i < c.stack->count(); ++i)
        if (auto* column = qobject_cast<QVBoxLayout*>(c.stack->widget(i)->layout()))
            column->addStretch(1);
}

// Creates the title row with the selection buttons, a hidden progress bar and an empty table of
// four columns. Column 0 has no caption and is the one whose changes update the apply button.
QWidget* BulkRenameDialog::build_preview_panel()
{
    auto* panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("qvBulkPreviewPanel"));
    auto* column = new QVBoxLayout(panel);
    auto* head = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("Anteprima"), panel);
    title->setObjectName(QStringLiteral("qvBulkPreviewTitle"));
    m_c->all = button(panel, "qvBulkAllButton", QStringLiteral("Tutti"), QStringLiteral("status/32/changes-allow.svg"));
    m_c->none = button(panel, "qvBulkNoneButton", QStringLiteral("Nessuno"), QStringLiteral("clear.svg"));
    m_c->refresh = button(panel, "qvBulkRefreshButton", QStringLiteral("Aggiorna"), QStringLiteral("actions/32/view-refresh.svg"));
    head->addWidget(title, 1);
    head->addWidget(m_c->all);
    head->addWidget(m_c->none);
    head->addWidget(m_c->refresh);
    column->addLayout(head);
    m_c->progress = new QProgressBar(panel);
    m_c->progress->setObjectName(QStringLiteral("qvBulkProgress"));
    m_c->progress->setRange(0, 100);
    m_c->progress->setTextVisible(true);
    m_c->progress->hide();
    column->addWidget(m_c->progress);
    auto* table = new QTableWidget(0, 4, panel);
    table->setObjectName(QStringLiteral("qvBulkPreviewTable"));
    table->setHorizontalHeaderLabels({QString(), QStringLiteral("Nome attuale"), QStringLiteral("Nuovo nome"), QStringLiteral("Stato")});
    table->verticalHeader()->setVisible(false);
    table->verticalHeader()->setDefaultSectionSize(38);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Blocks editing of the cell text; check boxes in the cells can still be toggled, since that
    // does not go through an editor.
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setAlternatingRowColors(true);
    auto* header = table->horizontalHeader();
    // The first column keeps its 36 pixels, the two name columns share the remaining width, and
    // the status column starts at 160 and can be dragged by the user.
    header->setSectionResizeMode(0, QHeaderView::Fixed);
    table->setColumnWidth(0, 36);
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    header->setSectionResizeMode(2, QHeaderView::Stretch);
    header->setSectionResizeMode(3, QHeaderView::Interactive);
    table->setColumnWidth(3, 160);
    m_c->table = table;
    column->addWidget(table, 1);
    return panel;
}

// Connects the controls to their handlers. It needs all pointers in m_c to be set, and it must run
// once: a second call would connect the lambdas again and run each handler twice per change. A new
// setting needs a connection here as well as an entry in settings() and apply_settings(),
// otherwise changing it would not refresh the preview.
void BulkRenameDialog::connect_controls()
{
    auto& c = *m_c;
    // Returns a slot with the delay already bound, so the connections below differ in one number.
    const auto later = [this](int delay) { return [this, delay] { schedule_preview(delay); }; };
    connect(c.action, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { on_operation_changed(); });
    for (QComboBox* combo : {c.target, c.conflict, c.number_mode, c.case_mode, c.date_mode})
        connect(combo, qOverload<int>(&QComboBox::currentIndexChanged), this, later(180));
    // The two free text fields use a delay of 2000 instead of 180, so the preview is not requested
    // after a short pause in the middle of typing a search or a regular expression.
    connect(c.search, &QLineEdit::textChanged, this, later(2000));
    connect(c.replacement, &QLineEdit::textChanged, this, later(2000));
    for (QLineEdit* edit : {c.insert_text, c.number_separator, c.date_format})
        connect(edit, &QLineEdit::textChanged, this, later(180));
    for (QCheckBox* box : {c.case_sensitive, c.regex, c.insert_from_right, c.insert_overwrite, c.remove_from_right})
        connect(box, &QCheckBox::toggled, this, later(180));
    for (QSpinBox* box : {c.insert_position, c.remove_position, c.remove_count, c.number_start, c.number_step, c.number_digits})
        connect(box, qOverload<int>(&QSpinBox::valueChanged), this, later(180));
    // The notice is updated at once, while the preview waits. Inserting a tag or the technical
    // template arrives here too, since both change the text of the editor.
    connect(c.template_edit, &QPlainTextEdit::textChanged, this, [this] {
        update_probe_notice();
        schedule_preview(180);
    });
    for (QPushButton* tag_button : c.tag_buttons)
        connect(tag_button, &QPushButton::clicked, this, [this, tag_button] {
            // Inserts at the cursor and replaces a selection, if there is one. Focus then returns
            // to the editor, because the click moved it to the button, and the user can go on
            // typing.
            m_c->template_edit->insertPlainText(tag_button->property("qv_tag").toString());
            m_c->template_edit->setFocus();
        });
    connect(c.technical, &QPushButton::clicked, this, [this] {
        m_c->template_edit->setPlainText(qs(std::string(org::BULK_RENAME_TECHNICAL_TEMPLATE)));
        // Shows the beginning of the long template in the small editor.
        m_c->template_edit->moveCursor(QTextCursor::Start);
    });
    connect(c.preset_name, &QLineEdit::textChanged, this, [this] { update_save_button(); });
    connect(c.save, &QPushButton::clicked, this, [this] { save_current_preset(); });
    connect(c.all, &QPushButton::clicked, this, [this] { set_all_checks(true); });
    connect(c.none, &QPushButton::clicked, this, [this] { set_all_checks(false); });
    // Starts the preview directly, without the delay that applies to changed controls.
    connect(c.refresh, &QPushButton::clicked, this, [this] { start_preview(); });
    connect(c.table, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        // The signal is sent for changes in the other columns and for changes made by code as
        // well, so the column test avoids needless updates while names and status are written.
        if (item->column() == 0)
            update_apply_button();
    });
    connect(c.apply, &QPushButton::clicked, this, [this] { apply_selected(); });
    connect(c.cancel, &QPushButton::clicked, this, [this] { cancel_or_close(); });
}

// Takes a snapshot of the controls on every page, not just the visible one, so a preset also keeps
// the values of actions that are not selected. It reads widgets and must therefore run on the GUI
// thread; callers take the result before they hand work to the pool.
json BulkRenameDialog::settings() const
{
    const auto& c = *m_c;
    // Stores the item data, not the visible text, which keeps the JSON independent of the wording
    // in the combos.
    const auto value = [](const QComboBox* combo) { return combo->currentData().toString().toStdString(); };
    json out = json::object();
    out["operation"] = value(c.action);
    out["apply_to"] = value(c.target);
    out["conflict_strategy"] = value(c.conflict);
    out["template"] = c.template_edit->toPlainText().toStdString();
    out["search"] = c.search->text().toStdString();
    out["replacement"] = c.replacement->text().toStdString();
    out["case_sensitive"] = c.case_sensitive->isChecked();
    out["regex"] = c.regex->isChecked();
    out["insert_text"] = c.insert_text->text().toStdString();
    out["insert_position"] = c.insert_position->value();
    out["insert_from_right"] = c.insert_from_right->isChecked();
    out["insert_overwrite"] = c.insert_overwrite->isChecked();
    out["remove_position"] = c.remove_position->value();
    out["remove_count"] = c.remove_count->value();
    out["remove_from_right"] = c.remove_from_right->isChecked();
    out["number_start"] = c.number_start->value();
    out["number_step"] = c.number_step->value();
    out["number_digits"] = c.number_digits->value();
    out["number_mode"] = value(c.number_mode);
    out["number_separator"] = c.number_separator->text().toStdString();
    out["case_mode"] = value(c.case_mode);
    out["date_format"] = c.date_format->text().toStdString();
    out["date_mode"] = value(c.date_mode);
    return out;
}

// Loads a settings object into the controls and schedules one preview at the end. Partial records
// are accepted, but the kinds of control treat a missing key differently: combos keep their
// selection, text fields and check boxes are cleared, and number fields take their default.
// Anything that is not an object is treated as an empty record.
void BulkRenameDialog::apply_settings(const json& values)
{
    auto& c = *m_c;
    const json record = values.is_object() ? values : json::object();
    const std::vector<QWidget*> controls{c.action, c.target, c.conflict, c.template_edit, c.search, c.replacement,
                                         c.case_sensitive, c.regex, c.insert_text, c.insert_position,
                                         c.insert_from_right, c.insert_overwrite, c.remove_position, c.remove_count,
                                         c.remove_from_right, c.number_start, c.number_step, c.number_digits,
                                         c.number_mode, c.number_separator, c.case_mode, c.date_format, c.date_mode};
    // With signals active, each changed control would schedule its own preview, and the action
    // combo would switch the page midway. A control added to settings() belongs in this list too.
    // The effects that the muted handlers would have had are repeated after the signals are
    // restored.
    for (QWidget* control : controls)
        control->blockSignals(true);
    const auto pick = [&](QComboBox* combo, const char* key) {
        // findData() gives -1 for a missing or unknown value, and then the present choice stays
        // instead of the combo becoming blank.
        const int index = combo->findData(qs(text_of(record, key)));
        if (index >= 0)
            combo->setCurrentIndex(index);
    };
    const auto text = [&](QLineEdit* edit, const char* key) { edit->setText(qs(text_of(record, key))); };
    const auto flag = [&](QCheckBox* box, const char* key) {
        const auto it = record.find(key);
        box->setChecked(it != record.end() && truthy(*it));
    };
    const auto number = [&](QSpinBox* box, const char* key, std::int64_t fallback) {
        const auto it = record.find(key);
        const std::int64_t v = it == record.end() || it->is_null() ? fallback : org::bulk_rename_int(*it, fallback);
        // The clamp happens in 64 bits before the cast, so a stored 5000000000 becomes 999999 in
        // the start field instead of being cut to an unrelated int.
        box->setValue(static_cast<int>(std::clamp<std::int64_t>(v, box->minimum(), box->maximum())));
    };
    pick(c.action, "operation");
    pick(c.target, "apply_to");
    pick(c.conflict, "conflict_strategy");
    c.template_edit->setPlainText(qs(text_of(record, "template")));
    c.template_edit->moveCursor(QTextCursor::Start);
    text(c.search, "search");
    text(c.replacement, "replacement");
    flag(c.case_sensitive, "case_sensitive");
    flag(c.regex, "regex");
    text(c.insert_text, "insert_text");
    number(c.insert_position, "insert_position", 0);
    flag(c.insert_from_right, "insert_from_right");
    flag(c.insert_overwrite, "insert_overwrite");
    number(c.remove_position, "remove_position", 0);
    number(c.remove_count, "remove_count", 1);
    flag(c.remove_from_right, "remove_from_right");
    number(c.number_start, "number_start", 1);
    number(c.number_step, "number_step", 1);
    number(c.number_digits, "number_digits", 2);
    pick(c.number_mode, "number_mode");
    text(c.number_separator, "number_separator");
    pick(c.case_mode, "case_mode");
    const std::string format = text_of(record, "date_format");
    // Unlike the other text fields, an empty date format is replaced by the default, so the field
    // is not left blank by an older or partial record.
    c.date_format->setText(format.empty() ? QStringLiteral("%Y-%m-%d") : qs(format));
    pick(c.date_mode, "date_mode");
    for (QWidget* control : controls)
        control->blockSignals(false);
    // Needed because on_operation_changed was muted above; without it the combo would name one
    // action while the stack still showed the controls of another. max() turns the index -1 of a
    // combo without a selection into the first page.
    c.stack->setCurrentIndex(std::max(0, c.action->currentIndex()));
    m_apply_done = false;
    update_probe_notice();
    fit_controls_stack();
    schedule_preview(180);
}

// Reacts to a choice by the user. The combo's index is used as the page index: "Numero" is entry 2
// and shows page 2. The height is fitted after the switch, since fit_controls_stack measures the
// current page.
void BulkRenameDialog::on_operation_changed()
{
    m_c->stack->setCurrentIndex(std::max(0, m_c->action->currentIndex()));
    update_probe_notice();
    fit_controls_stack();
    schedule_preview(180);
}

// A stacked widget normally asks for the size of its largest page, which would leave a gap below
// the small ones. Setting the minimum and maximum to the same value pins it to the height of the
// current page, so this has to run again after each page change.
void BulkRenameDialog::fit_controls_stack()
{
    QWidget* page = m_c->stack->currentWidget();
    if (page == nullptr)
        return;
    page->adjustSize();
    // Adds 8 pixels and keeps the result between 120 and 450: a hint of 200 gives 208, a hint of
    // 60 gives 120, and a hint of 600 gives 450.
    const int height = std::clamp(page->sizeHint().height() + 8, 120, 450);
    m_c->stack->setMinimumHeight(height);
    m_c->stack->setMaximumHeight(height);
}

// ---- presets ---------------------------------------------------------------------------------------------

void BulkRenameDialog::on_presets_read(std::optional<Presets> presets)
{
    if (presets) {
        m_presets = presets->presets;
        m_current_preset = qs(presets->current);
        m_last_settings = presets->last_settings;
    }
    refresh_preset_cards(m_current_preset);
    if (m_last_settings.is_object() && !m_last_settings.empty()) {
        apply_settings(m_last_settings);
        // The last settings need not equal a saved preset, so the name field is left empty.
        m_c->preset_name->clear();
    } else if (!m_presets.empty()) {
        QString name = m_current_preset;
        // The current name may be empty or refer to a preset that is gone. The first key is then
        // used, and JSON objects are sorted by key: with "Alfa" and "Film" stored and "Serie" as
        // the current name, "Alfa" is loaded.
        if (name.isEmpty() || !m_presets.contains(name.toStdString()))
            name = qs(m_presets.begin().key());
        load_preset(name);
    } else {
        on_operation_changed();
    }
    m_presets_ready = true;
    // Runs once control is back in the event loop, after the signal below has been sent. The
    // unfinished run is offered before the preview is refreshed, so the preview comes after the
    // user's answer.
    QTimer::singleShot(0, this, [this] {
        if (m_resume) {
            // Moved out and reset before the call, so the member no longer holds the run while
            // offer_resume works, and the same run is not offered a second time from here.
            const auto resume = std::move(*m_resume);
            m_resume.reset();
            offer_resume(resume);
        }
        refresh_preview();
    });
    Q_EMIT presetsLoaded();
}

// Rebuilds the list from m_presets instead of updating single cards, so it has to be called after
// each change to the presets or to the active name that should become visible. An active name that
// matches no preset simply leaves the cards without a highlight.
void BulkRenameDialog::refresh_preset_cards(const QString& active)
{
    auto* layout = m_c->preset_layout;
    // takeAt() hands the layout item to the caller, hence the delete. The widget is a separate
    // object and is removed with deleteLater(), because this method can run inside the click
    // handler of a button on that very card; deleting it at once would destroy the sender and the
    // captured name still in use.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    if (m_presets.empty()) {
        auto* empty = new QLabel(QStringLiteral("Nessun preset salvato."), m_c->preset_list);
        empty->setObjectName(QStringLiteral("qvBulkPresetEmpty"));
        layout->addWidget(empty);
    }
    for (const auto& [key, value] : m_presets.items()) {
        const QString name = qs(key);
        auto* card = new QFrame(m_c->preset_list);
        card->setObjectName(QStringLiteral("qvBulkPresetCard"));
        // The value is text, as the stylesheet compares it with "true". A card is created anew on
        // each refresh, so the property is set before it is first drawn and the style does not
        // have to be applied again.
        card->setProperty("active", name == active ? "true" : "false");
        card->setProperty("qv_preset", name);
        card->setMinimumHeight(108);
        auto* row = new QHBoxLayout(card);
        row->setContentsMargins(14, 11, 14, 11);
        row->setSpacing(14);
        // Null for a damaged preset or an unknown action; the card then shows the general rename
        // icon and can still be loaded or deleted.
        const Operation* op = operation_of(text_of(value, "operation"));
        auto* picture = new QLabel(card);
        picture->setFixedSize(38, 38);
        picture->setPixmap(icon(op != nullptr ? QLatin1String(op->icon) : kRenameIcon).pixmap(34, 34));
        auto* texts = new QVBoxLayout;
        auto* title = new QLabel(name, card);
        title->setObjectName(QStringLiteral("qvBulkPresetName"));
        title->setMinimumWidth(0);
        const QString summary_text = bulk_rename_settings_summary(value);
        auto* summary = new QLabel(summary_text, card);
        summary->setObjectName(QStringLiteral("qvBulkPresetSummary"));
        summary->setWordWrap(true);
        summary->setToolTip(summary_text);
        summary->setMinimumWidth(0);
        texts->addWidget(title);
        texts->addWidget(summary);
        auto* load = new QToolButton(card);
        load->setObjectName(QStringLiteral("qvBulkPresetTool"));
        load->setIcon(icon(kRenameIcon));
        load->setIconSize(QSize(24, 24));
        load->setToolTip(QStringLiteral("Carica e modifica questo preset"));
        auto* remove = new QToolButton(card);
        remove->setObjectName(QStringLiteral("qvBulkPresetTool"));
        remove->setIcon(icon(QStringLiteral("places/32/user-trash.svg")));
        remove->setIconSize(QSize(24, 24));
        remove->setToolTip(QStringLiteral("Elimina preset"));
        row->addWidget(picture);
        row->addLayout(texts, 1);
        row->addWidget(load);
        row->addWidget(remove);
        // The name is captured by value, because the loop variable is gone by the time the button
        // is clicked.
        connect(load, &QToolButton::clicked, this, [this, name] { load_preset(name); });
        connect(remove, &QToolButton::clicked, this, [this, name] { delete_preset(name); });
        // While a rename is running the new cards are created disabled, so a refresh in the
        // meantime does not make the presets clickable again.
        card->setEnabled(!m_applying);
        layout->addWidget(card);
    }
    layout->addStretch(1);
    update_save_button();
}

// The button says whether saving would replace an existing preset or create one. The name is
// trimmed just as in save_current_preset, so " Film " is recognised as the existing "Film".
void BulkRenameDialog::update_save_button()
{
    const bool exists = m_presets.contains(m_c->preset_name->text().trimmed().toStdString());
    m_c->save->setText(exists ? QStringLiteral("Aggiorna preset") : QStringLiteral("Nuovo preset"));
    m_c->save->setIcon(icon(exists ? kRenameIcon : QStringLiteral("actions/32/folder-new.svg")));
}

// Copies a stored preset into the controls and marks it as current in the window; nothing is
// written to the database here. An unknown name is ignored, which covers a card whose preset has
// disappeared from m_presets in the meantime.
void BulkRenameDialog::load_preset(const QString& name)
{
    const auto it = m_presets.find(name.toStdString());
    if (it == m_presets.end())
        return;
    apply_settings(json(*it));
    m_current_preset = name;
    m_c->preset_name->setText(name);
    refresh_preset_cards(name);
    m_c->status->setText(QStringLiteral("Preset caricato: ") + name);
}

// Replaces the local copy of the presets with the answer of a database change. Saving passes
// keep_last as false, so when the answer has no last settings the values of the controls become
// the last ones; deleting passes true and leaves the earlier ones untouched.
void BulkRenameDialog::take_payload(const Presets& payload, const QString& fallback_current, bool keep_last)
{
    m_presets = payload.presets;
    m_current_preset = payload.current.empty() ? fallback_current : qs(payload.current);
    if (payload.last_settings.is_object() && !payload.last_settings.empty())
        m_last_settings = payload.last_settings;
    else if (!keep_last)
        m_last_settings = settings();
}

// Saves the controls under the typed name in the background. The window is updated after the
// database has answered, so the cards show what was really stored, and a failure leaves the list
// as it was and reports the reason in a box.
void BulkRenameDialog::save_current_preset()
{
    const QString name = m_c->preset_name->text().trimmed();
    if (name.isEmpty()) {
        prompter().show_box(ui::BoxKind::information, this, QStringLiteral("Salva preset"), QStringLiteral("Inserisci un nome preset."));
        m_c->preset_name->setFocus();
        return;
    }
    // Determined before the save, because m_presets is replaced by the answer and would then
    // contain the name in both cases. It selects the wording "aggiornato" or "creato".
    const bool existed = m_presets.contains(name.toStdString());
    const auto media_db = m_services.setup.media_db;
    // Taken here because the worker must not read widgets. Changes made while the save is running
    // are not part of the stored preset.
    const json values = settings();
    // Prevents a second save while this one is pending. The answer enables the button again, and
    // so does the branch at the end when the job could not be queued.
    m_c->save->setEnabled(false);
    const bool queued = m_services.pool && m_services.pool->post([relay = m_relay, media_db, values, name, existed, this] {
        // Starts as an error and is overwritten by the call or by the exception text, so the
        // closure below receives a defined result on each path.
        Result<Presets> saved = Error(ErrorCode::unknown, "preset non salvato");
        try {
            saved = org::save_bulk_rename_preset(media_db(), name.toStdString(), values);
        } catch (const std::exception& e) {
            saved = Error(ErrorCode::unknown, e.what());
        }
        relay->post([this, saved = std::move(saved), name, existed] {
            // Enabled before the result is examined, so that a failed save can be repeated; a
            // rename that has started in the meantime keeps the button disabled.
            m_c->save->setEnabled(!m_applying);
            if (!saved.ok()) {
                prompter().show_box(ui::BoxKind::warning, this, QStringLiteral("Salva preset"),
                                    QStringLiteral("Impossibile salvare il preset:\n") + qs(saved.error().message));
                return;
            }
            take_payload(*saved, name, false);
            refresh_preset_cards(name);
            m_c->preset_name->setText(name);
            m_c->status->setText(QStringLiteral("Preset ") + (existed ? QStringLiteral("aggiornato") : QStringLiteral("creato")) +
                                 QStringLiteral(": ") + name);
        });
    });
    if (!queued)
        m_c->save->setEnabled(true);
}

// Asks for confirmation, deletes in the background and redraws the cards from the answer. The
// controls keep their values, so the settings of a deleted preset can still be used or saved under
// a new name.
void BulkRenameDialog::delete_preset(const QString& raw_name)
{
    const QString name = raw_name.trimmed();
    if (name.isEmpty())
        return;
    if (!prompter().ask_yes_no(this, QStringLiteral("Elimina preset"),
                               QStringLiteral("Eliminare il preset \"") + name + QStringLiteral("\"?"), false))
        return;
    const auto media_db = m_services.setup.media_db;
    if (!m_services.pool)
        return;
    (void)m_services.pool->post([relay = m_relay, media_db, name, this] {
        Result<Presets> deleted = Error(ErrorCode::unknown, "preset non eliminato");
        try {
            deleted = org::delete_bulk_rename_preset(media_db(), name.toStdString());
        } catch (const std::exception& e) {
            deleted = Error(ErrorCode::unknown, e.what());
        }
        relay->post([this, deleted = std::move(deleted), name] {
            if (!deleted.ok()) {
                prompter().show_box(ui::BoxKind::warning, this, QStringLiteral("Elimina preset"),
                                    QStringLiteral("Impossibile eliminare il preset:\n") + qs(deleted.error().message));
                return;
            }
            // With an empty fallback the current name becomes empty when the answer does not give
            // one, and no card is highlighted afterwards.
            take_payload(*deleted, {}, true);
            // Clears the name field if it still holds the deleted name; a different name that the
            // user has typed meanwhile is kept.
            if (m_c->preset_name->text().trimmed() == name)
                m_c->preset_name->clear();
            refresh_preset_cards(m_current_preset);
            m_c->status->setText(QStringLiteral("Preset eliminato: ") + name);
        });
    });
}

// Stores the values of the controls as the last used settings, so that the next window can start
// from them. It works without messages to the user: a thrown error goes to the debug log, a
// returned error ends the job quietly, and without a pool nothing is stored.
void BulkRenameDialog::remember_current_settings()
{
    const auto media_db = m_services.setup.media_db;
    const json values = settings();
    if (!m_services.pool)
        return;
    (void)m_services.pool->post([relay = m_relay, media_db, values, this] {
        std::optional<Presets> answer;
        try {
            if (auto saved = org::save_bulk_rename_last_settings(media_db(), values); saved.ok())
                answer = std::move(*saved);
        } catch (const std::exception& e) {
            log::get("file_manager")->debug("Ultime impostazioni rinomina non salvate: {}", e.what());
        }
        // Without an answer there is nothing to take over, and the members keep their present
        // values.
        if (!answer)
            return;
        relay->post([this, answer = std::move(*answer)] {
            // An empty list or name in the answer does not replace what the window already holds,
            // unlike take_payload, which takes the list as it comes. The cards are not redrawn
            // here.
            if (!answer.presets.empty())
                m_presets = answer.presets;
            if (!answer.current.empty())
                m_current_preset = qs(answer.current);
            // If the answer carries no last settings, the controls are read again at this moment,
            // so the result can include changes made after the job was queued.
            m_last_settings = answer.last_settings.is_object() && !answer.last_settings.empty() ? answer.last_settings
                                                                                                : settings();
        });
    });
}

} // namespace qv::pages::file_manager
