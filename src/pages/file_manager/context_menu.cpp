/*
 * Turns a selection and the abilities of the running build into an ordered list of menu entries,
 * then renders that list into a QMenu. Deciding what is offered happens without touching a widget;
 * the rendering step only walks the finished list. Both halves share one convention: an entry with
 * an empty key is a separator. The key of a real entry ends up as the data of its action, so
 * renaming one here also means renaming it where it is dispatched.
 */
#include "pages/file_manager/context_menu.h"

#include <algorithm>

#include <QAction>
#include <QIcon>
#include <QMenu>

#include "pages/file_manager/actions/page_actions.h"
#include "pages/file_manager/status_texts.h"
#include "ui/icon_helpers.h"

namespace qv::pages::file_manager {

namespace {

// QStringList::value yields an empty string for a missing position, so an empty tuple matches
// neither kind instead of reading out of bounds.
bool is_kind(const QStringList& item, const char* kind)
{
    return item.value(0) == QLatin1String(kind);
}

} // namespace

std::vector<MenuEntry> context_menu_entries(const MenuState& state, const PageTexts& texts)
{
    std::vector<MenuEntry> out;
    const auto add = [&out](const char* key, QString label, const char* icon) {
        out.push_back({QString::fromLatin1(key), std::move(label), QString::fromLatin1(icon)});
    };
    const auto separator = [&out] {
        out.push_back({});
    };
    const auto& items = state.selection;
    // Returning here guarantees a non-empty selection further down. items.front() needs that, and
    // so do the all_of tests, which would both be true for an empty range.
    if (items.empty()) {
        add("create_folder", texts.text("create_folder", "Crea Cartella"), "actions/32/folder-new.svg");
        if (state.clipboard) {
            add("paste_cut", QStringLiteral("Incolla qui"), "actions/32/go-next.svg");
            add("clear_cut", QStringLiteral("Annulla taglio"), "actions/32/go-next-rtl.svg");
            separator();
        }
        add("refresh", texts.text("refresh", "Aggiorna"), "actions/32/view-refresh.svg");
        return out;
    }
    const bool one = items.size() == 1;
    const bool all_files =
        std::all_of(items.begin(), items.end(), [](const auto& i) { return is_kind(i, "file"); });
    // A selection that mixes files and folders leaves both flags false, so it keeps the common
    // entries and loses those tied to one kind.
    const bool all_folders =
        std::all_of(items.begin(), items.end(), [](const auto& i) { return is_kind(i, "folder"); });
    // The keys tested through this lambda must match the strings in state.flows exactly; an absent
    // key simply leaves its entry out.
    const auto flow = [&state](const char* key) {
        return state.flows.count(key) > 0;
    };

    add("open", texts.text("open", "Apri"), "actions/32/file-manager.svg");
    add("copy_path", QStringLiteral("Copia percorso"), "places/32/folder-open.svg");
    add("copy_name", QStringLiteral("Copia nome"), "actions/32/tag.svg");
    if (one && all_files)
        add("info", QStringLiteral("Info"), "status/32/dialog-information.svg");
    if (one && all_folders)
        add("folder_properties", QStringLiteral("Proprietà"), "status/32/dialog-information.svg");
    if (one && all_folders && flow("bot_folders"))
        add("bot_folders", QStringLiteral("Cartelle del bot…"), "places/32/folder-open.svg");
    separator();
    // One file gives "download", three files give "download_selected", and one or more folders
    // give "download_folder". A file together with a folder gets no download entry.
    if (state.downloads) {
        if (one && all_files)
            add("download", texts.text("download", "Download"), "status/32/download.svg");
        else if (all_folders)
            add("download_folder",
                texts.text("download_folder", "Download Cartelle"),
                "status/32/download.svg");
        else if (all_files)
            add("download_selected",
                texts.text("download_selected", "Download Selezionati"),
                "status/32/download.svg");
    }
    if (flow("send_to_channel"))
        add("send_to_channel", QStringLiteral("Invia a canale"), "actions/32/telegram.png");
    if (flow("send_to_user"))
        add("send_to_user", QStringLiteral("Invia a utente"), "apps/32/system-users.svg");
    if (flow("send_to_group"))
        add("send_to_group", QStringLiteral("Invia a gruppo"), "mimes/32/office-contact.svg");
    separator();
    add("cut", QStringLiteral("Taglia"), "actions/32/go-next-rtl.svg");
    if (state.clipboard) {
        add("paste_cut", QStringLiteral("Incolla qui"), "actions/32/go-next.svg");
        add("clear_cut", QStringLiteral("Annulla taglio"), "actions/32/go-next-rtl.svg");
    }
    add("move_to_trash", QStringLiteral("Sposta nel cestino"), "places/32/user-trash.svg");
    if (flow("delete_db_only"))
        add("delete_db_only", QStringLiteral("Cancella dal database"), "mimes/32/office-database.svg");
    if (flow("delete_permanent_telegram"))
        add("delete_permanent_telegram",
            QStringLiteral("Elimina definitivamente"),
            "status/32/dialog-error.svg");
    add("move", texts.text("move", "Sposta"), "actions/32/go-next.svg");
    if (one)
        add("rename", texts.text("rename", "Rinomina"), "actions/32/tag.svg");
    if (state.streaming && one) {
        // Position 3 of a file tuple holds the name that is tested for being media. A single file
        // that is not media gets neither entry.
        if (all_files && PageActions::is_media_name(items.front().value(3))) {
            add("generate_link", texts.text("generate_link", "Genera Link"), "status/32/sync.svg");
            add("generate_strm",
                texts.text("generate_strm", "Genera STRM"),
                "status/32/sync-synchronizing.svg");
        } else if (all_folders) {
            add("generate_str", texts.text("generate_str", "Genera STR Cartella"), "status/32/sync.svg");
        }
    }
    // The separator before an empty group is dropped.
    std::vector<MenuEntry> kept;
    // With downloads off and no send flow present, the separators on both sides of that group
    // become neighbours and only the first is kept. The kept.empty() test must come before back(),
    // which is undefined on an empty vector.
    for (auto& entry : out)
        if (!(entry.key.isEmpty() && !kept.empty() && kept.back().key.isEmpty()))
            kept.push_back(std::move(entry));
    return kept;
}

void fill_context_menu(QMenu& menu, const std::vector<MenuEntry>& entries)
{
    for (const auto& entry : entries) {
        if (entry.key.isEmpty()) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(entry.label);
        // A "cut" entry becomes an action named "cutAction" whose data is "cut"; the label plays
        // no part in identifying it.
        action->setObjectName(entry.key + QStringLiteral("Action"));
        action->setData(entry.key);
        // An icon that comes back null is not set, so the action still appears with its text
        // alone.
        if (const QIcon icon = ui::resource_icon(std::filesystem::path("img/icons") / entry.icon.toStdString());
            !icon.isNull())
            action->setIcon(icon);
    }
}

} // namespace qv::pages::file_manager
