#pragma once

#include <functional>

#include <QIdentityProxyModel>

namespace qv::pages::file_manager {

class FolderContentModel;

/// The icon grid's face of the folder's rows: the same rows as the table, through column 0, with the
/// name (cut at 24 characters) under an icon of the grid's size. Thread: the GUI thread.
class FolderGridModel final : public QIdentityProxyModel
{
    Q_OBJECT

public:
    static constexpr int kShownNameLength = 24;

    explicit FolderGridModel(FolderContentModel& rows, QObject* parent = nullptr);

    /// 64, 128 or 256 pixels.
    void set_thumb_size(int pixels);

    [[nodiscard]] int thumb_size() const { return m_thumb_size; }

    /// The icon of a row at the grid's size (a thumbnail); an invalid answer keeps the row's own icon.
    using IconProvider = std::function<QVariant(int row, int pixels)>;

    void set_icon_provider(IconProvider provider) { m_icon_provider = std::move(provider); }

    [[nodiscard]] QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    FolderContentModel& m_rows;
    int m_thumb_size = 128;
    IconProvider m_icon_provider;
};

/// The grid's thumbnail size for the combo box's text: 64, 128 or 256 pixels (128 for any other text).
[[nodiscard]] int thumb_size_for(const QString& choice, const QString& small, const QString& large);

} // namespace qv::pages::file_manager
