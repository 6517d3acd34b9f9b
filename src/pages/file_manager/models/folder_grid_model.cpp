/*
 * Gives an icon grid the same rows as the table, but lets column 0 carry the whole tile: its text
 * comes from the source's column 1 and its icon from the provider, with the row's own icon behind
 * it.
 */
#include "pages/file_manager/models/folder_grid_model.h"

#include "pages/file_manager/models/folder_content_model.h"

namespace qv::pages::file_manager {

FolderGridModel::FolderGridModel(FolderContentModel& rows, QObject* parent)
    : QIdentityProxyModel(parent)
    , m_rows(rows)
{
    setSourceModel(&rows);
}

void FolderGridModel::set_thumb_size(int pixels)
{
    if (pixels == m_thumb_size)
        return;
    m_thumb_size = pixels;
    // Icon and tile size both follow the thumbnail size, so both roles are announced.
    if (rowCount() > 0)
        Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, 0), {Qt::DecorationRole, Qt::SizeHintRole});
}

QVariant FolderGridModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.column() != 0)
        return QIdentityProxyModel::data(index, role);
    const QModelIndex name = sourceModel()->index(index.row(), 1);
    switch (role) {
    case Qt::DisplayRole: {
        const QString text = sourceModel()->data(name, Qt::DisplayRole).toString();
        // A name of 30 characters shows 24 and the ellipsis; the tooltip gives it whole.
        return text.size() > kShownNameLength ? text.left(kShownNameLength) + QStringLiteral("…") : text;
    }
    case Qt::ToolTipRole:
        return m_rows.has_placeholder() ? QVariant() : sourceModel()->data(name, Qt::DisplayRole);
    case Qt::TextAlignmentRole:
        return static_cast<int>(Qt::AlignHCenter | Qt::AlignTop);
    case Qt::SizeHintRole:
        // Room for the icon and the name below it: 128 pixels make a tile of 150 by 174.
        return QSize(m_thumb_size + 22, m_thumb_size + 46);
    case Qt::DecorationRole:
        if (m_icon_provider) {
            QVariant icon = m_icon_provider(index.row(), m_thumb_size);
            if (icon.isValid())
                return icon;
        }
        return QIdentityProxyModel::data(index, role);
    default:
        return QIdentityProxyModel::data(index, role);
    }
}

int thumb_size_for(const QString& choice, const QString& small, const QString& large)
{
    if (choice == small)
        return 64;
    if (choice == large)
        return 256;
    return 128;
}

} // namespace qv::pages::file_manager
