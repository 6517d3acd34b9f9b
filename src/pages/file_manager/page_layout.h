#pragma once

#include <QString>

class QAbstractButton;
class QAction;
class QCheckBox;
class QComboBox;
class QFrame;
class QHBoxLayout;
class QIcon;
class QLabel;
class QLineEdit;
class QListView;
class QMenu;
class QProgressBar;
class QProgressDialog;
class QPushButton;
class QSplitter;
class QStackedWidget;
class QTableView;
class QToolButton;
class QTreeWidget;
class QWidget;

namespace qv::pages::file_manager {
class AlphabetJumpBar;
} // namespace qv::pages::file_manager

namespace qv::pages::file_manager {

class PageTexts;

/// The widgets of the File Manager page, by the names the page's parts use. Built without any database
/// work; the page connects them. Thread: the GUI thread.
struct PageWidgets
{
    // toolbar
    QFrame* toolbar = nullptr;
    QPushButton* btn_create_folder = nullptr;
    QPushButton* btn_back = nullptr;
    QPushButton* btn_forward = nullptr;
    QPushButton* btn_toggle_folder = nullptr;
    QPushButton* btn_refresh = nullptr;
    QToolButton* btn_sort_menu = nullptr;
    QPushButton* btn_media_rename = nullptr;
    QToolButton* btn_tools_menu = nullptr;
    QPushButton* btn_strm_manager = nullptr;
    QPushButton* btn_trash_manager = nullptr;
    QCheckBox* chk_smartphone_cache = nullptr;
    QLabel* search_status = nullptr;
    QPushButton* btn_toggle_view = nullptr;
    QComboBox* cmb_thumb_size = nullptr;
    QCheckBox* chk_recursive_totals = nullptr;
    QAction* act_sort_files = nullptr;
    QAction* act_media_rename = nullptr;
    QAction* act_sort_emby = nullptr;
    QAction* act_restore_tree = nullptr;
    QAction* act_delete_duplicates = nullptr;
    QAction* act_delete_empty_folders = nullptr;
    QAction* act_multipart_integrity = nullptr;
    // thumbnail progress strip
    QFrame* thumbnail_progress_frame = nullptr;
    QLabel* thumbnail_progress_label = nullptr;
    QProgressBar* thumbnail_progress_bar = nullptr;
    // left panel
    QSplitter* splitter = nullptr;
    QWidget* left_panel = nullptr;
    QWidget* right_panel = nullptr;
    QLineEdit* search_edit = nullptr;
    QCheckBox* chk_search_folders = nullptr;
    QToolButton* search_btn = nullptr;
    QToolButton* clear_search_btn = nullptr;
    QLineEdit* tree_filter_edit = nullptr;
    QToolButton* btn_tree_expand = nullptr;
    QToolButton* btn_tree_collapse = nullptr;
    QTreeWidget* folders_tree = nullptr;
    QLabel* lbl_stats_size = nullptr;
    QLabel* lbl_stats_count = nullptr;
    QLabel* lbl_stats_db_size = nullptr;
    QProgressBar* stats_progress = nullptr;
    QLabel* lbl_stats_used = nullptr;
    // right panel
    QFrame* breadcrumb_bar = nullptr;
    QHBoxLayout* breadcrumb_layout = nullptr;
    QStackedWidget* file_view_stack = nullptr;
    QWidget* table_list_panel = nullptr;
    QTableView* table_view = nullptr;
    AlphabetJumpBar* alphabet_bar = nullptr;
    QListView* grid_view = nullptr;
    QLabel* grid_thumbnails_off = nullptr; // the grid's one line while thumbnails are off
    // bottom
    QProgressBar* progress_bar = nullptr;
    QFrame* status_bar = nullptr;
    QLabel* lbl_connection = nullptr;
    QLabel* lbl_channel_status = nullptr;
    QLabel* lbl_cut_status = nullptr;
    QLabel* lbl_scan_status = nullptr;
    QLabel* lbl_version_status = nullptr;
};

/// Builds the page's widget tree into `page` (which gets its layout).
[[nodiscard]] PageWidgets build_page_layout(QWidget& page, const PageTexts& texts);

/// A toolbar button's whole label and the width it needs with it: the toolbar shows the label, or the
/// icon alone when its row is short of room.
inline constexpr char kFullTextProperty[] = "qv_full_text";
inline constexpr char kFullWidthProperty[] = "qv_full_width";

/// Gives a toolbar button a new label needing `full_width` pixels; the toolbar fits its row again.
void set_toolbar_label(QAbstractButton& button, const QString& text, int full_width);

/// A busy indicator without a cancel button, shown at once, that closes only when told.
[[nodiscard]] QProgressDialog* busy_dialog(QWidget& parent,
                                           const QString& title,
                                           const QString& label,
                                           Qt::WindowModality modality = Qt::ApplicationModal);

/// An icon of the resource directory's img/icons/ folder by its relative path ("clear.svg").
[[nodiscard]] QIcon page_icon(const char* name);

/// The toolbar's and the context menu's menu look, from the theme's tokens.
void polish_filemanager_menu(QMenu& menu);

/// The version label: "ⓘ Versione: <installed> · Ultima: <latest>" and its tooltip.
void show_version(QLabel& label, const QString& installed, const QString& latest, const QString& source);

} // namespace qv::pages::file_manager
