#include "shell/notes/paste_rules.h"

#include <algorithm>

#include <QBuffer>
#include <QByteArray>
#include <QImage>

namespace qv::shell::notes {

namespace {

constexpr int kMaxImageWidth = 900;
constexpr char kCellStyle[] = "border:1px solid #cbd5e1; padding:4px 8px; vertical-align:top;";
constexpr char kTableStyle[] = "border-collapse:collapse; margin:6px 0; width:100%;";
constexpr char kPasteStyleBlock[] =
    "<style>table { border-collapse:collapse; } "
    "td, th { border:1px solid #cbd5e1; padding:4px 8px; vertical-align:top; }</style>";

bool is_blank(const QString& text)
{
    return text.trimmed().isEmpty();
}

} // namespace

QString escape_html(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&':
            out += QLatin1String("&amp;");
            break;
        case '<':
            out += QLatin1String("&lt;");
            break;
        case '>':
            out += QLatin1String("&gt;");
            break;
        case '"':
            out += QLatin1String("&quot;");
            break;
        case '\'':
            out += QLatin1String("&#x27;");
            break;
        default:
            out += c;
        }
    }
    return out;
}

QString prepare_clipboard_html(const QString& html)
{
    if (is_blank(html))
        return {};
    static const QString kTable = QStringLiteral("<table");
    static const QString kStyle = QStringLiteral("style=");
    QString out;
    int from = 0;
    for (;;) {
        const int at = html.indexOf(kTable, from, Qt::CaseInsensitive);
        if (at < 0)
            break;
        const int name_end = at + kTable.size();
        out += html.midRef(from, name_end - from);
        const int close = html.indexOf(QLatin1Char('>'), name_end);
        const QStringRef attributes = html.midRef(name_end, close < 0 ? -1 : close - name_end);
        if (!attributes.contains(kStyle, Qt::CaseInsensitive))
            out += QLatin1String(" style=\"border-collapse:collapse;\"");
        from = name_end;
    }
    out += html.midRef(from);
    return QLatin1String(kPasteStyleBlock) + QLatin1String("<div>") + out + QLatin1String("</div>");
}

std::vector<QStringList> parse_delimited(const QString& text, QChar delimiter)
{
    std::vector<QStringList> rows;
    QStringList row;
    QString field;
    bool quoted = false;
    bool field_started = false;
    const auto end_field = [&] {
        row.push_back(field);
        field.clear();
        field_started = false;
    };
    const auto end_row = [&] {
        if (field_started || !row.isEmpty())
            end_field();
        rows.push_back(row);
        row.clear();
    };
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quoted) {
            if (c == QLatin1Char('"')) {
                if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('"')) {
                    field += c;
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
            continue;
        }
        if (c == QLatin1Char('"') && field.isEmpty() && !field_started) {
            quoted = true;
            field_started = true;
        } else if (c == delimiter) {
            end_field();
            field_started = true; // a field follows the delimiter, even an empty one
        } else if (c == QLatin1Char('\r')) {
            if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\n'))
                ++i;
            end_row();
        } else if (c == QLatin1Char('\n')) {
            end_row();
        } else {
            field += c;
            field_started = true;
        }
    }
    if (field_started || !row.isEmpty() || !field.isEmpty())
        end_row();
    return rows;
}

QString table_html_from_delimited_text(const QString& text)
{
    QString body = text;
    while (body.startsWith(QLatin1Char('\n')))
        body.remove(0, 1);
    while (body.endsWith(QLatin1Char('\n')))
        body.chop(1);
    if (is_blank(body))
        return {};
    const bool tabs = body.contains(QLatin1Char('\t'));
    if (!tabs && (!body.contains(QLatin1Char(',')) || !body.contains(QLatin1Char('\n'))))
        return {};
    const std::vector<QStringList> rows = parse_delimited(body, tabs ? QLatin1Char('\t') : QLatin1Char(','));
    const bool any_pair =
        std::any_of(rows.begin(), rows.end(), [](const QStringList& row) { return row.size() >= 2; });
    return any_pair ? rows_to_table_html(rows) : QString();
}

QString rows_to_table_html(const std::vector<QStringList>& rows)
{
    std::vector<QStringList> kept;
    for (const QStringList& row : rows)
        if (std::any_of(row.begin(), row.end(), [](const QString& cell) { return !is_blank(cell); }))
            kept.push_back(row);
    int columns = 0;
    for (const QStringList& row : kept)
        columns = std::max(columns, static_cast<int>(row.size()));
    if (kept.empty() || columns < 2)
        return {};
    QString html = QStringLiteral("<table style=\"%1\">").arg(QLatin1String(kTableStyle));
    for (QStringList row : kept) {
        while (row.size() < columns)
            row.push_back(QString());
        html += QLatin1String("<tr>");
        for (const QString& cell : row)
            html += QStringLiteral("<td style=\"%1\">%2</td>")
                        .arg(QLatin1String(kCellStyle),
                             escape_html(cell).replace(QLatin1Char('\n'), QLatin1String("<br>")));
        html += QLatin1String("</tr>");
    }
    return html + QLatin1String("</table>");
}

QString image_html(const QImage& image)
{
    if (image.isNull())
        return {};
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        return {};
    return QStringLiteral("<img src=\"data:image/png;base64,%1\" width=\"%2\">")
        .arg(QString::fromLatin1(png.toBase64()))
        .arg(std::min(image.width(), kMaxImageWidth));
}

} // namespace qv::shell::notes
