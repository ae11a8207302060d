// The daemon's Desktop Entry reader against GLib's key-file reader, which
// desktop environments read these files with: both must find the same
// visible applications, schemes and programs, on a table of awkward files
// and on many thousands of mutations of real-looking ones.
#include "DesktopEntry.h"

#include <glib.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using OrvexSystem::DesktopEntry::Application;

// What GLib makes of `text`, read the way the check reads an entry.
Application ByGLib(const std::string& text)
{
    // A text that GLib refuses to load returns this default-constructed Application, so Summarize
    // must answer a rejected file with the same defaults.
    Application application;
    GKeyFile* file = g_key_file_new();
    if (g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
        gchar* type = g_key_file_get_string(file, "Desktop Entry", "Type", nullptr);
        // With no error requested, an absent key and a value GLib cannot read as a boolean both
        // come back as FALSE, so Hidden=True leaves the entry visible while Hidden=1 hides it.
        const bool hidden = g_key_file_get_boolean(file, "Desktop Entry", "Hidden", nullptr);
        application.visible = type != nullptr && g_strcmp0(type, "Application") == 0 && !hidden;
        g_free(type);
        if (application.visible) {
            gsize count = 0;
            // Without a MimeType key, count stays 0 and the array is null: the loop is skipped and
            // g_strfreev accepts the null.
            gchar** mimeTypes = g_key_file_get_string_list(file, "Desktop Entry", "MimeType", &count, nullptr);
            for (gsize i = 0; i < count; ++i) {
                // The whole item is lowered, not just its prefix, so x-scheme-handler/A gives the
                // scheme "a". Only ASCII letters change, whatever the locale.
                gchar* lower = g_ascii_strdown(mimeTypes[i], -1);
                // The prefix is 17 characters long, so lower + 17 is what follows the slash; an
                // item that ends there adds an empty scheme.
                if (g_str_has_prefix(lower, "x-scheme-handler/"))
                    application.schemes.emplace_back(lower + 17);
                g_free(lower);
            }
            g_strfreev(mimeTypes);
            gchar* tryExec = g_key_file_get_string(file, "Desktop Entry", "TryExec", nullptr);
            // A TryExec with any text wins and is taken whole, without shell parsing. An empty one
            // counts as absent, so "TryExec=" followed by Exec="/opt/my app/run" --x gives /opt/my
            // app/run.
            if (tryExec != nullptr && *tryExec != '\0') {
                application.program = tryExec;
            } else if (gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr)) {
                gchar** argv = nullptr;
                // Parsing fails on an unclosed quote or when no word is found, and program then
                // keeps its default. Success guarantees at least one word, so argv[0] can be read;
                // it may still be empty, as for Exec="" x. Adjacent quoted parts join, so 'it''s'
                // x gives its.
                if (g_shell_parse_argv(exec, nullptr, &argv, nullptr)) {
                    application.program = argv[0];
                    g_strfreev(argv);
                }
                g_free(exec);
            }
            g_free(tryExec);
        }
    }
    g_key_file_free(file);
    return application;
}

// These are non-fatal checks, so one bad text reports every field that differs and the caller goes
// on. PrintToString makes stray bytes and line ends readable in the message.
void ExpectSame(const std::string& text)
{
    const Application ours = OrvexSystem::DesktopEntry::Summarize(text);
    const Application theirs = ByGLib(text);
    EXPECT_EQ(ours.visible, theirs.visible) << testing::PrintToString(text);
    EXPECT_EQ(ours.schemes, theirs.schemes) << testing::PrintToString(text);
    EXPECT_EQ(ours.program, theirs.program) << testing::PrintToString(text);
}

// Both tests use this entry: the first also checks its exact values, the second mutates it.
const std::string Base = "[Desktop Entry]\nType=Application\nName=Pen App\nName[fr]=Appli stylo\n"
                         "MimeType=text/plain;x-scheme-handler/orvex-kelvo-core-client;\n"
                         "Exec=/opt/app/bin/app %u\nIcon=app\n";

} // namespace

TEST(ADesktopEntry, ReadsAsGLibDoesOnAwkwardFiles)
{
    const std::vector<std::string> cases = {
        Base,
        "[Desktop Entry]\r\nType=Application\r\nExec=app\r\nMimeType=x-scheme-handler/A;X-Scheme-Handler/b\r\n",
        "[Desktop Entry]\nType=Application\nExec=app", // no final line feed
        "[Desktop Entry]\nType=Application\nExec=app\r", // a carriage return kept on the last line
        "# comment\n\n   [Desktop Entry]  \t\n  Type = Application  \nExec  =  app  \n",
        "Type=Application\n[Desktop Entry]\nExec=app\n", // a key before any group
        "[Desktop Entry]\nType=Application\nExec=app\njust words\n", // not a pair
        "[Desktop Entry]\nType=Application\n=value\nExec=app\n", // empty key
        "[Desktop Entry]\nType=Application\n key =x\nExec=app\n",
        "[Desktop Entry]\nType=Application\nName[sr@latin]=x\nName[bad!]=y\nExec=app\n",
        "[Desktop Entry]\nType=Application\nName[é]=x\nExec=app\n",
        "[Desktop Entry]\nType=Application\nName[]=x\nExec=app\n",
        "[Desktop Entry]\nType=Application\nEncoding=UTF-8\nExec=app\n",
        "[Desktop Entry]\nType=Application\nEncoding=Legacy-Mixed\nExec=app\n",
        "[Other]\nEncoding=latin1\n[Desktop Entry]\nType=Application\nExec=app\n",
        "[Desktop Entry]\nEncoding=latin1\n", // the first group's Encoding only, whichever group
        "[]\nType=Application\n",
        "[Desktop Entry] x\nType=Application\nExec=app\n",
        "[Desktop\x01Entry]\nType=Application\n",
        "[Desktop Entry]\nType=Application\n[Other]\nType=Link\n[Desktop Entry]\nExec=app\nType=Link\nType=Application\n",
        "[Desktop Entry]\nType=Application \nExec=app\n", // a value keeps its trailing blank
        "[Desktop Entry]\nType=Application\nHidden=true \nExec=app\n",
        "[Desktop Entry]\nType=Application\nHidden=1\nExec=app\n",
        "[Desktop Entry]\nType=Application\nHidden=True\nExec=app\n",
        "[Desktop Entry]\nType=Applic\\ation\nExec=app\n", // an invalid escape
        "[Desktop Entry]\nType=Application\nTryExec=a\\sb\\\\c\nExec=x\n",
        "[Desktop Entry]\nType=Application\nTryExec=\nExec=\"/opt/my app/run\" --x\n",
        "[Desktop Entry]\nType=Application\nTryExec=a\\;b\nExec=x\n",
        "[Desktop Entry]\nType=Application\nExec=app\\\n",
        "[Desktop Entry]\nType=Application\nExec=\xff\xfe\n",
        "[Desktop Entry]\nType=Application\nExec=\xc3\xa9t\xc3\xa9\nMimeType=x-scheme-handler/\xc3\n",
        "[Desktop Entry]\nType=Application\nMimeType=a\\;x-scheme-handler/b;;x-scheme-handler/c\\\\;\nExec=app\n",
        "[Desktop Entry]\nType=Application\nMimeType=;\nExec=app\n",
        "[Desktop Entry]\nType=Application\nExec='it''s' x\n",
        "[Desktop Entry]\nType=Application\nExec=\"a\\\"b\\\\\" c\n",
        "[Desktop Entry]\nType=Application\nExec=\"unclosed\n",
        "[Desktop Entry]\nType=Application\nExec=#comment\n",
        "[Desktop Entry]\nType=Application\nExec=app #\n",
        "[Desktop Entry]\nType=Application\nExec=app #x\n",
        "[Desktop Entry]\nType=Application\nExec=a#b\n",
        "[Desktop Entry]\nType=Application\nExec=\\sapp\n",
        "[Desktop Entry]\nType=Application\nExec=\\s\\s\n",
        "[Desktop Entry]\nType=Application\nExec=\\na\\\\\\nb c\n",
        "[Desktop Entry]\nType=Application\nExec=\"\" x\n",
        "[Desktop Entry]\nType=Application\nExec=a\\\\\\\\ b\n",
        "[Desktop Entry]\nType=Application\nExec='a\\\\ b'\"$c\"\n",
        "\xef\xbb\xbf[Desktop Entry]\nType=Application\nExec=app\n", // a byte-order mark
    };
    for (const std::string& text : cases)
        ExpectSame(text);

    // Agreement alone would also hold if both readers found nothing, so one ordinary entry is
    // checked against fixed values.
    const Application base = OrvexSystem::DesktopEntry::Summarize(Base);
    EXPECT_TRUE(base.visible);
    EXPECT_EQ(base.schemes, std::vector<std::string> { "orvex-kelvo-core-client" });
    EXPECT_EQ(base.program, "/opt/app/bin/app");
}

TEST(ADesktopEntry, ReadsAsGLibDoesOnMutatedFiles)
{
    // Each mutation puts a few of the characters that matter to the key-file
    // and shell rules into a real-looking entry (no NUL: such a file is not text).
    const std::vector<std::string> pieces = { "\\", ";", "\"", "'", "#", " ", "\t", "\r", "\n", "=", "[", "]", "\\s",
        "\\;", "\\\\", "\xc3\xa9", "\xc3", "\xa9", "$", "`", "a", "@", "Hidden=1\n", "Exec=", "TryExec=",
        "[Desktop Entry]\n", "x-scheme-handler/", "Encoding=" };
    // Between them the bases hold a scheme, a TryExec beside a quoted Exec, and a Desktop Entry
    // group that is not the first, with escaped quotes in its Exec.
    const std::vector<std::string> bases = { Base,
        "[Desktop Entry]\nType=Application\nTryExec=run\nExec=\"/a b/c\" 'd e' f\\ g #h\nHidden=false\n",
        "[Other]\nKey=1\n\n[Desktop Entry]\nType=Application\nExec=sh -c \"echo \\\"$1\\\"\" x\nMimeType=a/b;\n" };
    // The fixed seed makes each run try the same texts. The standard defines this generator's
    // output, and plain remainders keep it so, where a distribution could differ between
    // libraries.
    std::mt19937 random(20261216);
    for (int round = 0; round < 30000; ++round) {
        std::string text = bases[random() % bases.size()];
        const int edits = 1 + int(random() % 3);
        for (int e = 0; e < edits; ++e) {
            // The added 1 lets an edit fall just past the last byte, and keeps the divisor above
            // zero if the text is empty.
            const size_t at = random() % (text.size() + 1);
            // About one edit in four deletes one to three bytes, with erase stopping at the end of
            // the text. An edit at the very end always inserts. Positions count bytes, so an
            // inserted two-byte character can be split by a later edit.
            if (random() % 4 == 0 && at < text.size())
                text.erase(at, 1 + random() % 3);
            else
                text.insert(at, pieces[random() % pieces.size()]);
        }
        ExpectSame(text);
        if (HasFailure())
            return; // one mutation shown is enough
    }
}
