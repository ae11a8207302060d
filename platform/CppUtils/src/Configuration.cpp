/*
 * Turns a parsed JSON document into a fixed table of loggers, and turns each log call into one
 * prefixed line. Build checks the document, opens each writer in use once through MakeSink, gives
 * every usable context its own spdlog logger on that sink, and finally fills the hash index that
 * Find probes. Log drops messages above the context's level before formatting, then passes the
 * finished text to spdlog under a severity that decides whether it is flushed at once. Index slots
 * borrow names and pointers from the owned ContextLogger objects, so the two must live and change
 * together.
 */
#include "Configuration.h"

#include "OneLine.h"
#include "RotatingFileSink.h"

#include "OrvexSystem/Paths.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

namespace Orvex::Logger::Detail {

namespace {

// One line per message: "2026-12-16 14:55:17.123 [4242] KelvoDaemon <3> text".
constexpr const char* LinePattern = "%Y-%m-%d %H:%M:%S.%e [%P] %n %v";

// A ceiling on the number of files of one writer (rotation looks at each).
constexpr unsigned MaxFilesLimit = 200000;

spdlog::level::level_enum SpdlogLevel(int32_t level)
{
    // Failures, then banners and notable events, then progress messages and
    // finer. Everything up to notable events is written at once; finer lines
    // gather for a moment in a file writer (RotatingFileSink).
    if (level <= 1)
        return spdlog::level::err;
    if (level == 2)
        return spdlog::level::warn;
    if (level == 3)
        return spdlog::level::info;
    if (level == 4)
        return spdlog::level::debug;
    return spdlog::level::trace;
}

// FNV-1a: a context name is a short text, hashed on every lookup.
inline uint32_t HashName(const char* name)
{
    uint32_t hash = 2166136261u;
    // The cast keeps a byte of 0x80 or more from sign-extending into the upper bits of the hash
    // where char is signed.
    for (; *name != '\0'; ++name)
        hash = (hash ^ static_cast<unsigned char>(*name)) * 16777619u;
    return hash;
}

inline bool SameName(const char* a, const char* b)
{
    // Stops at the first difference, so neither text is read past its end: "ab" against "abc"
    // fails when the NUL meets 'c'.
    for (; *a == *b; ++a, ++b) {
        if (*a == '\0')
            return true;
    }
    return false;
}

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

// The sink of one writer, or null with a problem noted.
std::shared_ptr<spdlog::sinks::sink> MakeSink(
    const std::string& name, const Json::Value& writer, std::vector<std::string>& problems)
{
    const std::string where = "writer " + Quoted(name) + ": ";
    // isObject comes first because JsonCpp's operator[] must not be used with a name on a number
    // or a text. A missing member reads as null, so isString refuses that too.
    if (!writer.isObject() || !writer["file"].isString()) {
        problems.push_back(where + "\"file\" is missing or not a text");
        return nullptr;
    }
    const std::string file = writer["file"].asString();
    std::shared_ptr<spdlog::sinks::sink> sink;
    if (file == "stderr") {
        sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    } else {
        if (file.empty() || file.front() != '/') {
            problems.push_back(where + "\"file\" is neither an absolute path nor \"stderr\"");
            return nullptr;
        }
        const Json::Value& maxSize = writer["max_size"];
        const Json::Value& maxFiles = writer["max_files"];
        if (!maxSize.isUInt64() || maxSize.asUInt64() == 0) {
            problems.push_back(where + "\"max_size\" must be a positive integer");
            return nullptr;
        }
        if (!maxFiles.isUInt() || maxFiles.asUInt() == 0 || maxFiles.asUInt() > MaxFilesLimit) {
            problems.push_back(where + "\"max_files\" must be an integer from 1 to " + std::to_string(MaxFilesLimit));
            return nullptr;
        }
        std::error_code ec;
        const std::filesystem::path path = std::filesystem::absolute(OrvexSystem::UnderRoot(file), ec);
        // A failed absolute() leaves the sink null with its reason already in why, so both kinds
        // of failure are reported by the one branch below.
        std::string why = ec ? ec.message() : std::string();
        if (!ec)
            sink = RotatingFileSink::Open(path, maxSize.asUInt64(), maxFiles.asUInt(), why);
        if (!sink) {
            problems.push_back(where + why);
            return nullptr;
        }
    }
    // The pattern belongs to the sink, which several contexts may share; %n still tells them apart
    // because it prints the name of the logger that sent the line.
    sink->set_pattern(LinePattern);
    return sink;
}

} // namespace

ContextLogger::ContextLogger(std::string context, int32_t level, std::shared_ptr<spdlog::logger> out)
    : context_(std::move(context))
    , level_(level)
    , out_(std::move(out))
{
}

ContextLogger::~ContextLogger() = default;

void ContextLogger::Log(int32_t level, int, int, int, const char* format, ...)
{
    // A higher number is finer: with level_ 3, a message of level 3 passes and one of level 4 is
    // dropped.
    if (level > level_ || format == nullptr)
        return;

    char buffer[512];
    // The prefix is at most 14 characters, even for the lowest int, so the buffer always keeps
    // room for text. "<3> " takes 4 and leaves 508.
    const int prefix = std::snprintf(buffer, sizeof buffer, "<%d> ", static_cast<int>(level));
    const std::size_t room = sizeof buffer - static_cast<std::size_t>(prefix);

    va_list args;
    va_start(args, format);
    // The first vsnprintf uses up args, so a second pass over a long message needs its own copy,
    // taken beforehand.
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(buffer + prefix, room, format, args);
    va_end(args);
    if (length < 0) {
        va_end(again);
        return;
    }

    std::string large;
    const char* text = buffer;
    std::size_t size = static_cast<std::size_t>(prefix) + static_cast<std::size_t>(length);
    // vsnprintf's result leaves out the closing NUL, so with room 508 a length of 507 fits, while
    // 508 has already lost its last character.
    if (static_cast<std::size_t>(length) >= room) {
        large.assign(buffer, static_cast<std::size_t>(prefix));
        // The extra byte holds the NUL of the second pass: prefix 4 and length 600 give size 604
        // and a string of 605.
        large.resize(size + 1);
        std::vsnprintf(large.data() + prefix, static_cast<std::size_t>(length) + 1, format, again);
        text = large.data();
    }
    va_end(again);

    // The writer ends every line itself.
    while (size > static_cast<std::size_t>(prefix) && (text[size - 1] == '\n' || text[size - 1] == '\r'))
        --size;
    // One message, one line, whatever the caller's text holds.
    const std::string_view message(text + prefix, size - static_cast<std::size_t>(prefix));
    if (NeedsEscaping(message)) {
        std::string escaped(text, static_cast<std::size_t>(prefix));
        AppendOneLine(escaped, message);
        out_->log(SpdlogLevel(level), spdlog::string_view_t(escaped.data(), escaped.size()));
        return;
    }
    // This overload takes the text as it is, not as a format, so braces in a message are left
    // alone.
    out_->log(SpdlogLevel(level), spdlog::string_view_t(text, size));
}

std::unique_ptr<Configuration> Configuration::Build(const Json::Value& document, std::vector<std::string>& problems)
{
    if (!document.isObject() || !document["writers"].isObject() || !document["contexts"].isObject()) {
        problems.push_back("the document needs the objects \"writers\" and \"contexts\"");
        return nullptr;
    }
    const Json::Value& writers = document["writers"];
    const Json::Value& contexts = document["contexts"];

    auto configuration = std::make_unique<Configuration>();
    // Only the writers some context uses are opened, each once.
    std::map<std::string, std::shared_ptr<spdlog::sinks::sink>> opened;
    for (const std::string& name : contexts.getMemberNames()) {
        const Json::Value& context = contexts[name];
        const std::string where = "context " + Quoted(name) + ": ";
        if (!context.isObject() || !context["level"].isInt() || !context["writer"].isString()) {
            problems.push_back(where + "needs an integer \"level\" and a text \"writer\"");
            continue;
        }
        const std::string writerName = context["writer"].asString();
        auto found = opened.find(writerName);
        if (found == opened.end()) {
            std::shared_ptr<spdlog::sinks::sink> sink;
            if (writers.isMember(writerName))
                sink = MakeSink(writerName, writers[writerName], problems);
            else
                problems.push_back(where + "no writer " + Quoted(writerName));
            // A failed writer is remembered as null, so its problem is noted once and later
            // contexts naming it are skipped without another attempt.
            found = opened.emplace(writerName, sink).first;
            if (sink)
                configuration->sinks_.push_back(sink);
        }
        if (!found->second)
            continue;

        auto out = std::make_shared<spdlog::logger>(name, found->second);
        out->set_level(spdlog::level::trace); // the context's level decides, before formatting
        // Levels 1 to 3 map to info or above and flush right after the write; debug and trace are
        // left to the sink's own timing.
        out->flush_on(spdlog::level::info);
        configuration->loggers_.push_back(
            std::make_unique<ContextLogger>(name, static_cast<int32_t>(context["level"].asInt()), std::move(out)));
    }

    // A power of two lets the mask replace a modulo, and twice the number of loggers guarantees
    // empty slots. Five loggers go from 4 through 8 to 16 slots, mask 15.
    std::size_t slots = 4;
    while (slots < 2 * configuration->loggers_.size())
        slots *= 2;
    configuration->index_.assign(slots, Slot {});
    configuration->mask_ = slots - 1;
    // Names are the keys of one JSON object, hence distinct, so probing only has to look for a
    // free slot.
    for (const auto& logger : configuration->loggers_) {
        const uint32_t hash = HashName(logger->Context().c_str());
        std::size_t at = hash & configuration->mask_;
        while (configuration->index_[at].name != nullptr)
            at = (at + 1) & configuration->mask_;
        configuration->index_[at] = Slot { hash, logger->Context().c_str(), logger.get() };
    }
    return configuration;
}

Logger* Configuration::Find(const char* context) const noexcept
{
    // A default-constructed Configuration has no slots at all, and probing it would read outside
    // the vector.
    if (context == nullptr || index_.empty())
        return nullptr;
    const uint32_t hash = HashName(context);
    // Ends without a counter because Build leaves at least half the slots empty, and an empty slot
    // proves the name absent.
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
        const Slot& slot = index_[at];
        if (slot.name == nullptr)
            return nullptr;
        if (slot.hash == hash && SameName(slot.name, context))
            return slot.logger;
    }
}

void Configuration::Flush() const noexcept
{
    // Each opened sink is listed once, however many contexts share it. Catching inside the loop
    // lets the remaining sinks flush after one throws.
    for (const auto& sink : sinks_) {
        try {
            sink->flush();
        } catch (...) {
            // Nothing more to do about a writer that cannot flush at exit.
        }
    }
}

} // namespace Orvex::Logger::Detail
