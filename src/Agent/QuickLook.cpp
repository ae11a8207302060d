/*
 * Registers the ink thumbnailer for the user unless some data folder already has an entry of its
 * name. RegisterGenerator settles the program's path and reads the folders from the environment,
 * then EnsureGeneratorRegistered searches them all before it writes. Entries are matched by file
 * name alone, so an existing one is kept whatever it contains. File system errors end the work
 * early, and the log line appears only after an entry is in place.
 */
#include "QuickLook.h"

#include "Paths.h"

#include "Orvex/Logger.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace QuickLook {

const char* const GeneratorIdentifier = ORVEX_QUICKLOOK_GENERATOR_ID;

namespace {

constexpr const char* EntrySuffix = ".thumbnailer";

// The entry names of one folder; nothing when it exists but cannot be read.
std::optional<std::vector<std::string>> ListEntries(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that is missing, or a path that is no directory, counts as an empty list; other
    // errors, such as denied permission, give nothing, because the entry might be there unseen.
    if (ec)
        return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ? std::optional(names)
                                                                                              : std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            return std::nullopt;
        const std::string name = it->path().filename().string();
        if (name.size() > std::strlen(EntrySuffix) && name.ends_with(EntrySuffix))
            names.push_back(name);
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if the
    // folder were finished; the error code tells the two apart.
    if (ec)
        return std::nullopt;
    return names;
}

// Desktop Entry values are one line; the paths we write are ours, but a
// build prefix could still hold characters the format escapes.
std::string EntryValue(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Exec's arguments are split like a shell's words: quote the program.
std::string ExecProgram(const std::string& path)
{
    // Inside the quotes four characters still need a backslash, and a percent sign is doubled:
    // /opt/a$b/5% becomes "/opt/a\$b/5%%".
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            out += '\\';
        out += c;
        if (c == '%')
            out += '%'; // a literal percent sign among the field codes
    }
    return out + "\"";
}

bool WriteEntry(const fs::path& path, const std::string& text)
{
    // The temporary file lies beside its target, so the rename stays on one file system and
    // replaces the entry in a single step. Its name does not end in the entry suffix, so
    // ListEntries passes over a leftover.
    const fs::path temporary = path.string() + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // A short write counts as a failure, and the data is synced before the rename so that the
    // final name does not appear ahead of its contents.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    // The close comes first in the condition so that the descriptor is released in every case; the
    // rename runs only when writing and closing both succeeded.
    if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

fs::path ExecutableDirectory()
{
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self.parent_path();
}

} // namespace

Registry RegistryFromEnvironment()
{
    Registry registry;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    // A relative or empty value is treated like an unset one. HOME is held to the same rule, with
    // "/" in its place, so dataHome is always absolute.
    if (dataHome != nullptr && dataHome[0] == '/') {
        registry.dataHome = dataHome;
    } else {
        const char* home = std::getenv("HOME");
        registry.dataHome = fs::path(home != nullptr && home[0] == '/' ? home : "/") / ".local" / "share";
    }
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::stringstream dirs(dataDirs != nullptr && dataDirs[0] != '\0' ? dataDirs : "/usr/local/share:/usr/share");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && dir[0] == '/') // relative entries are invalid and ignored
            registry.dataDirs.emplace_back(dir);
    }
    return registry;
}

void EnsureGeneratorRegistered(const Registry& registry, const std::string& identifier, const fs::path& thumbnailer)
{
    const std::string ours = identifier + EntrySuffix;
    std::vector<fs::path> folders { registry.dataHome };
    folders.insert(folders.end(), registry.dataDirs.begin(), registry.dataDirs.end());
    for (const fs::path& folder : folders) {
        std::optional<std::vector<std::string>> entries = ListEntries(folder / "thumbnailers");
        // One unreadable folder stops the whole registration, since it can no longer be shown that
        // the entry is absent.
        if (!entries)
            return; // the listing failed
        for (const std::string& name : *entries) {
            if (name == ours)
                return;
        }
    }

    std::error_code ec;
    // The entry is read by other processes with their own working directories, so a relative
    // program path would be of no use to them.
    if (!thumbnailer.is_absolute() || !fs::is_regular_file(thumbnailer, ec) || ::access(thumbnailer.c_str(), X_OK) != 0)
        return;
    const fs::path folder = registry.dataHome / "thumbnailers";
    fs::create_directories(folder, ec);
    if (ec)
        return;
    // Exec is quoted first and escaped as a value second, because a reader undoes the two in the
    // opposite order: /a$b becomes "/a\$b" and is then written as "/a\\$b".
    const std::string entry = "[Thumbnailer Entry]\n"
                              "TryExec="
        + EntryValue(thumbnailer.string()) + "\nExec=" + EntryValue(ExecProgram(thumbnailer.string()))
        + " -s %s %i %o\nMimeType=application/inkml+xml;\n";
    if (!WriteEntry(folder / ours, entry))
        return;
    Orvex::Logger::Log("KelvoAgent", 3, "QuickLook PlugIn '%s' was registred.", identifier.c_str());
}

void RegisterGenerator()
{
    // Beside the agent in the build tree; under the root's usr/libexec when
    // installed (the agent is seven folders below that root).
    const fs::path here = ExecutableDirectory();
    // This built-in path stays in use when neither candidate below exists or the agent's own
    // folder is unknown.
    fs::path thumbnailer = Paths::InkThumbnailer;
    std::error_code ec;
    const fs::path installed = here / "../../../../../../../usr/libexec/orvex/orvex-ink-thumbnailer";
    for (const fs::path& candidate : { here / "orvex-ink-thumbnailer", installed }) {
        if (!here.empty() && fs::is_regular_file(candidate, ec)) {
            // This removes the ".." steps from the stored path. Should it fail, the path is empty
            // and EnsureGeneratorRegistered turns it down as not absolute.
            thumbnailer = fs::weakly_canonical(candidate, ec);
            break;
        }
    }
    EnsureGeneratorRegistered(RegistryFromEnvironment(), GeneratorIdentifier, thumbnailer);
}

} // namespace QuickLook
