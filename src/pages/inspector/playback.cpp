#include "pages/inspector/playback.h"

#include <filesystem>
#include <stdexcept>

#include <QDesktopServices>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include "base/logging.h"
#include "media/inspector/inspector_repository.h"
#include "pages/downloads/download_entry_points.h"
#include "pages/inspector/inspector_tab.h"
#include "pages/inspector/widgets/cards.h"
#include "pages/inspector/widgets/panels.h"
#include "pages/inspector/widgets/row_text.h"
#include "ui/page_hooks.h"
#include "ui/prompter.h"

namespace qv::pages::inspector {

namespace mi = media::inspector;
namespace fs = std::filesystem;
using rows::q;

namespace {

auto logger()
{
    return log::get("media_library_hierarchy_inspector");
}

std::int64_t id_of(const Record& row)
{
    return rows::number(row, "id");
}

} // namespace

bool is_playable_catalog_row(const Record& row)
{
    const auto type = rows::text(row, "type");
    return type == "audio" || type == "movie" || type == "music" || type == "track" || type == "video";
}

PlayTarget play_target(const Record& playable, bool local_exists, bool local_program)
{
    PlayTarget target;
    if (!playable.is_object() || playable.empty())
        return target;
    target.message_id = q(rows::text(playable, "file_message_id"));
    target.channel_id = q(rows::text(playable, "file_channel_id"));
    if (!target.message_id.isEmpty() && !target.channel_id.isEmpty()) {
        target.kind = PlayTarget::Kind::telegram;
        target.file_name = q(mi::playable_file_name(playable));
        return target;
    }
    target.local_path = q(rows::text(playable, "source_path"));
    if (!target.local_path.isEmpty() && local_exists) {
        target.kind = local_program ? PlayTarget::Kind::program : PlayTarget::Kind::local;
        return target;
    }
    target.kind = PlayTarget::Kind::invalid;
    return target;
}

// ---- selecting and opening catalogue entries

void MediaLibraryHierarchyInspectorTab::select_catalog_row(const Record& row)
{
    m_selected_row = row.is_object() ? row : Record::object();
    const std::int64_t id = id_of(m_selected_row);
    for (const auto& [card_id, card] : m_catalog_cards)
        if (card)
            card->set_selected(card_id == id && id != 0);
    detail_inspector->set_row(m_selected_row);
    load_image_into_label(detail_inspector->poster,
                          mi::source_for_image(m_selected_row, "poster"),
                          QStringLiteral("detail-%1").arg(id));
    save_catalog_view_state();
}

void MediaLibraryHierarchyInspectorTab::open_row_detail(const Record& row)
{
    m_selected_row = row.is_object() ? row : Record::object();
    save_catalog_view_state();
    if (is_playable_catalog_row(m_selected_row))
        play_item(m_selected_row, 0.0);
    else
        open_selected_detail();
}

void MediaLibraryHierarchyInspectorTab::open_selected_detail()
{
    if (m_selected_row.empty())
        return;
    save_catalog_view_state();
    const Record row = m_selected_row;
    const auto type = rows::text(row, "type");
    if (type == "series")
        open_series(row);
    else if (type == "season")
        open_season(row);
    else if (type == "episode")
        open_episode_by_id(id_of(row));
    else
        open_generic_item(row);
}

// ---- playing

void MediaLibraryHierarchyInspectorTab::play_selected_item()
{
    Record row = m_selected_row;
    if (row.empty() && !m_catalog_rows.empty())
        row = m_catalog_rows.front();
    if (row.empty()) {
        box(int(ui::BoxKind::information),
            QStringLiteral("Play"),
            QStringLiteral("Seleziona un file o una serie da riprodurre."));
        return;
    }
    play_item(row, 0.0);
}

void MediaLibraryHierarchyInspectorTab::play_item(const Record& row, double start_seconds)
{
    std::int64_t item_id = id_of(row);
    if (item_id == 0)
        item_id = rows::number(row, "item_id");
    if (item_id == 0) {
        box(int(ui::BoxKind::information),
            QStringLiteral("Play"),
            QStringLiteral("Elemento non riproducibile."));
        return;
    }
    auto repo = m_repo;
    run_busy_task(
        QStringLiteral("Preparo apertura del file..."),
        [repo, item_id] {
            auto playable = repo->playable_file_for_item(item_id);
            if (!playable.ok())
                throw std::runtime_error(playable.error().message);
            Record out = Record::object();
            out["playable"] = std::move(playable).value();
            // A local source is looked at here, off the GUI thread: whether it exists and is a program.
            const auto source = rows::text(out["playable"], "source_path");
            std::error_code ec;
            const bool exists = !source.empty() && fs::is_regular_file(fs::path(source), ec);
            out["local_exists"] = exists;
            out["local_program"] = exists && downloads::is_executable_or_script(fs::path(source));
            return out;
        },
        [this, item_id, start_seconds](const Record& result) {
            Record playable = result.value("playable", Record::object());
            playable["_local_exists"] = result.value("local_exists", false);
            playable["_local_program"] = result.value("local_program", false);
            open_playable_result(item_id, playable, start_seconds);
        },
        [this](const QString& message) {
            box(int(ui::BoxKind::warning),
                QStringLiteral("Play"),
                QStringLiteral("Impossibile preparare il file:\n") + message);
        },
        {catalog_play_btn});
}

void MediaLibraryHierarchyInspectorTab::open_playable_result(std::int64_t item_id,
                                                             const Record& playable,
                                                             double start_seconds)
{
    Record bare = playable;
    const bool exists = bare.value("_local_exists", false);
    const bool program = bare.value("_local_program", false);
    bare.erase("_local_exists");
    bare.erase("_local_program");
    const PlayTarget target = play_target(bare, exists, program);
    switch (target.kind) {
    case PlayTarget::Kind::nothing:
        box(int(ui::BoxKind::information),
            QStringLiteral("Play"),
            QStringLiteral("Nessun file streammabile collegato a questo elemento."));
        return;
    case PlayTarget::Kind::telegram:
        open_telegram_file(target.message_id, target.channel_id, target.file_name, start_seconds);
        return;
    case PlayTarget::Kind::program: {
        // A program or a script is never run by opening it: its folder opens instead.
        logger()->warn("Play: {} e' un programma o uno script, apro la cartella (elemento {})",
                       target.local_path.toStdString(),
                       item_id);
        const QString folder = q(fs::path(target.local_path.toStdString()).parent_path().string());
        if (m_services.open_folder)
            (void)m_services.open_folder(folder);
        else
            (void)QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
        box(int(ui::BoxKind::information),
            QStringLiteral("File non avviato"),
            QStringLiteral("%1 e' un programma o uno script: per sicurezza non viene aperto. Ho aperto la "
                           "cartella che lo contiene.")
                .arg(q(fs::path(target.local_path.toStdString()).filename().string())));
        return;
    }
    case PlayTarget::Kind::local: {
        set_busy(QStringLiteral("Apro file locale..."));
        const QUrl url = QUrl::fromLocalFile(target.local_path);
        if (m_services.open_url)
            (void)m_services.open_url(url);
        else
            (void)QDesktopServices::openUrl(url);
        if (start_seconds > 0)
            logger()->info("Nota: file locale aperto dal sistema. Il salto automatico dipende dal player "
                           "associato al file.");
        QTimer::singleShot(500, this, [this] {
            if (m_busy_workers.empty())
                set_busy(QString());
        });
        return;
    }
    case PlayTarget::Kind::invalid:
        box(int(ui::BoxKind::warning),
            QStringLiteral("Play"),
            QStringLiteral("Impossibile aprire il file:\nnessun riferimento Telegram o file locale valido"));
        return;
    }
}

void MediaLibraryHierarchyInspectorTab::open_telegram_file(const QString& message_id,
                                                           const QString& channel_id,
                                                           const QString& file_name,
                                                           double start_seconds)
{
    if (!m_services.downloads) {
        box(int(ui::BoxKind::warning),
            QStringLiteral("Play"),
            QStringLiteral("Impossibile aprire il file:\n") +
                QStringLiteral("apertura dei file non disponibile"));
        return;
    }
    // On the GUI thread: the entry point runs its own work off it and shows its own boxes.
    set_busy(QStringLiteral("Apro stream..."));
    if (catalog_play_btn != nullptr)
        catalog_play_btn->setEnabled(false);
    m_services.downloads->open_file(
        ui::DownloadItem{message_id.toStdString(), channel_id.toStdString(), file_name.toStdString()},
        start_seconds);
    if (catalog_play_btn != nullptr)
        catalog_play_btn->setEnabled(true);
    if (m_busy_workers.empty())
        set_busy(QString());
}

// ---- the inline episode editor

void MediaLibraryHierarchyInspectorTab::save_episode_metadata(const Record& values)
{
    const std::int64_t id = id_of(m_current_episode);
    if (id == 0)
        return;
    auto repo = m_repo;
    run_busy_task(
        QStringLiteral("Salvo metadata..."),
        [repo, id, values] {
            auto saved = repo->save_episode_metadata(id, values);
            if (!saved.ok())
                throw std::runtime_error(saved.error().message);
            repo->clear_cache();
            return Record::object();
        },
        [this, id](const Record&) {
            m_catalog_view_cache.clear();
            open_episode_by_id(id);
        },
        [this](const QString& message) {
            box(int(ui::BoxKind::warning),
                QStringLiteral("Metadata"),
                QStringLiteral("Salvataggio non riuscito:\n") + message);
        });
}

} // namespace qv::pages::inspector
