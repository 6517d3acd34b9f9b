#pragma once

#include <vector>

#include <QString>
#include <QStringList>

class QImage;

/// How the notes editor turns pasted content into note HTML. Pure functions: each gives an empty text
/// when it does not apply, so the paste falls through to the next rule.
namespace qv::shell::notes {

/// HTML from another program (a browser, an office suite): tables get collapsed borders unless they carry
/// a style of their own, and the fragment is wrapped with a small style block for cells.
[[nodiscard]] QString prepare_clipboard_html(const QString& html);

/// Tab-separated text (one line is enough) or comma-separated text (two lines at least) as a table.
[[nodiscard]] QString table_html_from_delimited_text(const QString& text);

/// Rows as a table: blank rows dropped, short rows padded; empty below two columns.
[[nodiscard]] QString rows_to_table_html(const std::vector<QStringList>& rows);

/// The image inline as a PNG data URL, at most 900 px wide on the page; empty for an empty image.
[[nodiscard]] QString image_html(const QImage& image);

/// Rows of delimited text with standard double-quote quoting (a doubled quote inside a quoted field is
/// one quote; line ends inside quotes belong to the field). Blank lines give empty rows.
[[nodiscard]] std::vector<QStringList> parse_delimited(const QString& text, QChar delimiter);

/// The five characters HTML needs escaped in text and attribute values (& < > " ').
[[nodiscard]] QString escape_html(const QString& text);

} // namespace qv::shell::notes
