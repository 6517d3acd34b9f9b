#pragma once

#include <set>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

class QMenu;

// The entries of the page's one context menu (table, grid and folder tree), from what is selected and
// what this build offers. Each entry carries a key the page dispatches on.
namespace qv::pages::file_manager {

class PageTexts;

struct MenuEntry
{
    QString key; // empty: a separator
    QString label;
    QString icon; // below img/icons/
};

struct MenuState
{
    std::vector<QStringList> selection; // item tuples
    bool clipboard = false;             // the cut clipboard holds items
    bool streaming = false;             // the media server is in this build
    bool downloads = false;             // the download entry points are
    std::set<std::string> flows;        // the later flows present (PageServices::menu_flows)
};

[[nodiscard]] std::vector<MenuEntry> context_menu_entries(const MenuState& state, const PageTexts& texts);

/// The entries as actions of `menu` (object name "<key>Action", data the key), with their icons.
void fill_context_menu(QMenu& menu, const std::vector<MenuEntry>& entries);

} // namespace qv::pages::file_manager
