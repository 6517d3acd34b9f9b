#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAction>
#include <QMenu>
#include <QSignalSpy>
#include <QTableView>

#include "gui/file_manager/page_fixture.h"
#include "pages/file_manager/actions/page_actions.h"

namespace qv::pages::file_manager::test {

/// Pages whose context menu is run by the test: each shown menu's entry keys are recorded, and the entry
/// `m_choose` names (if any) is triggered as a click would.
class ContextFixture : public PageFixture
{
protected:
    void SetUp() override
    {
        PageFixture::SetUp();
        m_services_hook = [this](PageServices& services) {
            services.run_menu = [this](QMenu& menu, const QPoint&) {
                std::vector<std::string> keys;
                QAction* chosen = nullptr;
                for (QAction* action : menu.actions()) {
                    if (action->isSeparator())
                        continue;
                    keys.push_back(action->data().toString().toStdString());
                    if (m_choose && action->data().toString().toStdString() == *m_choose)
                        chosen = action;
                }
                m_menus.push_back(keys);
                if (chosen != nullptr)
                    chosen->trigger();
            };
            services.pick_folder = [this](QWidget*, const QString&) {
                return m_destination;
            };
            if (m_streaming) {
                services.stream_link = [](const std::string& message,
                                          const std::string& channel) -> Result<std::string> {
                    return "https://stream.example/" + message + "?chid=" + channel;
                };
                services.link_bases = [] {
                    return streaming::strm::LinkBases{"https://stream.example", "http://127.0.0.1:8093"};
                };
                services.strm_mirrors = [this] {
                    return std::filesystem::path(m_root.path()) / "strm" / "mirrors.json";
                };
            }
        };
    }

    /// The row whose name column reads `name`, or -1.
    static int row_of(const FileManagerTab& page, const std::string& name)
    {
        const auto names = shown_names(page.content_model());
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name)
                return static_cast<int>(i);
        return -1;
    }

    /// Selects the rows named `names` (the table's own selection), or clears it.
    static void select(FileManagerTab& page, const std::vector<std::string>& names)
    {
        QTableView* table = page.widgets().table_view;
        table->clearSelection();
        for (const auto& name : names) {
            const int row = row_of(page, name);
            ASSERT_GE(row, 0) << name;
            table->selectionModel()->select(page.content_model().index(row, 0),
                                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }

    /// A right click on the row named `name` (none: below the last row), choosing `key` when given; waits
    /// for the page to settle.
    void right_click(FileManagerTab& page,
                     const std::optional<std::string>& name,
                     const std::optional<std::string>& key = {})
    {
        QTableView* table = page.widgets().table_view;
        QPoint at(20, table->viewport()->height() - 2);
        if (name) {
            const int row = row_of(page, *name);
            ASSERT_GE(row, 0) << *name;
            at = table->visualRect(page.content_model().index(row, 1)).center();
        }
        m_choose = key;
        Q_EMIT table->customContextMenuRequested(at);
        m_choose.reset();
        ASSERT_TRUE(settled(page));
    }

    /// Waits for the page's operation to end and the page to settle.
    [[nodiscard]] static bool operation_ended(FileManagerTab& page, QSignalSpy& done, int count = 1)
    {
        return qv::test::wait_until([&] { return done.count() >= count && !page.has_running_work(); });
    }

    std::vector<std::vector<std::string>> m_menus;
    std::optional<std::string> m_choose;
    std::optional<std::string> m_destination;
    bool m_streaming = true;
};

} // namespace qv::pages::file_manager::test
