# Sourced by the test scripts whose work, or part of it, needs root.
# As root, nothing changes. Anyone else gets root through `sudo -n` when sudo
# asks no password, or the test is skipped (exit 77) saying what it needs.

# True when this script may act as root: it is root, or sudo asks no password.
may_be_root() { [ "$(id -u)" -eq 0 ] || sudo -n true 2>/dev/null; }

# For a script that needs root throughout: as anyone else, runs the script
# again as root through sudo (that run ends when sudo ends, by a timeout's
# kill say), or skips. Usage: rerun_as_root_or_skip "why" "$@"
rerun_as_root_or_skip() {
    rerun_as_root_if_may "$@" \
        || { echo "SKIP: needs root ($1): run it as root, or where sudo -n works without a password"; exit 77; }
}

# The same for a script that does what it can as anyone: false when it may
# not be root, and the script goes on as it is.
rerun_as_root_if_may() {
    local why=$1
    shift
    [ "$(id -u)" -ne 0 ] || return 0
    may_be_root || return 1
    echo "running again as root through sudo -n ($why)"
    exec sudo -n --preserve-env -- setpriv --pdeathsig TERM -- "$(readlink -f "$0")" "$@"
}

# The words that run a command as root: none for root, else sudo keeping the
# environment; the command ends when sudo ends. Usage: $(as_root) command ...
as_root() { [ "$(id -u)" -eq 0 ] || echo "sudo -n --preserve-env -- setpriv --pdeathsig TERM --"; }
