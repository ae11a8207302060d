/*
 * Reduces the text of a desktop entry to an Application through GLib's key-file parser. Summarize
 * works as a chain of early returns: text that fails to load, or an entry that is not a visible
 * application, leaves the schemes and program empty. What GLib allocates is held by the unique_ptr
 * aliases, so each return frees it.
 */
#include "DesktopEntry.h"

#include <glib.h>

#include <memory>

namespace OrvexSystem::DesktopEntry {

namespace {

struct KeyFileDeleter {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
struct StringDeleter {
    void operator()(gchar* text) const { g_free(text); }
};
struct StrvDeleter {
    void operator()(gchar** strings) const { g_strfreev(strings); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileDeleter>;
using String = std::unique_ptr<gchar, StringDeleter>;
using Strv = std::unique_ptr<gchar*, StrvDeleter>;

constexpr const char* Group = G_KEY_FILE_DESKTOP_GROUP;

} // namespace

std::string AsciiLower(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower)
        c = g_ascii_tolower(c);
    return lower;
}

Application Summarize(std::string_view text)
{
    Application application;
    // A NUL byte makes it no text file; GLib would read up to it.
    if (text.find('\0') != std::string_view::npos)
        return application;
    KeyFile file(g_key_file_new());
    if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr))
        return application;
    // Null when the key is missing, hence the test of the pointer before the comparison; a missing
    // Hidden reads as false.
    const String type(g_key_file_get_string(file.get(), Group, G_KEY_FILE_DESKTOP_KEY_TYPE, nullptr));
    const bool hidden = g_key_file_get_boolean(file.get(), Group, G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr);
    application.visible = type && g_strcmp0(type.get(), G_KEY_FILE_DESKTOP_TYPE_APPLICATION) == 0 && !hidden;
    if (!application.visible)
        return application;

    // Only the URL schemes are ever asked about: the other MIME types are not kept.
    constexpr std::string_view SchemeHandler = "x-scheme-handler/";
    // Stays zero when the key is absent, so the loop never touches the null list.
    gsize count = 0;
    const Strv mimeTypes(
        g_key_file_get_string_list(file.get(), Group, G_KEY_FILE_DESKTOP_KEY_MIME_TYPE, &count, nullptr));
    for (gsize i = 0; i < count; ++i) {
        // Lowered before the prefix test, so "X-Scheme-Handler/Foo" yields "foo".
        const std::string mimeType = AsciiLower(mimeTypes.get()[i]);
        if (mimeType.starts_with(SchemeHandler))
            application.schemes.push_back(mimeType.substr(SchemeHandler.size()));
    }

    const String tryExec(g_key_file_get_string(file.get(), Group, G_KEY_FILE_DESKTOP_KEY_TRY_EXEC, nullptr));
    if (tryExec && *tryExec) {
        application.program = tryExec.get();
    } else if (const String exec(g_key_file_get_string(file.get(), Group, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr));
               exec) {
        // Shell parsing honours quotes: "/opt/My App/run" %U gives /opt/My App/run. Success
        // guarantees at least one word, so argv[0] exists; on failure the program stays empty.
        gchar** argv = nullptr;
        if (g_shell_parse_argv(exec.get(), nullptr, &argv, nullptr)) {
            const Strv owned(argv);
            application.program = argv[0];
        }
    }
    return application;
}

} // namespace OrvexSystem::DesktopEntry
