/*
 * Starts a dbus-daemon on a socket in a fresh temporary directory and points both bus address
 * variables at it. The constructor writes the configuration, forks the daemon and blocks on a pipe
 * until an address is printed; only then does it change the variables, so an earlier failure
 * leaves them as they were. The destructor puts them back, ends the daemon and removes the
 * directory. The environment belongs to the whole process, so overlapping instances must end in
 * reverse order of creation.
 */
#include "PrivateBus.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace OrvexTest {

PrivateBus::PrivateBus()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "orvex-bus-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so the pattern holds the real path
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    socket_ = dir_ / "system_bus_socket";
    address_ = "unix:path=" + socket_.string();

    // A system-bus-like configuration that lets every local peer own, send and receive.
    std::ofstream config(dir_ / "bus.conf");
    config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n"
              "  <type>system</type>\n"
              "  <listen>"
           << address_
           << "</listen>\n"
              "  <auth>EXTERNAL</auth>\n"
              "  <policy context=\"default\">\n"
              "    <allow user=\"*\"/>\n"
              "    <allow own=\"*\"/>\n"
              "    <allow send_type=\"method_call\"/>\n"
              "    <allow send_type=\"signal\"/>\n"
              "    <allow send_type=\"method_return\"/>\n"
              "    <allow send_type=\"error\"/>\n"
              "    <allow receive_type=\"method_call\"/>\n"
              "    <allow receive_type=\"signal\"/>\n"
              "    <allow receive_type=\"method_return\"/>\n"
              "    <allow receive_type=\"error\"/>\n"
              "    <allow eavesdrop=\"true\"/>\n"
              "  </policy>\n"
              "</busconfig>\n";
    // Flushes the configuration to its file before the daemon is forked to read it.
    config.close();

    // dbus-daemon prints its address once it accepts connections: waiting for
    // that line, not for the socket file, closes the window between bind and listen.
    int ready[2];
    if (::pipe(ready) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The bus ends with the test process, however that ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died before prctl took effect sends no death signal, but the child then
        // has another parent, which shows here.
        if (::getppid() != parent)
            ::_exit(127);
        ::close(ready[0]);
        std::string configArg = "--config-file=" + (dir_ / "bus.conf").string();
        // pipe sets no close-on-exec flag, so the descriptor outlives exec; were it 6, the
        // argument would be --print-address=6.
        std::string printArg = "--print-address=" + std::to_string(ready[1]);
        ::execlp("dbus-daemon", "dbus-daemon", configArg.c_str(), "--nofork", "--nopidfile", "--nosyslog",
            printArg.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ready[1]);
    // With the parent's write end closed, a daemon that exits without printing makes read return
    // 0, so the loop ends with an empty string instead of blocking.
    std::string printed;
    char c;
    while (::read(ready[0], &c, 1) == 1 && c != '\n')
        printed += c;
    ::close(ready[0]);
    if (printed.empty()) {
        int status;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        throw std::runtime_error("dbus-daemon did not start");
    }

    // The flag tells an unset variable from an empty one, so the destructor knows whether to set
    // or unset it.
    if (const char* v = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        hadSystem_ = true;
        previousSystem_ = v;
    }
    if (const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        hadSession_ = true;
        previousSession_ = v;
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateBus::~PrivateBus()
{
    if (hadSystem_)
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previousSystem_.c_str(), 1);
    else
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (hadSession_)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", previousSession_.c_str(), 1);
    else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // The daemon is reaped first, so it has left the directory before that is removed.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

} // namespace OrvexTest
