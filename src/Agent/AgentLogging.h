// The agent's logging configuration: a JSON document in the logging
// facility's format, installed beside the agent, whose file writers may name
// a per-user path starting with "${XDG_STATE_HOME}".
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace AgentLogging {

inline constexpr const char* ConfigurationName = "orvexkelvoagent-logger.json";
inline constexpr const char* StatePlaceholder = "${XDG_STATE_HOME}";

// The user's state directory: $XDG_STATE_HOME when it is absolute, else
// ~/.local/state.
std::filesystem::path StateDirectory();

// The state directory as the agent's logging configuration names it. The
// logging facility resolves every log file under $ORVEX_ROOT when that is
// set, so a state directory already inside that root is given relative to
// it (else the root would be applied twice); any other is given as it is.
std::filesystem::path StateDirectoryForLogging();

// The document to use: the user's own ($XDG_CONFIG_HOME/orvex/<name>, else
// ~/.config/orvex/<name>) when it exists, else the installed one
// (<executable dir>/../Resources/<name>).
std::filesystem::path ConfigurationFile(const std::filesystem::path& executableDir);

// `document` with the placeholder at the start of every writer's "file"
// replaced by `stateDirectory`; nothing when it is not a JSON object.
std::optional<std::string> Expand(const std::string& document, const std::filesystem::path& stateDirectory);

// Reads the configuration, expands it into a private file in the user's
// runtime directory and names that file to the logging facility. False when
// there is no usable configuration: the agent then logs nothing.
bool Configure(const std::filesystem::path& executableDir);

} // namespace AgentLogging
