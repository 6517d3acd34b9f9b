#pragma once

#include <map>
#include <set>

#include <QFrame>
#include <QLabel>
#include <QString>
#include <QStyledItemDelegate>

// The small widgets beside the page's list: the vertical letter bar (# and A to Z) that jumps to the first
// row of a letter, and the delegate that marks selected rows. Thread: the GUI thread.
namespace qv::pages::file_manager {

/// Paints each cell as usual and lays a translucent blue over the cells of a selected row.
class GlowDelegate final : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void
    paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

/// One letter of the bar; clickable whether or not rows of it are loaded.
class AlphabetLetterLabel final : public QLabel
{
    Q_OBJECT

public:
    /// `letter` upper-cased; empty: "#".
    explicit AlphabetLetterLabel(const QString& letter, QWidget* parent = nullptr);

    [[nodiscard]] const QString& letter() const { return m_letter; }

    [[nodiscard]] bool available() const { return m_available; }

    void setAvailable(bool available);
    /// The letter's bold pixel size, in its own sheet too: the application's sheet gives every widget
    /// the theme's text size, which a font set on the label alone does not outweigh.
    void set_letter_pixels(int pixels);

Q_SIGNALS:
    void clicked(const QString& letter);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QString m_letter;
    bool m_available = false;
    int m_letter_pixels = 0; // 0: none set yet

    void apply_sheet();
};

/// "#" then "A" to "Z", stacked to fill the bar's height.
class AlphabetJumpBar final : public QFrame
{
    Q_OBJECT

public:
    static constexpr int kLetterCount = 27;
    static constexpr int kMinCell = 10;

    explicit AlphabetJumpBar(QWidget* parent = nullptr);

    /// The letters with rows loaded (any case); the others are greyed.
    void setAvailableLetters(const std::set<QString>& letters);

    [[nodiscard]] AlphabetLetterLabel* label(const QString& letter) const;

    /// The cell height and the letter's pixel size for a bar `height` pixels high.
    struct Fit
    {
        int cell = 0;
        int letter_pixels = 0;
    };

    [[nodiscard]] static Fit fit_for(int height);

Q_SIGNALS:
    void letterClicked(const QString& letter);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void fit_letters();

    std::map<QString, AlphabetLetterLabel*> m_labels;
};

} // namespace qv::pages::file_manager
