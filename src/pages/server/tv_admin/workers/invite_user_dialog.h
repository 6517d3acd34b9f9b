#pragma once

#include <string>
#include <vector>

#include <QDialog>

#include "pages/server/tv_admin/models/tv_admin_models.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace qv::pages::server::tv_admin {

/// Picks the user and the channels of an invite: one check box per channel choice, a repeated or empty id
/// shown once or not at all. It checks nothing itself. Thread: the GUI thread.
class InviteUserDialog final : public QDialog
{
    Q_OBJECT
public:
    InviteUserDialog(const std::vector<InviteChannel>& channels,
                     const QString& username = {},
                     QWidget* parent = nullptr);

    /// The checked boxes in order (`checked` true).
    [[nodiscard]] std::vector<InviteChannel> selected_channels() const;

    [[nodiscard]] QLineEdit* user_edit() const { return m_user; }

    [[nodiscard]] const std::vector<QCheckBox*>& boxes() const { return m_boxes; }

    [[nodiscard]] QPushButton* send_button() const { return m_send; }

private:
    QLineEdit* m_user = nullptr;
    QPushButton* m_send = nullptr;
    std::vector<QCheckBox*> m_boxes;
    std::vector<InviteChannel> m_shown;
};

} // namespace qv::pages::server::tv_admin
