// The table's headers and sort indicator, the page's event filter (the hover card, the mouse's back and
// forward buttons) and the statistics card's figures from the stored folder counters.
#include <cstdlib>

#include <QCheckBox>
#include <QEvent>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QTableView>
#include <QTimer>
#include <QToolTip>

#include "base/worker_pool.h"
#include "pages/file_manager/content_loading.h"
#include "pages/file_manager/file_manager_tab.h"
#include "pages/file_manager/models/folder_content_model.h"
#include "ui/gui_relay.h"
#include "ui/theme/theme_tokens.h"

namespace qv::pages::file_manager {

namespace {

// The hover card's built-in colours, complete by themselves so that a card can be drawn without a
// theme.
struct CardColours
{
    QString surface = QStringLiteral("#ffffff");
    QString border = QStringLiteral("#d6e0ec");
    QString text = QStringLiteral("#1d2a44");
    QString muted = QStringLiteral("#40506b");
    QString success_bg = QStringLiteral("#eaf7ee");
    QString success_text = QStringLiteral("#176534");
};

// The theme's colours for the mode, each token the theme lacks keeping the built-in one.
CardColours card_colours()
{
    CardColours out;
    // If reading the theme throws part way, the colours taken so far stay and the others keep
    // their built-in values.
    try {
        const ui::ThemeTokens tokens = ui::theme_tokens();
        const auto take = [&](QString& into, std::string_view token) {
            if (ui::ThemeTokens::is_color_token(token))
                into = QString::fromUtf8(tokens.color(token).data(),
                                         static_cast<int>(tokens.color(token).size()));
        };
        take(out.surface, "surface");
        take(out.border, "border");
        take(out.text, "text");
        take(out.muted, "muted");
        take(out.success_bg, "success_bg");
        take(out.success_text, "success_text");
    } catch (const std::exception&) {
    }
    return out;
}

} // namespace

void FileManagerTab::set_table_headers(bool search_mode)
{
    m_model->set_search_mode(search_mode);
    update_sort_indicator();
}

// Viewport events are only observed and still go on to the base class. The back and forward
// buttons are the exception: their release is consumed, whichever watched object it came from.
bool FileManagerTab::eventFilter(QObject* watched, QEvent* event)
{
    // An item view receives its mouse and wheel events on the viewport, and positions there match
    // what rowAt expects.
    if (watched == m_widgets.table_view->viewport()) {
        switch (event->type()) {
        case QEvent::MouseMove: {
            const auto* move = static_cast<QMouseEvent*>(event);
            schedule_hover_file_info(move->pos(), move->globalPos());
            break;
        }
        case QEvent::Leave:
        case QEvent::MouseButtonPress:
        case QEvent::Wheel:
            hide_hover_file_info();
            break;
        // The zero timer adjusts the widths after this event has been delivered. Widths the user
        // has set by hand are left alone.
        case QEvent::Resize:
            // The table may grow without the page doing so (the folder panel hidden or shown).
            if (!m_columns_user_resized)
                QTimer::singleShot(0, this, &FileManagerTab::adjust_column_widths);
            break;
        default:
            break;
        }
    }
    if (event->type() == QEvent::MouseButtonRelease) {
        const auto button = static_cast<QMouseEvent*>(event)->button();
        if (button == Qt::BackButton || button == Qt::ForwardButton) {
            if (button == Qt::BackButton)
                go_back();
            else
                go_forward();
            event->accept();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void FileManagerTab::schedule_hover_file_info(const QPoint& pos, const QPoint& global_pos)
{
    const int row = m_widgets.table_view->rowAt(pos.y());
    // rowAt gives -1 below the last row; that and rows that are not files take down any card.
    if (row < 0 || !is_file_item(m_model->item_at(row))) {
        hide_hover_file_info();
        return;
    }
    // Lets a shaky hand keep the delay running: a move of 2 and 1 pixels adds up to 3 and counts
    // as unmoved, 2 and 2 makes 4 and restarts it. The distance is from the last event, not from
    // where the hover began.
    const bool unmoved = row == m_hover_row && (m_hover_pos - pos).manhattanLength() <= 3;
    m_hover_row = row;
    m_hover_pos = pos;
    m_hover_global = global_pos;
    // Raised on every move over a file, so an answer still being read for an earlier position no
    // longer matches.
    ++m_hover_serial;
    // Once the timer has fired, even a small move goes on to hide the card and start the delay
    // again.
    if (unmoved && m_hover_timer->isActive())
        return;
    QToolTip::hideText();
    m_hover_timer->start(kHoverCardDelayMs);
}

void FileManagerTab::hide_hover_file_info()
{
    m_hover_timer->stop();
    m_hover_row = -1;
    m_hover_pos = {};
    m_hover_global = {};
    // Stopping the timer does not reach a read already on the pool; the new serial makes its
    // answer stale.
    ++m_hover_serial;
    QToolTip::hideText();
}

void FileManagerTab::show_hover_file_info()
{
    const int row = m_hover_row;
    // Checked again because the rows may have changed during the delay.
    if (row < 0 || !is_file_item(m_model->item_at(row)))
        return;
    const QStringList item = m_model->item_at(row).toStringList();
    // The key holds list entry 2 first and entry 1 second, while save_on_db_meta takes them the
    // other way round. Keep both orders in step.
    const std::pair<std::string, std::string> key{item.at(2).toStdString(), item.at(1).toStdString()};
    if (const auto cached = m_save_on_db_cache.find(key); cached != m_save_on_db_cache.end()) {
        show_hover_card(row, cached->second);
        return;
    }
    // The record is read on the pool; the card shows only if the mouse has not moved on meanwhile.
    const std::uint64_t serial = m_hover_serial;
    m_services.pool->post([relay = m_relay, index = m_services.index, key, serial, row, self = this] {
        Result<SaveOnDbMeta> meta = FileManagerBackendAdapter(index).save_on_db_meta(key.second, key.first);
        relay->post([self, key, serial, row, meta = std::move(meta)] {
            // A failed read still shows the card, without the saved part, but is not cached, so
            // the next hover tries again. A good one is cached even when the mouse has moved on.
            const SaveOnDbMeta saved = meta.ok() ? meta.value() : SaveOnDbMeta{};
            if (meta.ok())
                self->m_save_on_db_cache[key] = saved;
            if (self->ui_alive() && serial == self->m_hover_serial && row == self->m_hover_row)
                self->show_hover_card(row, saved);
        });
    });
}

void FileManagerTab::show_hover_card(int row, const SaveOnDbMeta& saved)
{
    const QStringList item = m_model->item_at(row).toStringList();
    // Cell texts go into HTML, so they are escaped; a "<" in a name would otherwise be read as
    // markup.
    const auto cell = [&](int column) {
        return m_model->index(row, column).data(Qt::DisplayRole).toString().toHtmlEscaped();
    };
    const QString name =
        (item.size() > 3 ? item.at(3) : m_model->index(row, 1).data().toString()).toHtmlEscaped();
    const CardColours c = card_colours();
    // One arg call with all eight strings replaces the markers in a single pass, so a file name
    // containing "%5" stays as it is. Chained calls would fill it in.
    QString html =
        QStringLiteral(
            "<div style=\"min-width:260px; max-width:420px; background:%1; color:%2; border:1px solid %3;"
            " border-radius:8px; padding:8px;\"><div style=\"font-weight:bold; font-size:13px;"
            " margin-bottom:4px;\">%4</div><div style=\"color:%5;\">Tipo: %6<br>Peso: %7<br>Data: %8</div>")
            .arg(c.surface, c.text, c.border, name, c.muted, cell(4), cell(3), cell(6));
    if (saved.saved)
        html +=
            QStringLiteral("<div style=\"margin-top:8px; padding:6px 8px; border-radius:6px; background:%1;"
                           " color:%2; font-weight:bold;\">DB salvato - %3</div>")
                .arg(c.success_bg, c.success_text, format_size(saved.size).toHtmlEscaped());
    html += QStringLiteral("</div>");
    QToolTip::showText(m_hover_global, html, m_widgets.table_view);
    m_hover_card_text = html;
}

// Reads the stored totals for the folder and the recursive setting together, since changing either
// changes the figures. Search results keep their own.
void FileManagerTab::refresh_stats_from_counters()
{
    if (m_search_results_active || !m_content->shown_once())
        return;
    const std::pair<std::string, bool> key{m_content->current_folder_id(),
                                           m_widgets.chk_recursive_totals->isChecked()};
    if (m_counter_key == key)
        return; // read already, or on its way
    // Set before the read is queued so that repeated calls for the same folder return above. Old
    // totals are dropped at once, which keeps show_cached_counters from showing them under the new
    // key.
    m_counter_key = key;
    m_counter_totals.reset();
    ++m_counter_reads;
    const bool queued = m_services.pool->post([relay = m_relay, index = m_services.index, key, self = this] {
        auto totals = FileManagerBackendAdapter(index).folder_counter_totals(key.first, key.second);
        relay->post([self, key, totals = std::move(totals)] {
            // Counted down before any check, so a dropped answer also leaves the number of reads
            // under way correct.
            --self->m_counter_reads;
            // A count above 0 with no bytes is not trusted: the table's figures stay.
            if (!self->ui_alive() || self->m_counter_key != key || !totals.ok() || !totals.value() ||
                (totals.value()->files > 0 && totals.value()->bytes <= 0))
                return;
            // Kept even while search results are shown; show_cached_counters can use them once the
            // search is over.
            self->m_counter_totals = *totals.value();
            if (!self->m_search_results_active && key.first == self->m_content->current_folder_id())
                self->show_counter_totals(*totals.value());
        });
    });
    // A refused task posts no answer, so its read is taken off here.
    if (!queued)
        --m_counter_reads;
}

// Shows the totals already read if they belong to the present folder and recursive setting. False
// means nothing was written to the labels and the caller has to supply figures.
bool FileManagerTab::show_cached_counters()
{
    if (m_search_results_active || !m_counter_totals || !m_counter_key ||
        *m_counter_key !=
            std::pair{m_content->current_folder_id(), m_widgets.chk_recursive_totals->isChecked()})
        return false;
    show_counter_totals(*m_counter_totals);
    return true;
}

// The size is formatted once for both labels: 1234567 bytes in 12345 files shows "1.18 MB" and
// "12.345".
void FileManagerTab::show_counter_totals(const FolderCounterTotals& totals)
{
    const QString bytes = format_size(totals.bytes);
    m_widgets.lbl_stats_size->setText(bytes);
    m_widgets.lbl_stats_count->setText(group_thousands(totals.files));
    m_widgets.lbl_stats_used->setText(QStringLiteral("Utilizzato: %1 (100%)").arg(bytes));
}

} // namespace qv::pages::file_manager
