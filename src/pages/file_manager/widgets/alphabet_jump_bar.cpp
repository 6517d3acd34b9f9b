/*
 * Draws a vertical column of clickable letters, "#" and then A to Z, and a tint over selected
 * items of a view. The bar builds one label per letter inside a scroll area and forwards their
 * clicks as its own signal. Its height decides the size of cells and letters: resize and show
 * events both lead through fit_for to every label. Availability and letter size arrive separately,
 * and each label merges them into a single style sheet.
 */
#include "pages/file_manager/widgets/alphabet_jump_bar.h"

#include <algorithm>

#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace qv::pages::file_manager {

namespace {

const QString kAvailableStyle =
    QStringLiteral("QLabel#qvAlphabetLetter { color: #1d4ed8; font-weight: 700; border-radius: 4px; }"
                   "QLabel#qvAlphabetLetter:hover { color: #ffffff; background: #2f80ed; }");
const QString kUnavailableStyle =
    QStringLiteral("QLabel#qvAlphabetLetter { color: #9aa8ba; font-weight: 700; border-radius: 4px; }");

// "#" comes first, followed by the 26 capitals: 27 entries in display order. These strings are
// also the keys of the label map.
QStringList letters()
{
    QStringList out{QStringLiteral("#")};
    for (char c = 'A'; c <= 'Z'; ++c)
        out.push_back(QString(QChar::fromLatin1(c)));
    return out;
}

} // namespace

void GlowDelegate::paint(QPainter* painter,
                         const QStyleOptionViewItem& option,
                         const QModelIndex& index) const
{
    QStyledItemDelegate::paint(painter, option, index);
    // Painted after the item itself, so the blue lies over text and icon; an alpha of 55 out of
    // 255, about 22 percent, lets them show through.
    if (option.state & QStyle::State_Selected)
        painter->fillRect(option.rect, QColor(0, 120, 215, 55));
}

// The letter is stored in upper case, and an empty one becomes "#", so the clicked signal carries
// the same form as the bar's keys. A label starts as unavailable and without a letter size.
AlphabetLetterLabel::AlphabetLetterLabel(const QString& letter, QWidget* parent)
    : QLabel(parent)
    , m_letter(letter.isEmpty() ? QStringLiteral("#") : letter.toUpper())
{
    setText(m_letter);
    setObjectName(QStringLiteral("qvAlphabetLetter"));
    setAlignment(Qt::AlignCenter);
    setCursor(Qt::PointingHandCursor);
    setToolTip(QStringLiteral("Vai a %1").arg(m_letter));
    setMinimumWidth(24);
    setMinimumHeight(AlphabetJumpBar::kMinCell); // the bar may be as short as 27 of its smallest cells
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    setStyleSheet(kUnavailableStyle);
}

void AlphabetLetterLabel::setAvailable(bool available)
{
    // A style sheet set again re-polishes the label even when it is the same: the bar follows every page.
    if (available == m_available)
        return;
    m_available = available;
    apply_sheet();
}

// The size goes into the font and into the style sheet, because a sheet's font-size takes
// precedence over setFont. The sheet is rebuilt only when the size changes, which keeps repeated
// resizes cheap.
void AlphabetLetterLabel::set_letter_pixels(int pixels)
{
    QFont letter_font = font();
    letter_font.setBold(true);
    letter_font.setPixelSize(pixels);
    setFont(letter_font);
    if (pixels == m_letter_pixels)
        return;
    m_letter_pixels = pixels;
    apply_sheet();
}

// setStyleSheet replaces the whole sheet, so colour and size are composed together each time;
// setting one alone would lose the other. The size rule is left out until a size has been given.
void AlphabetLetterLabel::apply_sheet()
{
    QString sheet = m_available ? kAvailableStyle : kUnavailableStyle;
    if (m_letter_pixels > 0)
        sheet += QStringLiteral("QLabel#qvAlphabetLetter { font-size: %1px; }").arg(m_letter_pixels);
    setStyleSheet(sheet);
}

// Availability is not consulted: a greyed letter emits clicked too, and the receiver decides what
// that means. Other buttons keep QLabel's handling.
void AlphabetLetterLabel::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QLabel::mousePressEvent(event);
        return;
    }
    event->accept();
    Q_EMIT clicked(m_letter);
}

AlphabetJumpBar::AlphabetJumpBar(QWidget* parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("qvAlphabetJumpBar"));
    // 28 less the side margins of 2 and 2 leaves the 24 pixels that a letter label asks for as its
    // minimum width.
    setFixedWidth(28);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    auto* frame_column = new QVBoxLayout(this);
    // The 4 pixels above and below are the 8 that fit_for subtracts from the height; the two must
    // change together.
    frame_column->setContentsMargins(2, 4, 2, 4);
    frame_column->setSpacing(0);
    // A bar shorter than 27 of its smallest cells keeps them whole and scrolls them with the wheel
    // rather than stacking the letters over each other.
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("qvAlphabetJumpScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // The letter box follows the viewport's size but never goes below the labels' own heights,
    // which is what makes a short bar scroll.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A visible scroll bar would take width from the 24 pixel column; the wheel works without one.
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Only one cell is required of the scroll area, so the letters do not force a minimum height
    // on the whole page.
    scroll->setMinimumHeight(AlphabetJumpBar::kMinCell);
    auto* letters_box = new QWidget(scroll);
    letters_box->setObjectName(QStringLiteral("qvAlphabetJumpLetters"));
    auto* column = new QVBoxLayout(letters_box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    for (const QString& letter : letters()) {
        auto* label = new AlphabetLetterLabel(letter, letters_box);
        connect(label, &AlphabetLetterLabel::clicked, this, &AlphabetJumpBar::letterClicked);
        column->addWidget(label, 1, Qt::AlignHCenter);
        // The map only refers to the labels; letters_box owns them as their parent.
        m_labels.emplace(letter, label);
    }
    scroll->setWidget(letters_box);
    frame_column->addWidget(scroll);
    setStyleSheet(
        QStringLiteral("QFrame#qvAlphabetJumpBar { background: #f8fbff; border-left: 1px solid #dbe7f5; }"
                       "QScrollArea#qvAlphabetJumpScroll, QWidget#qvAlphabetJumpLetters { background: "
                       "transparent; border: 0; }"));
}

// The set replaces the previous one: letters not in it turn grey. Case does not matter, so "b"
// lights "B", and entries without a label are ignored.
void AlphabetJumpBar::setAvailableLetters(const std::set<QString>& available)
{
    std::set<QString> upper;
    for (const QString& letter : available)
        upper.insert(letter.toUpper());
    for (auto& [letter, label] : m_labels)
        label->setAvailable(upper.contains(letter));
}

// Unlike setAvailableLetters, this matches the key exactly: "a" finds nothing and gives null.
AlphabetLetterLabel* AlphabetJumpBar::label(const QString& letter) const
{
    const auto it = m_labels.find(letter);
    return it == m_labels.end() ? nullptr : it->second;
}

// Shares the height out evenly and derives the letter size from the cell, 2 pixels smaller but
// held between 8 and 16. A cell of 14 gets letters of 12, one of 20 is capped at 16, and one of 9
// is raised to 8. Division drops the remainder, so a few pixels may stay unused at the bottom.
AlphabetJumpBar::Fit AlphabetJumpBar::fit_for(int height)
{
    // At least 1, so a bar not yet laid out, with a height under 8, gives no negative space.
    const int available = std::max(1, height - 8);
    const int cell = std::max(kMinCell, available / kLetterCount);
    return {cell, std::max(8, std::min(16, cell - 2))};
}

void AlphabetJumpBar::resizeEvent(QResizeEvent* event)
{
    QFrame::resizeEvent(event);
    fit_letters();
}

// Fits again on show, so the letters match the current height even if no resize comes with it.
void AlphabetJumpBar::showEvent(QShowEvent* event)
{
    QFrame::showEvent(event);
    fit_letters();
}

void AlphabetJumpBar::fit_letters()
{
    const Fit fit = fit_for(height());
    for (auto& [letter, label] : m_labels) {
        // Each cell is exactly as high as the fit says: a bar fitted to a tall window still shrinks with
        // it, and one too short for the smallest cells scrolls them.
        label->setFixedHeight(fit.cell);
        label->set_letter_pixels(fit.letter_pixels);
    }
}

} // namespace qv::pages::file_manager
