// The two options every long-running program of the system answers without
// starting: --help and --version.
#pragma once

namespace ProgramOptions {

// When an argument (before a "--") is "--help" or "--version", prints the
// usage text `help` or "<program> (Kelvo Core) <version>" to standard output
// and returns true: the caller then exits with status 0, having created and
// started nothing. The first of the two given wins. Otherwise returns false
// and prints nothing.
bool AnswerHelpOrVersion(
    int argc, const char* const argv[], const char* program, const char* version, const char* help);

} // namespace ProgramOptions
