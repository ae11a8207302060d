#include "QuickLook.h"

#include "Paths.h"

#include "Orvex/Logger.h"

#include <QByteArrayView>
#include <QStringDecoder>

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace QuickLook {

const char* const GeneratorIdentifier = ORVEX_QUICKLOOK_GENERATOR_ID;

namespace {

struct Outcome {
    int status = -1; // exit status, -1 when the tool did not exit normally
    std::string out;
};

// Runs `tool` with `argument` and waits for its end; standard error stays
// ours. With `capture`, standard output is read to its end while the tool
// runs, so a long listing cannot stall it. Nothing when it cannot be started.
std::optional<Outcome> RunTool(const std::string& tool, const char* argument, bool capture)
{
    int pipeFds[2] = { -1, -1 };
    if (capture && ::pipe2(pipeFds, O_CLOEXEC) != 0)
        return std::nullopt;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture)
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    char* argv[] = { const_cast<char*>(tool.c_str()), const_cast<char*>(argument), nullptr };
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (capture)
        ::close(pipeFds[1]);
    if (spawned != 0) {
        if (capture)
            ::close(pipeFds[0]);
        return std::nullopt;
    }

    Outcome outcome;
    if (capture) {
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n > 0)
                outcome.out.append(buffer, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                break;
        }
        ::close(pipeFds[0]);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return std::nullopt;
    }
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

// The listing as text, or nothing when it is not valid UTF-8 (a sequence cut
// off at the end counts as invalid).
std::optional<QString> DecodeUtf8(const std::string& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace

void EnsureGeneratorRegistered(const std::string& tool, const std::string& identifier)
{
    std::optional<Outcome> listing = RunTool(tool, "-m", true);
    if (!listing || listing->status != 0 || listing->out.empty())
        return;
    std::optional<QString> text = DecodeUtf8(listing->out);
    if (!text || text->isEmpty())
        return;
    if (text->contains(QString::fromStdString(identifier), Qt::CaseSensitive))
        return;

    if (!RunTool(tool, "-r", false))
        return;
    Orvex::Logger::Log("KelvoAgent", 3, "QuickLook PlugIn '%s' was registred.", identifier.c_str());
}

void RegisterGenerator() { EnsureGeneratorRegistered(Paths::QuickLookManager, GeneratorIdentifier); }

} // namespace QuickLook
