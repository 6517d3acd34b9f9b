/*
 * Checks the autostart entry written for a Linux desktop and the refusal on other systems. The
 * tests point set_autostart() at a home folder in a temporary root and read the desktop file back.
 * exec_value() and parse_exec() then take the Exec line apart independently of the writer, so
 * quoting is judged by the arguments it yields. Tests that replace HOME or APPIMAGE do so for
 * their own scope, to check the paths used when the environment leaves one empty.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "launcher/autostart.h"
#include "support/temp_data_root.h"

namespace qv::launcher {
namespace {

namespace fs = std::filesystem;

/// A reader of the desktop entry rules, written from them: the string value's escapes first, then the
/// Exec arguments (blanks between them, double quotes around one, a backslash before `"`, `` ` ``, `$`, `\`
/// inside quotes), then the field codes (`%%` is a percent sign; any other field code is not allowed here).
/// None when the value breaks a rule.
std::optional<std::vector<std::string>> parse_exec(const std::string& value)
{
    // Two layers of escaping have to be undone in this order. One backslash in a path is four in
    // the file: this pass turns them into two, and the quoted-argument pass turns those into one.
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            unescaped += value[i];
            continue;
        }
        // A backslash at the very end has nothing to escape.
        if (++i == value.size())
            return std::nullopt;
        switch (value[i]) {
        case 's':
            unescaped += ' ';
            break;
        case 'n':
            unescaped += '\n';
            break;
        case 't':
            unescaped += '\t';
            break;
        case 'r':
            unescaped += '\r';
            break;
        case '\\':
            unescaped += '\\';
            break;
        default:
            unescaped += '\\'; // other escapes are kept for the argument rules
            unescaped += value[i];
        }
    }
    std::vector<std::string> args;
    std::size_t i = 0;
    while (i < unescaped.size()) {
        if (unescaped[i] == ' ') {
            ++i;
            continue;
        }
        std::string arg;
        // Quotes are dropped but their contents stay one argument, blanks included.
        if (unescaped[i] == '"') {
            ++i;
            bool closed = false;
            while (i < unescaped.size()) {
                const char c = unescaped[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\') {
                    if (i == unescaped.size())
                        return std::nullopt;
                    const char next = unescaped[i++];
                    // Inside quotes a backslash may stand only before these four characters;
                    // before anything else the value is rejected, not passed through.
                    if (next != '"' && next != '`' && next != '$' && next != '\\')
                        return std::nullopt;
                    arg += next;
                    continue;
                }
                if (c == '`' || c == '$')
                    return std::nullopt; // must be escaped inside quotes
                arg += c;
            }
            if (!closed)
                return std::nullopt;
        } else {
            while (i < unescaped.size() && unescaped[i] != ' ') {
                const char c = unescaped[i++];
                if (std::string_view("\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos)
                    return std::nullopt; // reserved outside quotes
                arg += c;
            }
        }
        // Field codes are decoded last, on each finished argument. "100%%" gives "100%", and since
        // a pair is consumed as a whole, "%%f" gives the text "%f" and not a field code. A lone
        // percent sign, also at the end, makes the value invalid.
        std::string decoded;
        for (std::size_t k = 0; k < arg.size(); ++k) {
            if (arg[k] != '%') {
                decoded += arg[k];
                continue;
            }
            if (k + 1 < arg.size() && arg[k + 1] == '%') {
                decoded += '%';
                ++k;
                continue;
            }
            return std::nullopt; // a field code
        }
        args.push_back(decoded);
    }
    return args;
}

std::string exec_value(const std::string& file_text)
{
    // The leading newline ties the match to the start of a line, so a key such as TryExec is not
    // taken for it.
    const auto at = file_text.find("\nExec=");
    if (at == std::string::npos)
        return {};
    // 6 is the length of "\nExec=". If no newline follows, find returns npos and substr stops at
    // the end of the text.
    const auto start = at + 6;
    return file_text.substr(start, file_text.find('\n', start) - start);
}

class Autostart : public ::testing::Test
{
protected:
    // The home folder is not created here, so set_autostart() has to make the whole path. An empty
    // `executable` leaves it to find the program itself.
    AutostartEnvironment linux_env(const fs::path& executable = "/opt/app/quiverly") const
    {
        return AutostartEnvironment{AutostartSystem::linux_desktop, m_root.path() / "home", executable};
    }

    fs::path desktop_file() const { return m_root.path() / "home/.config/autostart/Quiverly.desktop"; }

    qv::test::TempDataRoot m_root;
};

TEST_F(Autostart, EnablingWritesTheDesktopFileUnderTheHomeFolderAndTwiceLeavesOneFile)
{
    qv::test::ScopedEnv home("HOME", (m_root.path() / "home").c_str());
    // The empty home makes set_autostart() fall back to HOME, which was replaced just above.
    const AutostartEnvironment env{AutostartSystem::linux_desktop, {}, "/opt/app/run"};
    for (int round = 0; round < 2; ++round) {
        const AutostartOutcome outcome = set_autostart(true, "Quiverly", env);
        EXPECT_TRUE(outcome.ok);
        EXPECT_EQ(outcome.message, "Avvio automatico abilitato (Linux).");
    }
    const auto text = read_file(desktop_file());
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text,
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Quiverly\n"
              "Exec=\"/opt/app/run\"\n"
              "X-GNOME-Autostart-enabled=true\n"
              "NoDisplay=false\n");
    // Counting the entries catches a leftover temporary file as well as a second desktop file.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(desktop_file().parent_path()))
        ++files;
    EXPECT_EQ(files, 1u);
}

TEST_F(Autostart, EveryInstallPathIsParsedBackAsExactlyThatOneArgument)
{
    // Each path holds something that one of the layers treats specially: a quote, a backtick, a
    // dollar, a backslash, a percent sign, or characters a shell would act on. The "\\n" is a
    // backslash and a letter and must not turn into a line break; "%f%u%%" must stay text. The
    // bytes above ASCII must come through unchanged.
    const std::vector<std::string> paths = {
        "/opt/my app/quiverly",
        "/opt/a\"b/quiverly",
        "/opt/a`touch /tmp/pwned`/quiverly",
        "/opt/$HOME$(id)/quiverly",
        "/opt/back\\slash\\n/quiverly",
        "/opt/100%/%f%u%%/quiverly",
        "/home/j\xc3\xbcrgen/\xe6\x96\x87\xe4\xbb\xb6/quiverly",
        "/opt/it's; rm -rf ~ | cat > x/quiverly",
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(set_autostart(true, "Quiverly", linux_env(path)).ok);
        const auto text = read_file(desktop_file());
        ASSERT_TRUE(text.ok());
        const auto args = parse_exec(exec_value(*text));
        ASSERT_TRUE(args.has_value()) << exec_value(*text);
        ASSERT_EQ(args->size(), 1u) << exec_value(*text);
        EXPECT_EQ(args->front(), path);
        // The program is started directly; a shell in between would interpret these paths a second
        // time.
        EXPECT_EQ(exec_value(*text).find("sh -c"), std::string::npos);
    }
}

TEST_F(Autostart, DisablingTwiceSucceedsAlsoWithoutTheFolderAndCreatesIt)
{
    // Makes sure the folder is really missing, or the check that disabling creates it would prove
    // nothing.
    ASSERT_FALSE(fs::exists(desktop_file().parent_path()));
    for (int round = 0; round < 2; ++round) {
        const AutostartOutcome outcome = set_autostart(false, "Quiverly", linux_env());
        EXPECT_TRUE(outcome.ok);
        EXPECT_EQ(outcome.message, "Avvio automatico disabilitato (Linux).");
    }
    EXPECT_TRUE(fs::is_directory(desktop_file().parent_path()));
    ASSERT_TRUE(set_autostart(true, "Quiverly", linux_env()).ok);
    ASSERT_TRUE(fs::exists(desktop_file()));
    ASSERT_TRUE(set_autostart(false, "Quiverly", linux_env()).ok);
    EXPECT_FALSE(fs::exists(desktop_file()));
}

TEST_F(Autostart, AFolderThatCannotBeMadeIsAFailureWithItsMessage)
{
    // A file where the configuration folder should be: no permission trick, so it holds as root too.
    ASSERT_TRUE(write_file_atomic(m_root.path() / "home/.config", "not a folder").ok());
    const AutostartOutcome outcome = set_autostart(true, "Quiverly", linux_env());
    EXPECT_FALSE(outcome.ok);
    // Only the prefix is fixed; the text after it depends on the error met.
    EXPECT_TRUE(outcome.message.starts_with("Errore autostart Linux: ")) << outcome.message;
}

TEST_F(Autostart, InsideAnAppImageTheCommandIsTheImageFileNotItsMount)
{
    // The image file is never created: the path is taken from APPIMAGE without asking whether it
    // exists.
    const fs::path image = m_root.path() / "Quiverly-x86_64.AppImage";
    qv::test::ScopedEnv appimage("APPIMAGE", image.c_str());
    // An AppImage runs from a temporary mount that is gone once it exits, so an entry pointing
    // there would find nothing at the next login.
    qv::test::ScopedEnv appdir("APPDIR", "/tmp/.mount_QuiverXYZ");
    EXPECT_EQ(launch_executable_for_autostart(), image);
    ASSERT_TRUE(set_autostart(true, "Quiverly", linux_env({})).ok);
    const auto text = read_file(desktop_file());
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(exec_value(*text), "\"" + image.string() + "\"");
}

TEST_F(Autostart, OutsideAnAppImageTheCommandIsTheRunningExecutableWithLinksResolved)
{
    // Set aside first, as a value inherited from the surrounding environment would be taken before
    // the running executable.
    qv::test::ScopedEnv appimage("APPIMAGE", nullptr);
    const fs::path self = launch_executable_for_autostart();
    EXPECT_TRUE(self.is_absolute());
    // On Linux this link leads to the binary of the current process, here the test program.
    EXPECT_EQ(self, fs::canonical("/proc/self/exe"));
}

TEST_F(Autostart, AnotherSystemRefusesBothWays)
{
    for (const bool enabled : {true, false}) {
        const AutostartOutcome outcome = set_autostart(
            enabled, "Quiverly", AutostartEnvironment{AutostartSystem::other, m_root.path(), "/x"});
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.message, "Autostart non supportato su questo sistema.");
    }
    // The root itself served as home, so a folder made before the refusal would show up here.
    EXPECT_FALSE(fs::exists(m_root.path() / ".config"));
}

} // namespace
} // namespace qv::launcher
