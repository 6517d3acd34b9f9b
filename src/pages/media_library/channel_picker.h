#pragma once

#include <string>
#include <utility>
#include <vector>

#include <QDialog>
#include <QString>

class QCheckBox;
class QGridLayout;

// The choice of the channels that receive the media database's backups and snapshots, and the account's
// channel list text it is read from. The dialog writes nothing; the list may arrive after it opened.
// Thread: the GUI thread.
namespace qv::pages::media_library {

/// A channel as (title, id); ids without "-100".
using ChannelChoice = std::pair<std::string, std::string>;

/// The lines "<title> | ID: <id>" of a cached channel list: split at the last "| ID:", the id without
/// "-100"; lines without it or with an empty part are left out.
[[nodiscard]] std::vector<ChannelChoice> parse_channels_info(const std::string& text);

/// "Canali backup DB media": one box per channel in two columns, the chosen ones ticked.
class ChannelBackupPickerDialog final : public QDialog
{
    Q_OBJECT

public:
    /// `loading`: the list is still on its way; the grid says "Caricamento canali..." until set_channels.
    ChannelBackupPickerDialog(std::vector<ChannelChoice> channels,
                              const std::vector<std::string>& selected_ids = {},
                              QWidget* parent = nullptr,
                              bool loading = false);

    /// The list that arrived; what was ticked meanwhile stays ticked.
    void set_channels(std::vector<ChannelChoice> channels);

    [[nodiscard]] std::vector<ChannelChoice> selected_channels() const;

    [[nodiscard]] const std::vector<QCheckBox*>& boxes() const { return m_boxes; }

private:
    void fill(const QString& empty_text);

    std::vector<ChannelChoice> m_channels;
    std::vector<std::string> m_preselected;
    QGridLayout* m_grid = nullptr;
    std::vector<QCheckBox*> m_boxes;
};

} // namespace qv::pages::media_library
