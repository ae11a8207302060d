// Reads InkML through libxml2's streaming reader: no network, no external
// entities, no document type at all, the input's size and depth bounded, and
// each trace's text parsed here into pen samples.
#include "OrvexInk/Ink.h"
#include "InkFormat.h"
#include "TraceText.h"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace OrvexInk {
namespace {

const char* C(const xmlChar* text) { return reinterpret_cast<const char*>(text); }

// Gives the same empty string for a missing attribute and for one written empty, so callers test
// only for emptiness. xmlGetProp hands over a copy that must go back through xmlFree, which is why
// the value is copied into a std::string first.
std::string Attribute(xmlNodePtr node, const char* name)
{
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (value == nullptr)
        return {};
    std::string out = C(value);
    xmlFree(value);
    return out;
}

// xml:id lives in the XML namespace.
std::string Id(xmlNodePtr node)
{
    xmlChar* value = xmlGetNsProp(node, reinterpret_cast<const xmlChar*>("id"), XML_XML_NAMESPACE);
    if (value == nullptr)
        return Attribute(node, "id");
    std::string out = C(value);
    xmlFree(value);
    return out;
}

// The type test keeps out the text and comment nodes that sit among an element's children. An
// element with no namespace counts as InkML too, the same rule OnElement applies to the elements
// it streams.
bool InInk(xmlNodePtr node)
{
    return node->type == XML_ELEMENT_NODE
        && (node->ns == nullptr || std::strcmp(C(node->ns->href), Format::Namespace) == 0);
}

bool Is(xmlNodePtr node, const char* name) { return InInk(node) && std::strcmp(C(node->name), name) == 0; }

// Joins the direct text and CDATA children only: text inside child elements is left out, and
// pieces parted by a comment or an element are joined with nothing between them.
std::string TextOf(xmlNodePtr node)
{
    std::string text;
    for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
        if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE)
            text += C(child->content);
    }
    return text;
}

// A trace's text, read where it lies when it is one node (as it nearly
// always is: a trace may be tens of megabytes).
template <typename Use> void WithTextOf(xmlNodePtr node, Use&& use)
{
    xmlNodePtr only = node->children;
    if (only == nullptr) {
        use(std::string_view());
    } else if (only->next == nullptr && (only->type == XML_TEXT_NODE || only->type == XML_CDATA_SECTION_NODE)) {
        // The view points into libxml2's node, and in the branch below into a local string, so
        // `use` must not keep it after it returns.
        use(std::string_view(C(only->content)));
    } else {
        const std::string text = TextOf(node);
        use(std::string_view(text));
    }
}

// "#ctx" and "ctx" both name the element with xml:id "ctx".
std::string Reference(const std::string& value) { return !value.empty() && value[0] == '#' ? value.substr(1) : value; }

// What a document that declares nothing gets: X then Y, both decimal, without units or bounds.
// ReadInkSource and ReadContext also start from it and replace what the document does declare.
DeclaredFormat DefaultFormat()
{
    DeclaredFormat f;
    f.channels.push_back({ "X", "decimal", "", "", "", "", "", false });
    f.channels.push_back({ "Y", "decimal", "", "", "", "", "", false });
    return f;
}

class Reader {
public:
    Reader(const Limits& limits)
        : limits_(limits)
    {
    }

    // Pulls nodes one at a time and keeps only what the handlers copy out of them, so the whole
    // tree is never needed at once. It moves the finished document out at the end, so a Reader
    // serves for one run.
    Document Run(xmlTextReaderPtr reader)
    {
        reader_ = reader;
        xmlTextReaderSetStructuredErrorHandler(reader, &Reader::OnError, this);
        bool sawRoot = false;
        int result = xmlTextReaderRead(reader);
        while (result == 1) {
            bool skip = false;
            const int type = xmlTextReaderNodeType(reader);
            const int depth = xmlTextReaderDepth(reader);
            // The root is at depth 0, so with a maxDepth of 3 an element three levels below the
            // root still passes and one a level deeper is refused.
            if (depth > limits_.maxDepth)
                throw ReadError("elements nested deeper than " + std::to_string(limits_.maxDepth));
            if (type == XML_READER_TYPE_DOCUMENT_TYPE)
                throw ReadError("a document type declaration is not accepted in InkML");
            if (type == XML_READER_TYPE_END_ELEMENT) {
                // A group ends with the end tag at its own depth. With groups open at depths 1 and
                // 2, an end tag at depth 2 pops the inner one and leaves the outer; an end tag at
                // depth 3 pops neither.
                while (!groups_.empty() && groups_.back().depth >= depth)
                    groups_.pop_back();
            } else if (type == XML_READER_TYPE_ELEMENT) {
                skip = OnElement(depth, sawRoot);
                sawRoot = true;
            }
            // xmlTextReaderNext steps over the whole subtree, so content a handler has already
            // read from the expanded node is not visited a second time.
            result = skip ? xmlTextReaderNext(reader) : xmlTextReaderRead(reader);
        }
        // The loop also stops on a parse error, with whatever strokes were read until then.
        // Throwing here means that a document broken near its end yields an error and not a
        // partial picture of itself.
        if (result < 0 || !error_.empty())
            throw ReadError(
                error_.empty() ? "not a well-formed XML document" : "not a well-formed XML document: " + error_);
        if (!sawRoot)
            throw ReadError("not an InkML document: it is empty");
        return std::move(document_);
    }

private:
    // Handles an element; true when its content has been dealt with and the
    // reader should move past it.
    bool OnElement(int depth, bool sawRoot)
    {
        const char* name = C(xmlTextReaderConstLocalName(reader_));
        const xmlChar* ns = xmlTextReaderConstNamespaceUri(reader_);
        const bool ink = ns == nullptr || std::strcmp(C(ns), Format::Namespace) == 0;
        if (!sawRoot) {
            if (!ink || std::strcmp(name, "ink") != 0)
                throw ReadError(std::string("not an InkML document: the root element is <") + name + ">");
            // False makes the loop descend into the root. Without that, xmlTextReaderNext would
            // jump over the entire document.
            return false;
        }
        // An element of another namespace is skipped with everything below it, so InkML elements
        // wrapped inside one are not read either.
        if (!ink)
            return true;
        if (std::strcmp(name, "traceGroup") == 0) {
            // The new group starts with the references of the group around it, and its own
            // attributes then override them one by one. A group that sets only brushRef thus keeps
            // the outer contextRef.
            Group group { depth, Current().contextRef, Current().brushRef };
            xmlNodePtr node = xmlTextReaderCurrentNode(reader_);
            if (std::string ref = Reference(Attribute(node, "contextRef")); !ref.empty())
                group.contextRef = ref;
            if (std::string ref = Reference(Attribute(node, "brushRef")); !ref.empty())
                group.brushRef = ref;
            // For <traceGroup/> the reader reports no end element, so a pushed group would have
            // nothing to pop it in time and would lend its references to the traces that follow.
            if (!xmlTextReaderIsEmptyElement(reader_))
                groups_.push_back(group);
            return false;
        }
        // Depth 1 means a direct child of the root. An annotation deeper down, such as one in a
        // traceGroup, describes something smaller than the document, matches no branch here and is
        // skipped.
        if (std::strcmp(name, "annotation") == 0 && depth == 1)
            OnAnnotation(Expand());
        else if (std::strcmp(name, "definitions") == 0)
            OnDefinitions(Expand());
        else if (std::strcmp(name, "context") == 0)
            current_ = Context { ReadContext(Expand()), {} };
        else if (std::strcmp(name, "traceFormat") == 0)
            current_ = Context { ReadTraceFormat(Expand()), {} };
        else if (std::strcmp(name, "brush") == 0)
            OnBrush(Expand());
        else if (std::strcmp(name, "trace") == 0)
            OnTrace(Expand());
        return true;
    }

    // A context as declared, with the format worked out from it once a trace needs it. OnTrace
    // fills `resolved` on first use and later traces share it; a context that no trace uses is not
    // resolved at all.
    struct Context {
        DeclaredFormat declared;
        std::optional<TraceFormat> resolved;
    };
    struct Group {
        int depth;
        std::string contextRef, brushRef;
    };

    // Called by libxml2 with the Reader as `self`. It records the error and does not throw, since
    // an exception must not pass through the C library; Run and Fail turn it into a ReadError
    // later. Only the first fatal error is kept, as those after it are often just its
    // consequences.
    static void OnError(void* self, xmlErrorPtr error)
    {
        auto* reader = static_cast<Reader*>(self);
        // Only a fatal error breaks XML's well-formedness. Others (validity,
        // an xml:id that is not a name, a namespace prefix never declared)
        // say nothing about whether the ink can be read: InkML's own rules
        // decide that.
        if (error != nullptr && error->level == XML_ERR_FATAL && reader->error_.empty()) {
            std::string message = error->message != nullptr ? error->message : "error";
            while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
                message.pop_back();
            reader->error_ = "line " + std::to_string(error->line) + ": " + message;
        }
    }

    // The innermost open group, or one with empty references when none is open, so that callers
    // need no separate case for traces outside groups.
    Group Current() const { return groups_.empty() ? Group { 0, {}, {} } : groups_.back(); }

    // Builds the current element's whole subtree in memory. The nodes belong to the reader and
    // last only until it moves on, so handlers must copy what they keep. A null result means the
    // input broke off or was malformed inside the element.
    xmlNodePtr Expand()
    {
        xmlNodePtr node = xmlTextReaderExpand(reader_);
        if (node == nullptr)
            Fail();
        return node;
    }

    [[noreturn]] void Fail()
    {
        throw ReadError(
            error_.empty() ? "not a well-formed XML document" : "not a well-formed XML document: " + error_);
    }

    void OnAnnotation(xmlNodePtr node)
    {
        const std::string type = Attribute(node, "type");
        std::string text = TextOf(node);
        if (type == Format::PageAnnotation) {
            uint64_t page = 0;
            const char* begin = text.data();
            // std::from_chars does not skip leading white space itself. Text after the digits is
            // ignored, so " 12 of 30" gives 12, while a sign, no digits or a number beyond 64 bits
            // leaves the page as it was.
            while (begin < text.data() + text.size() && std::isspace(static_cast<unsigned char>(*begin)))
                ++begin;
            auto [end, ec] = std::from_chars(begin, text.data() + text.size(), page);
            if (ec == std::errc() && end != begin)
                document_.page = page;
        } else if (type == Format::PenAnnotation) {
            if (text.size() > 256) {
                size_t cut = 256; // not inside a UTF-8 sequence
                // Looks at the first byte to be dropped and steps back while it is a continuation
                // byte. With a two-byte character at 255 and 256, byte 256 is a continuation, so
                // the cut moves to 255 and the character goes as a whole.
                while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
                    --cut;
                text.resize(cut);
            }
            document_.pen = text;
        }
    }

    void OnDefinitions(xmlNodePtr definitions)
    {
        // Definitions are taken in document order and references are looked up at once, so a
        // context can name only contexts, sources and formats that stand before it. One without an
        // id is dropped, as nothing could refer to it; a repeated id replaces the earlier entry.
        for (xmlNodePtr child = definitions->children; child != nullptr; child = child->next) {
            if (Is(child, "context")) {
                const std::string id = Id(child);
                if (!id.empty())
                    contexts_[id] = Context { ReadContext(child), {} };
            } else if (Is(child, "traceFormat")) {
                const std::string id = Id(child);
                if (!id.empty())
                    formats_[id] = ReadTraceFormat(child);
            } else if (Is(child, "inkSource")) {
                const std::string id = Id(child);
                if (!id.empty())
                    sources_[id] = ReadInkSource(child);
            } else if (Is(child, "brush")) {
                OnBrush(child);
            }
        }
    }

    void OnBrush(xmlNodePtr brush)
    {
        const std::string id = Id(brush);
        if (id.empty())
            return;
        bool eraser = false;
        for (xmlNodePtr child = brush->children; child != nullptr; child = child->next) {
            // The text must be exactly the tool's name, with no white space around it, and when a
            // brush has several tool annotations the last one decides.
            if (Is(child, "annotation") && Attribute(child, "type") == Format::ToolAnnotation)
                eraser = TextOf(child) == Format::EraserTool;
        }
        brushes_[id] = eraser;
    }

    // The channels of a <traceFormat>; its resolutions come from elsewhere.
    DeclaredFormat ReadTraceFormat(xmlNodePtr node)
    {
        DeclaredFormat f;
        // Attributes are kept as the strings they were written as; numbers and units are
        // interpreted later, when OnTrace resolves the context.
        auto add = [&f](xmlNodePtr channel, bool intermittent) {
            DeclaredFormat::Channel c;
            c.name = Attribute(channel, "name");
            c.type = Attribute(channel, "type");
            c.units = Attribute(channel, "units");
            c.min = Attribute(channel, "min");
            c.max = Attribute(channel, "max");
            c.defaultValue = Attribute(channel, "default");
            c.orientation = Attribute(channel, "orientation");
            c.intermittent = intermittent;
            f.channels.push_back(std::move(c));
        };
        for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
            if (Is(child, "channel")) {
                add(child, false);
            } else if (Is(child, "intermittentChannels")) {
                for (xmlNodePtr c = child->children; c != nullptr; c = c->next) {
                    if (Is(c, "channel"))
                        add(c, true);
                }
            }
        }
        // Regular and intermittent channels count together, so 60 of one and 5 of the other are
        // refused.
        if (f.channels.size() > 64)
            throw ReadError("a trace format with more than 64 channels");
        return f;
    }

    void ReadChannelProperties(xmlNodePtr node, DeclaredFormat& f)
    {
        for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
            if (!Is(child, "channelProperty") || Attribute(child, "name") != "resolution")
                continue;
            const std::string value = Attribute(child, "value");
            double resolution = 0;
            // The whole value must be a number: "100" is taken, "100 dpi" is passed over, since
            // units have an attribute of their own. The isfinite test is needed because from_chars
            // also accepts "inf" and "nan".
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), resolution);
            if (ec != std::errc() || end != value.data() + value.size() || !std::isfinite(resolution)
                || resolution <= 0)
                continue; // a resolution of 0 means "not known"
            f.resolutions[Attribute(child, "channel")] = { resolution, Attribute(child, "units") };
        }
    }

    DeclaredFormat ReadInkSource(xmlNodePtr source)
    {
        DeclaredFormat f = DefaultFormat();
        for (xmlNodePtr child = source->children; child != nullptr; child = child->next) {
            if (Is(child, "traceFormat")) {
                // An href to a format already defined wins over channels written inside the
                // element; if it names no known format, the element's own channels are read and no
                // error is raised.
                if (std::string ref = Reference(Attribute(child, "href")); !ref.empty() && formats_.count(ref) != 0)
                    f.channels = formats_[ref].channels;
                else
                    f.channels = ReadTraceFormat(child).channels;
            }
        }
        for (xmlNodePtr child = source->children; child != nullptr; child = child->next) {
            if (Is(child, "channelProperties"))
                ReadChannelProperties(child, f);
            else if (Is(child, "activeArea"))
                f.activeArea = DeclaredFormat::ActiveArea { Attribute(child, "width"), Attribute(child, "height"),
                    Attribute(child, "units") };
        }
        return f;
    }

    // Builds a context in layers, each overriding the last: the defaults, the context referred to,
    // the ink source, the trace format, then the children in order. An ink source replaces
    // everything, a trace format only the channels. A context with both references therefore has
    // the source's resolutions and active area but the format's channels. A reference to something
    // unknown throws.
    DeclaredFormat ReadContext(xmlNodePtr node)
    {
        DeclaredFormat f = DefaultFormat();
        if (std::string ref = Reference(Attribute(node, "contextRef")); !ref.empty()) {
            auto it = contexts_.find(ref);
            if (it == contexts_.end())
                throw ReadError("a context refers to the unknown context '" + ref + "'");
            f = it->second.declared;
        }
        if (std::string ref = Reference(Attribute(node, "inkSourceRef")); !ref.empty()) {
            auto it = sources_.find(ref);
            if (it == sources_.end())
                throw ReadError("a context refers to the unknown ink source '" + ref + "'");
            f = it->second;
        }
        if (std::string ref = Reference(Attribute(node, "traceFormatRef")); !ref.empty()) {
            auto it = formats_.find(ref);
            if (it == formats_.end())
                throw ReadError("a context refers to the unknown trace format '" + ref + "'");
            f.channels = it->second.channels;
        }
        for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
            if (Is(child, "inkSource")) {
                f = ReadInkSource(child);
                // An ink source written inside a context is registered too, so that later contexts
                // can name it in inkSourceRef.
                if (std::string id = Id(child); !id.empty())
                    sources_[id] = f;
            } else if (Is(child, "traceFormat")) {
                f.channels = ReadTraceFormat(child).channels;
            }
        }
        return f;
    }

    // Turns one trace into a stroke. The context comes from the trace's own contextRef, else the
    // innermost group's, else the last context or trace format met outside the definitions; the
    // brush follows the first two steps of the same order.
    void OnTrace(xmlNodePtr node)
    {
        if (document_.strokes.size() >= limits_.maxTraces)
            throw ReadError("more than " + std::to_string(limits_.maxTraces) + " traces");
        std::string contextRef = Reference(Attribute(node, "contextRef"));
        if (contextRef.empty())
            contextRef = Current().contextRef;
        std::string brushRef = Reference(Attribute(node, "brushRef"));
        if (brushRef.empty())
            brushRef = Current().brushRef;

        Context* context = &current_;
        if (!contextRef.empty()) {
            auto it = contexts_.find(contextRef);
            if (it == contexts_.end())
                throw ReadError("a trace refers to the unknown context '" + contextRef + "'");
            context = &it->second;
        }
        if (!context->resolved)
            context->resolved = Resolve(context->declared, limits_);
        const TraceFormat& format = *context->resolved;

        Stroke stroke;
        // Unlike an unknown context, an unknown or missing brush is no error: without a context
        // the numbers cannot be read, but without a brush the stroke is simply drawn as ink.
        auto brush = brushes_.find(brushRef);
        stroke.eraser = brush != brushes_.end() && brush->second;
        // The samples left for the whole document, not for one trace. With a maximum of 1000 and
        // 900 already read, this trace may add 100. ParseTraceText has to keep within the budget,
        // or the subtraction for the next trace would wrap round.
        const size_t budget = limits_.maxSamples - samples_;
        WithTextOf(node, [&](std::string_view text) { ParseTraceText(text, format, stroke, budget); });
        samples_ += stroke.points.size();
        // A trace without points leaves no stroke, and by returning here it also has no say in the
        // document's page and timing flags.
        if (stroke.points.empty())
            return;
        // The first stroke sets each flag and every later one can only clear it, so both end up
        // true only if they hold for all strokes. This must run before the push_back below, as an
        // empty stroke list is what marks the first.
        document_.onPage = (document_.strokes.empty() || document_.onPage) && format.onPage;
        document_.timed = (document_.strokes.empty() || document_.timed) && format.timed;
        if (format.page) {
            if (!document_.pageArea) {
                document_.pageArea = format.page;
            } else { // contexts with pages of their own: all of them
                Area& a = *document_.pageArea;
                const Area& b = *format.page;
                // The far edges are worked out before left and top move, since they depend on the
                // old values. Joining left 0, width 100 with left 50, width 100 gives right 150,
                // then left 0 and width 150.
                const double right = std::max(a.left + a.width, b.left + b.width);
                const double bottom = std::max(a.top + a.height, b.top + b.height);
                a.left = std::min(a.left, b.left);
                a.top = std::min(a.top, b.top);
                a.width = right - a.left;
                a.height = bottom - a.top;
            }
        }
        document_.strokes.push_back(std::move(stroke));
    }

private:
    // Held by reference, so the caller's Limits must outlive the Reader.
    const Limits& limits_;
    xmlTextReaderPtr reader_ = nullptr;
    std::string error_;
    Document document_;
    // The context for traces that name none, directly or through a group. It is replaced by each
    // context or traceFormat element met while streaming, and the end of a group does not bring
    // the former one back.
    Context current_ { DefaultFormat(), {} };
    std::map<std::string, Context> contexts_;
    std::map<std::string, DeclaredFormat> formats_;
    std::map<std::string, DeclaredFormat> sources_;
    std::map<std::string, bool> brushes_;
    std::vector<Group> groups_;
    size_t samples_ = 0;
};

// The parser's state lives in thread-local globals; initialise them once.
struct LibraryInit {
    LibraryInit() { xmlInitParser(); }
};

// No network, no external entities or document types loaded, entities not
// substituted. libxml2's own bound on a text (10 MB) would refuse a long
// trace that the document's bounds allow (a trace may hold all of its
// points), so it is lifted: the size, trace, point and depth bounds here
// hold instead, and a document type, where entities would come from, is
// refused as soon as it is seen.
constexpr int ParseOptions = XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_COMPACT | XML_PARSE_HUGE;

// Takes ownership of `reader` and frees it on return and on a throw alike. Null is what libxml2
// returns when it could not create one.
Document Parse(xmlTextReaderPtr reader, const Limits& limits)
{
    if (reader == nullptr)
        throw ReadError("cannot start the XML reader");
    std::unique_ptr<xmlTextReader, decltype(&xmlFreeTextReader)> owner(reader, &xmlFreeTextReader);
    return Reader(limits).Run(reader);
}

// Watches the bytes before the root element for a document type
// declaration, and stops the document there, before libxml2 reads it: a
// declaration is where entities come from, and with XML_PARSE_HUGE libxml2
// no longer bounds what their references expand to (an attribute's entity
// references are expanded whatever the options say). NUL bytes are passed
// over, so that UTF-16 and UTF-32 are watched as well; a document that does
// not begin with "<" (after a byte order mark and spaces) is no XML this
// reader takes.
class PrologWatch {
public:
    // False when the bytes so far hold a declaration, or cannot begin XML.
    bool Feed(const char* bytes, size_t size)
    {
        // The state carries over between calls, so a declaration split across two reads is still
        // recognised. Once the root element is reached the rest goes unexamined, as a document
        // type can stand only before it.
        for (size_t i = 0; i < size && state_ != State::Root && state_ != State::Refused; ++i)
            Step(static_cast<unsigned char>(bytes[i]));
        return state_ != State::Refused;
    }
    const char* Why() const { return why_; }

private:
    enum class State { Start, Between, Markup, Instruction, Comment, Root, Refused };

    void Refuse(const char* why)
    {
        state_ = State::Refused;
        why_ = why;
    }

    void Step(unsigned char c)
    {
        if (c == 0)
            return;
        const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n';
        switch (state_) {
        case State::Start:
            if (c == 0xEF || c == 0xBB || c == 0xBF || c == 0xFE || c == 0xFF)
                return; // a byte order mark
            // The first byte that is no byte order mark is judged at once by the next case, so a
            // leading '<' is not lost.
            state_ = State::Between;
            [[fallthrough]];
        case State::Between:
            if (space)
                return;
            if (c != '<')
                return Refuse("not a well-formed XML document: it does not begin with '<'");
            state_ = State::Markup;
            markup_.clear();
            return;
        case State::Markup:
            // Collects the characters after '<' until they settle what follows. "!D" could still
            // become "!DOCTYPE", so it waits; "!X" or the "i" of "<ink" can become neither
            // opening, so the watch ends.
            markup_ += static_cast<char>(c);
            if (markup_ == "?") {
                state_ = State::Instruction;
                tail_.clear();
            } else if (markup_ == "!--") {
                state_ = State::Comment;
                tail_.clear();
            } else if (markup_ == "!DOCTYPE") {
                Refuse("a document type declaration is not accepted in InkML");
            } else if (markup_[0] != '!'
                || (std::string_view("!--").substr(0, markup_.size()) != markup_
                    && std::string_view("!DOCTYPE").substr(0, markup_.size()) != markup_)) {
                state_ = State::Root; // the root element, or what libxml2 will refuse
            }
            return;
        case State::Instruction:
        case State::Comment:
            // Only the last three bytes are needed to spot "?>" or "-->". The tail was emptied on
            // entry, so the dashes that open a comment do not help to close it: "<!-->" leaves the
            // comment open.
            tail_ += static_cast<char>(c);
            if (tail_.size() > 3)
                tail_.erase(0, tail_.size() - 3);
            if ((state_ == State::Instruction && tail_.size() >= 2 && tail_.compare(tail_.size() - 2, 2, "?>") == 0)
                || (state_ == State::Comment && tail_ == "-->"))
                state_ = State::Between;
            return;
        case State::Root:
        case State::Refused:
            return;
        }
    }

    State state_ = State::Start;
    std::string markup_, tail_;
    const char* why_ = "";
};

// The state behind libxml2's read callback. The two flags tell ReadFile why a read was stopped,
// because the callback itself can only answer -1.
struct FileInput {
    int fd;
    size_t read = 0;
    size_t max;
    bool tooLarge = false;
    PrologWatch prolog;
    bool refused = false;

    static int Read(void* context, char* buffer, int length)
    {
        auto* in = static_cast<FileInput*>(context);
        for (;;) {
            ssize_t n = ::read(in->fd, buffer, static_cast<size_t>(length));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return -1;
            // Counting the bytes as they arrive bounds inputs whose size is not known beforehand,
            // such as a FIFO, and a file that grows while it is read. Exactly `max` bytes are
            // still accepted.
            in->read += static_cast<size_t>(n);
            if (in->read > in->max) {
                in->tooLarge = true;
                return -1;
            }
            // Checked before the buffer is handed over, so libxml2 does not get to parse the block
            // in which the declaration was completed.
            if (!in->prolog.Feed(buffer, static_cast<size_t>(n))) {
                in->refused = true;
                return -1;
            }
            return static_cast<int>(n);
        }
    }
    // Does nothing because ReadFile's Closer owns the descriptor; closing it here as well would
    // close it twice.
    static int Close(void*) { return 0; }
};

// Rounds down to whole mebibytes: 67108864 bytes give "64 MiB", and a limit below 1048576 gives "0
// MiB".
std::string Megabytes(size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

} // namespace

Document ReadMemory(std::string_view text, const Limits& limits)
{
    static LibraryInit init;
    if (text.size() > limits.maxBytes)
        throw ReadError("larger than " + Megabytes(limits.maxBytes));
    if (PrologWatch prolog; !prolog.Feed(text.data(), text.size()))
        throw ReadError(prolog.Why());
    return Parse(
        xmlReaderForMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, ParseOptions), limits);
}

Document ReadFile(const std::string& path, const Limits& limits)
{
    static LibraryInit init;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        throw ReadError("cannot open " + path + ": " + std::strerror(errno));
    // Closes the descriptor on every way out, the throws below included. It is declared before
    // `input`, and Parse has freed the XML reader by the time it runs.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer { fd };
    struct stat st { };
    if (::fstat(fd, &st) != 0)
        throw ReadError("cannot read " + path + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode))
        throw ReadError(path + " is a directory");
    // Only a regular file's st_size tells how much there is to read. Other inputs pass here and
    // are bounded by the count in FileInput::Read.
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limits.maxBytes)
        throw ReadError(path + " is larger than " + Megabytes(limits.maxBytes));
    // Opened without blocking so that a FIFO without a writer cannot hang
    // the open; reading blocks as usual.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FileInput input { fd, 0, limits.maxBytes, false, PrologWatch(), false };
    try {
        return Parse(
            xmlReaderForIO(&FileInput::Read, &FileInput::Close, &input, nullptr, nullptr, ParseOptions), limits);
    } catch (const ReadError& e) {
        // The flags come first because libxml2 sees both cases merely as a failed read, and its
        // own message would hide the real reason.
        if (input.tooLarge)
            throw ReadError(path + " is larger than " + Megabytes(limits.maxBytes));
        if (input.refused)
            throw ReadError(path + ": " + input.prolog.Why());
        throw ReadError(path + ": " + e.what());
    }
}

} // namespace OrvexInk
