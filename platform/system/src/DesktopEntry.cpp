#include "DesktopEntry.h"

#include <cstdint>
#include <cstring>

namespace OrvexSystem::DesktopEntry {

namespace {

constexpr std::string_view DesktopGroup = "Desktop Entry";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of the valid UTF-8 sequence `text` starts with, or 0. Strict:
// no overlong forms, no surrogates, nothing past U+10FFFF.
size_t Utf8Length(std::string_view text)
{
    const auto byte = static_cast<unsigned char>(text[0]);
    if (byte < 0x80)
        return 1;
    size_t extra;
    uint32_t code, min;
    if ((byte & 0xe0) == 0xc0) {
        extra = 1, code = byte & 0x1f, min = 0x80;
    } else if ((byte & 0xf0) == 0xe0) {
        extra = 2, code = byte & 0x0f, min = 0x800;
    } else if ((byte & 0xf8) == 0xf0) {
        extra = 3, code = byte & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (text.size() <= extra)
        return 0;
    for (size_t k = 1; k <= extra; ++k) {
        const auto next = static_cast<unsigned char>(text[k]);
        if ((next & 0xc0) != 0x80)
            return 0;
        code = code << 6 | (next & 0x3f);
    }
    if (code < min || code > 0x10ffff || (code & 0xfffff800) == 0xd800)
        return 0;
    return extra + 1;
}

bool IsUtf8(std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        const size_t length = Utf8Length(text.substr(i));
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// "[name]" with nothing but blanks after it. The line is walked by UTF-8
// characters, as desktop environments walk it: a stray continuation byte
// after the bracket or a blank belongs to it.
bool IsGroupLine(std::string_view line)
{
    if (line.empty() || line[0] != '[')
        return false;
    size_t at = line.find(']');
    if (at == std::string_view::npos)
        return false;
    for (;;) {
        ++at;
        while (at < line.size() && IsContinuation(line[at]))
            ++at;
        if (at == line.size())
            return true;
        if (line[at] != ' ' && line[at] != '\t')
            return false;
    }
}

bool IsGroupName(std::string_view name)
{
    if (name.empty())
        return false;
    for (char c : name)
        if (c == '[' || c == ']' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    return true;
}

// A key, with an optional locale in brackets: no '=', '[' or ']' in the name,
// no blank at its ends, and letters, digits and "-_.@" in the locale (where
// any character beyond ASCII passes as a letter if it is valid UTF-8).
bool IsKeyName(std::string_view key)
{
    size_t q = 0;
    while (q < key.size() && key[q] != '=' && key[q] != '[' && key[q] != ']')
        ++q;
    if (q == 0 || key[0] == ' ' || key[q - 1] == ' ')
        return false;
    if (q < key.size() && key[q] == '[') {
        ++q;
        while (q < key.size()) {
            const char c = key[q];
            const bool allowed = IsAsciiAlnum(c) || c == '-' || c == '_' || c == '.' || c == '@'
                || (static_cast<unsigned char>(c) >= 0x80 && Utf8Length(key.substr(q)) > 0);
            if (!allowed)
                break;
            ++q; // to the next character: stray continuation bytes belong to this one
            while (q < key.size() && IsContinuation(key[q]))
                ++q;
        }
        if (q >= key.size() || key[q] != ']')
            return false;
        ++q;
    }
    return q == key.size();
}

// Unescapes `raw`; with `pieces`, also splits it at unescaped ';'. A string
// keeps an unknown escape as it stands and ends at a backslash that ends the
// line; a list with either does not read.
std::optional<std::string> Unescape(std::string_view raw, std::vector<std::string>* pieces)
{
    if (!IsUtf8(raw))
        return std::nullopt;
    std::string out;
    out.reserve(raw.size());
    size_t pieceStart = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '\\') {
            if (++i == raw.size()) {
                if (pieces != nullptr)
                    return std::nullopt;
                break;
            }
            switch (raw[i]) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                if (pieces != nullptr && raw[i] == ';') {
                    out += ';';
                    break;
                }
                if (pieces != nullptr)
                    return std::nullopt;
                out += '\\';
                out += raw[i];
                break;
            }
        } else if (c == ';' && pieces != nullptr) {
            pieces->emplace_back(out, pieceStart);
            out += ';';
            pieceStart = out.size();
        } else {
            out += c;
        }
    }
    if (pieces != nullptr && pieceStart < out.size())
        pieces->emplace_back(out, pieceStart);
    return out;
}

// Removes the quotes and escapes of one word of a command line.
std::optional<std::string> Unquote(std::string_view word)
{
    std::string out;
    size_t i = 0;
    while (i < word.size()) {
        const char c = word[i];
        if (c == '\\') {
            // Outside quotes a backslash escapes anything; a newline goes.
            if (++i < word.size()) {
                if (word[i] != '\n')
                    out += word[i];
                ++i;
            }
        } else if (c == '\'') {
            const size_t close = word.find('\'', i + 1);
            if (close == std::string_view::npos)
                return std::nullopt;
            out.append(word.substr(i + 1, close - i - 1));
            i = close + 1;
        } else if (c == '"') {
            // Inside double quotes a backslash escapes only " \ ` $ and a newline.
            for (++i;; ++i) {
                if (i >= word.size())
                    return std::nullopt;
                if (word[i] == '"') {
                    ++i;
                    break;
                }
                if (word[i] == '\\' && i + 1 < word.size() && std::strchr("\"\\`$\n", word[i + 1]) != nullptr) {
                    out += word[++i];
                    continue;
                }
                out += word[i];
            }
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

} // namespace

std::string AsciiLower(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return lower;
}

std::optional<Group> Read(std::string_view text)
{
    if (text.find('\0') != std::string_view::npos)
        return std::nullopt;
    Group group;
    std::string_view firstGroup, currentGroup;
    bool inGroup = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string_view line;
        if (end == std::string_view::npos) {
            line = text.substr(start); // the last line keeps a carriage return
            end = text.size();
        } else {
            line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
        }
        start = end + 1;

        while (!line.empty() && IsSpace(line.front()))
            line.remove_prefix(1);
        if (line.empty() || line[0] == '#')
            continue;
        if (IsGroupLine(line)) {
            const std::string_view name = line.substr(1, line.find(']') - 1);
            if (!IsGroupName(name))
                return std::nullopt;
            if (!inGroup)
                firstGroup = name;
            currentGroup = name;
            inGroup = true;
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos || equals == 0)
            return std::nullopt; // neither a group, a key=value pair nor a comment
        if (!inGroup)
            return std::nullopt; // a key before the first group
        size_t keyEnd = equals;
        while (keyEnd > 0 && IsSpace(line[keyEnd - 1]))
            --keyEnd;
        const std::string_view key = line.substr(0, keyEnd);
        if (!IsKeyName(key))
            return std::nullopt;
        std::string_view value = line.substr(equals + 1);
        while (!value.empty() && IsSpace(value.front()))
            value.remove_prefix(1);
        if (currentGroup == firstGroup && key == "Encoding" && AsciiLower(value) != "utf-8")
            return std::nullopt;
        if (currentGroup != DesktopGroup)
            continue;
        if (key == "Type")
            group.type = value;
        else if (key == "Hidden")
            group.hidden = value;
        else if (key == "MimeType")
            group.mimeType = value;
        else if (key == "TryExec")
            group.tryExec = value;
        else if (key == "Exec")
            group.exec = value;
    }
    return group;
}

std::optional<std::string> String(std::string_view raw) { return Unescape(raw, nullptr); }

std::optional<std::vector<std::string>> StringList(std::string_view raw)
{
    std::vector<std::string> pieces;
    if (!Unescape(raw, &pieces))
        return std::nullopt;
    return pieces;
}

bool Boolean(std::string_view raw)
{
    while (!raw.empty() && IsSpace(raw.back()))
        raw.remove_suffix(1);
    return raw == "true" || raw == "1";
}

std::optional<std::vector<std::string>> SplitCommandLine(std::string_view line)
{
    // First into words, quotes and escapes kept; then each word unquoted.
    std::vector<std::string> words;
    std::optional<std::string> word;
    auto append = [&](char c) {
        if (!word)
            word.emplace();
        *word += c;
    };
    auto delimit = [&] {
        if (word)
            words.push_back(std::move(*word));
        word.reset();
    };
    char quote = '\0'; // the quote, backslash or comment sign in effect
    bool escaped = false; // after an odd number of backslashes
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote == '\\') {
            if (c != '\n') { // backslash-newline is nothing
                append('\\');
                append(c);
            }
            quote = '\0';
        } else if (quote == '#') {
            while (i < line.size() && line[i] != '\n')
                ++i;
            quote = '\0';
            if (i == line.size())
                break;
        } else if (quote != '\0') {
            if (c == quote && !(quote == '"' && escaped))
                quote = '\0';
            append(c);
        } else {
            switch (c) {
            case '\n':
                delimit();
                break;
            case ' ':
            case '\t':
                if (word && !word->empty())
                    delimit();
                break;
            case '\'':
            case '"':
                append(c);
                quote = c;
                break;
            case '\\':
                quote = c;
                break;
            case '#':
                if (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\n')
                    quote = c;
                else
                    append(c);
                break;
            default:
                append(c);
                break;
            }
        }
        escaped = i < line.size() && line[i] == '\\' ? !escaped : false;
    }
    delimit();
    if (quote != '\0' || words.empty())
        return std::nullopt;
    for (std::string& each : words) {
        auto unquoted = Unquote(each);
        if (!unquoted)
            return std::nullopt;
        each = std::move(*unquoted);
    }
    return words;
}

Application Summarize(std::string_view text)
{
    Application application;
    const auto group = Read(text);
    if (!group)
        return application;
    const auto type = group->type ? String(*group->type) : std::nullopt;
    application.visible = type == "Application" && !(group->hidden && Boolean(*group->hidden));
    if (!application.visible)
        return application;

    // Only the URL schemes are ever asked about: the other MIME types are not kept.
    constexpr std::string_view SchemeHandler = "x-scheme-handler/";
    if (const auto mimeTypes = group->mimeType ? StringList(*group->mimeType) : std::nullopt) {
        for (const std::string& each : *mimeTypes) {
            const std::string mimeType = AsciiLower(each);
            if (mimeType.starts_with(SchemeHandler))
                application.schemes.push_back(mimeType.substr(SchemeHandler.size()));
        }
    }

    const auto tryExec = group->tryExec ? String(*group->tryExec) : std::nullopt;
    if (tryExec && !tryExec->empty()) {
        application.program = *tryExec;
    } else if (const auto exec = group->exec ? String(*group->exec) : std::nullopt) {
        if (const auto words = SplitCommandLine(*exec))
            application.program = words->front();
    }
    return application;
}

} // namespace OrvexSystem::DesktopEntry
