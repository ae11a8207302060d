// The writer of a log file: whole lines appended with one write each, rotated
// by size, safe when several processes of one user share the file and when
// the process is root and others can reach the directory. How the sharing
// works is told in Orvex/Logger.h.
#pragma once

#include "SafeFile.h"

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace Orvex::Logger::Detail {

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Lines below spdlog's info level (progress messages and finer) gather
    // for at most this long, so that a burst costs one write; every other
    // line is written at once, with whatever gathered before it.
    static constexpr std::chrono::milliseconds GatherTime { 100 };
    // Gathered lines are written at once beyond this many bytes.
    static constexpr std::size_t GatherLimit = 64 * 1024;

    // The writer of `path` (absolute): the file holds at most `maxSize` bytes
    // unless a single line is longer, and at most `maxFiles` files exist:
    // the live one and the rotated "<stem>.1<ext>" ... "<stem>.<maxFiles-1><ext>".
    // Missing directories are created. Null, with `why`, when the file or its
    // lock file cannot be used.
    static std::shared_ptr<RotatingFileSink> Open(
        const std::filesystem::path& path, std::uint64_t maxSize, unsigned maxFiles, std::string& why);

    ~RotatingFileSink() override;

    // The lock file beside the log file `name`.
    static std::string LockFileName(const std::string& name) { return "." + name + ".lock"; }

    struct Private; // only Open constructs
    RotatingFileSink(const Private&, const std::filesystem::path& path, UniqueFd directory, UniqueFd lock,
        std::uint64_t maxSize, unsigned maxFiles);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    bool OpenLive(std::string& why);
    bool FollowLive(struct stat& ours, std::string& why);
    bool Rotate(std::string& why);
    void WriteOut();
    void Gather();
    void Flusher();
    void Report(const std::string& problem);
    std::string RotatedName(unsigned index) const;

    const std::string path_;
    const UniqueFd directory_;
    const UniqueFd lock_;
    const std::string name_;
    std::string stem_;
    std::string extension_;
    const std::uint64_t maxSize_;
    const unsigned maxFiles_;

    // Guarded by mutex_ (the base class's).
    UniqueFd file_;
    spdlog::memory_buf_t pending_;
    std::string lastProblem_;
    bool stopping_ = false;
    std::condition_variable wake_;
    std::thread flusher_;
};

} // namespace Orvex::Logger::Detail
