/*
 * Turns one typed text into a parenthesised OR of tests on the users table, together with the
 * values for its "?" marks. The text is trimmed and folded once, then read as part of a name in
 * either order, as a username and, where it holds digits, as part of an id. Each test is pushed
 * together with its value, so the two lists stay in step and can be bound by position. Typed text
 * reaches the SQL only through those values.
 */
#include "storage/bot/user_search_sql.h"

#include "base/text/unicode.h"

namespace qv::storage::bot {

namespace {

// LIKE with '!' as the escape: '!' first, then the wildcards.
std::string contains_pattern(std::string_view value)
{
    // Typed wildcards must match themselves: "50%_a" becomes "%50!%!_a%".
    std::string out = "%";
    for (const char c : value) {
        if (c == '!' || c == '%' || c == '_')
            out += '!';
        out += c;
    }
    return out + "%";
}

} // namespace

UserSearchSql
build_user_search_sql(std::string_view search_text, UserSearchAlias alias, UserSearchPrefix prefix)
{
    const std::string text = text::trimmed_unicode(search_text);
    if (text.empty())
        return {};
    const std::string folded = text::casefold(text);
    std::string_view username_view = folded;
    while (!username_view.empty() && username_view.front() == '@')
        username_view.remove_prefix(1);
    const std::string username = text::trimmed_unicode(username_view);
    // ASCII digits are gathered from anywhere in the text, so "mario 12" also finds ids that
    // contain 12.
    std::string digits;
    for (const char c : text)
        if (c >= '0' && c <= '9')
            digits += c;

    const std::string a = alias == UserSearchAlias::u       ? "u."
                          : alias == UserSearchAlias::users ? "users."
                                                            : "";
    std::vector<std::string> alternatives;
    UserSearchSql out;
    if (!digits.empty()) {
        alternatives.push_back("CAST(" + a + "telegram_id AS TEXT)=?");
        out.params.push_back(digits);
        alternatives.push_back("CAST(" + a + "telegram_id AS TEXT) LIKE ?");
        out.params.push_back("%" + digits + "%");
    }
    const std::string first = "COALESCE(" + a + "first_name,'')";
    const std::string last = "COALESCE(" + a + "last_name,'')";
    alternatives.push_back("qv_casefold(TRIM(" + first + " || ' ' || " + last + ")) LIKE ? ESCAPE '!'");
    out.params.push_back(contains_pattern(folded));
    alternatives.push_back("qv_casefold(TRIM(" + last + " || ' ' || " + first + ")) LIKE ? ESCAPE '!'");
    out.params.push_back(contains_pattern(folded));
    // A lone "@" leaves no username; its pattern would be "%%" and match every user.
    if (!username.empty()) {
        const std::string user = "qv_casefold(COALESCE(" + a + "username,''))";
        alternatives.push_back(user + " LIKE ? ESCAPE '!'");
        out.params.push_back(contains_pattern(username));
        alternatives.push_back("'@' || " + user + " LIKE ? ESCAPE '!'");
        out.params.push_back(contains_pattern("@" + username));
    }
    out.sql = prefix == UserSearchPrefix::and_ ? " AND (" : "(";
    for (std::size_t i = 0; i < alternatives.size(); ++i)
        out.sql += (i == 0 ? "" : " OR ") + alternatives[i];
    out.sql += ")";
    return out;
}

} // namespace qv::storage::bot
