// tov_notifications: switches on notification posting on every connected pen
// (or on the one whose serial is given) and prints each notification the pens
// send, one line each, until "q" is read from standard input.
#include "PenLibraryAPI.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using PenLibraryAPI::Pen;

// Writes each line with one write and one flush under a lock, so lines that
// library threads bring at the same moment never run into each other.
class LineWriter {
public:
    void Write(const std::string& line)
    {
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }

private:
    std::mutex mutex_;
};

// The two handlers the tool installs.
class Monitor {
public:
    Monitor(std::optional<std::string> serialFilter, LineWriter& out)
        : serialFilter_(std::move(serialFilter))
        , out_(out)
        , startupThread_(std::this_thread::get_id())
    {
    }

    void OnPenAvailable(Pen pen)
    {
        Guarded([&] {
            if (serialFilter_ && pen.GetStringValue(PenLibraryGetSerial) != *serialFilter_) {
                return;
            }
            pen.NotificationsPostingSetEnabled(true);
        });
    }

    void OnNotification(Pen pen, pen_notification_type_t type, const std::vector<std::uint8_t>& data)
    {
        Guarded([&] {
            std::string line = PenLibraryAPI::FindNotificationType(type).name;
            line += " notification from ";
            line += pen.GetStringValue(PenLibraryGetSerial);
            line += ": ";
            if (type == PEN_NOTIFICATION_TYPE_JSON) {
                line.append(data.begin(), data.end());
            } else if (type == PEN_NOTIFICATION_TYPE_BINARY) {
                static const char Digits[] = "0123456789ABCDEF";
                for (std::uint8_t byte : data) {
                    line += Digits[byte >> 4];
                    line += Digits[byte & 0x0F];
                    line += ' ';
                }
            }
            line += '\n';
            out_.Write(line);
        });
    }

private:
    // During start-up (the replay of the present pens, on the main thread) a
    // failure leaves to main and ends the tool. On a library thread there is
    // no caller to take it: its text is written like any failure's and the
    // tool keeps watching the other pens, which the failure does not concern.
    template <typename Body> void Guarded(Body&& body)
    {
        try {
            body();
        } catch (const std::exception& e) {
            if (std::this_thread::get_id() == startupThread_) {
                throw;
            }
            out_.Write(std::string(e.what()) + "\n");
        }
    }

    const std::optional<std::string> serialFilter_;
    LineWriter& out_;
    const std::thread::id startupThread_;
};

// Reads until "q"; the end of the input counts as "q", since nothing can come after it.
void WaitForQuit()
{
    int c;
    while ((c = std::getchar()) != EOF && c != 'q') { }
}

} // namespace

int main(int argc, char** argv)
{
    setlinebuf(stdout);
    setlinebuf(stderr);

    std::optional<std::string> serialFilter;
    if (argc > 1) {
        serialFilter = argv[1];
    }

    // Both outlive the manager, whose end waits for handler calls under way.
    LineWriter out;
    Monitor monitor(std::move(serialFilter), out);
    try {
        PenLibraryAPI::PenManager manager("TOVNotificationTool");
        manager.Subscribe([&monitor](Pen pen) { monitor.OnPenAvailable(pen); }, {},
            [&monitor](Pen pen, pen_notification_type_t type, const std::vector<std::uint8_t>& data) {
                monitor.OnNotification(pen, type, data);
            },
            {});
        WaitForQuit();
    } catch (const PenLibraryAPI::Exception& e) {
        out.Write(std::string(e.what()) + "\n");
        return e.error;
    }
    return 0;
}
