// Writes InkML 1.0 through libxml2's text writer, so that whatever a pen
// names itself is escaped as XML requires.
#include "OrvexInk/Ink.h"
#include "InkFormat.h"

#include <libxml/xmlwriter.h>

#include <charconv>
#include <memory>

namespace OrvexInk {
namespace {

// libxml2 takes text as unsigned bytes. The cast changes only the pointer's type, so the text must
// already be UTF-8 and end in a NUL.
const xmlChar* X(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

// A text writer into a memory buffer; every call's failure ends the writing.
class TextWriter {
public:
    TextWriter()
        : buffer_(xmlBufferCreate())
        , writer_(buffer_ != nullptr ? xmlNewTextWriterMemory(buffer_, 0) : nullptr)
    {
        if (writer_ == nullptr)
            throw std::bad_alloc();
        xmlTextWriterSetIndent(writer_, 1);
        xmlTextWriterSetIndentString(writer_, X("  "));
    }
    ~TextWriter()
    {
        // Take leaves writer_ null, so it is not freed a second time here. The writer goes before
        // the buffer because freeing it still flushes pending output into that buffer.
        if (writer_ != nullptr)
            xmlFreeTextWriter(writer_);
        xmlBufferFree(buffer_);
    }
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;

    void Check(int result)
    {
        if (result < 0)
            throw std::runtime_error("cannot write InkML");
    }
    void Start(const char* name) { Check(xmlTextWriterStartElement(writer_, X(name))); }
    void End() { Check(xmlTextWriterEndElement(writer_)); }
    void Attribute(const char* name, const std::string& value)
    {
        Check(xmlTextWriterWriteAttribute(writer_, X(name), X(value.c_str())));
    }
    // The text is handed over as a C string and would end at an embedded NUL. XmlText drops NULs,
    // so a pen's name arrives whole.
    void Text(const std::string& text) { Check(xmlTextWriterWriteString(writer_, X(text.c_str()))); }
    // Attributes have to follow Start directly, because text or a child element closes the start
    // tag. With nothing between the attributes and End, the element comes out empty.
    void Element(const char* name, std::initializer_list<std::pair<const char*, std::string>> attributes)
    {
        Start(name);
        for (const auto& [key, value] : attributes)
            Attribute(key, value);
        End();
    }
    xmlTextWriterPtr Raw() { return writer_; }

    // Ends the writing. xmlTextWriterEndDocument closes the elements that are still open, which is
    // how the ink element in WriteHeader gets its end tag. Nothing can be written afterwards.
    std::string Take()
    {
        Check(xmlTextWriterEndDocument(writer_));
        // Freeing the writer flushes what it still holds into buffer_, so this comes before the
        // buffer is read.
        xmlFreeTextWriter(writer_);
        writer_ = nullptr;
        return std::string(
            reinterpret_cast<const char*>(xmlBufferContent(buffer_)), static_cast<size_t>(xmlBufferLength(buffer_)));
    }

private:
    // Declared before writer_ because members are initialised in this order and the writer is made
    // from the buffer.
    xmlBufferPtr buffer_;
    xmlTextWriterPtr writer_;
};

// What XML 1.0 can carry of a text from a pen: characters XML forbids
// (most control characters) are dropped, bytes that are not UTF-8 become
// U+FFFD. libxml2 would write them as character references, which no XML
// parser accepts back.
std::string XmlText(std::string_view in)
{
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        const auto byte = static_cast<unsigned char>(in[i]);
        uint32_t code = 0;
        size_t length = 0;
        // The lead byte gives the sequence's length and the top bits of the code. A stray
        // continuation byte such as 0x80, or a byte from 0xF8 up, matches no case and leaves
        // length 0, which counts as invalid.
        if (byte < 0x80) {
            code = byte;
            length = 1;
        } else if ((byte & 0xE0) == 0xC0) {
            code = byte & 0x1F;
            length = 2;
        } else if ((byte & 0xF0) == 0xE0) {
            code = byte & 0x0F;
            length = 3;
        } else if ((byte & 0xF8) == 0xF0) {
            code = byte & 0x07;
            length = 4;
        }
        // Tested before the loop, so that a sequence cut off by the end of the text is not read
        // past it.
        bool valid = length != 0 && i + length <= in.size();
        for (size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(in[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        // The smallest code that needs each length, indexed by the length. The bytes C0 AF decode
        // to 0x2F, which is below 0x80, so this overlong form is refused; so are surrogates and
        // codes above 0x10FFFF.
        static constexpr uint32_t Smallest[] = { 0, 0, 0x80, 0x800, 0x10000 };
        valid = valid && code >= Smallest[length] && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
        if (!valid) {
            out += "\xEF\xBF\xBD";
            // Only one byte is passed, so reading resumes at the very next one: E2 41 42 gives
            // U+FFFD and then "AB".
            ++i;
            continue;
        }
        const bool allowed
            = code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code != 0xFFFE && code != 0xFFFF);
        if (allowed)
            out.append(in.substr(i, length));
        i += length;
    }
    return out;
}

void Append(std::string& out, int64_t value)
{
    // The longest int64_t takes 20 characters with its sign, so to_chars cannot run out of room
    // and ec needs no check.
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
}

void AppendUnsigned(std::string& out, uint64_t value)
{
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
}

} // namespace

// Builds everything before the first trace and leaves the ink element open, to be followed by
// WriteTrace's output and then Footer. The channels are declared in the order in which WriteTrace
// writes a sample's values, so the two must change together.
std::string WriteHeader(const Document& document)
{
    TextWriter w;
    w.Check(xmlTextWriterStartDocument(w.Raw(), "1.0", "UTF-8", nullptr));
    w.Start("ink");
    w.Attribute("xmlns", Format::Namespace);
    if (document.page) {
        w.Start("annotation");
        w.Attribute("type", Format::PageAnnotation);
        w.Text(std::to_string(*document.page));
        w.End();
    }
    if (!document.pen.empty()) {
        w.Start("annotation");
        w.Attribute("type", Format::PenAnnotation);
        w.Text(XmlText(document.pen));
        w.End();
    }
    w.Start("definitions");
    w.Start("context");
    w.Attribute("xml:id", Format::ContextId);
    w.Start("inkSource");
    w.Attribute("xml:id", Format::SourceId);
    w.Start("traceFormat");
    // The page is 210 x 297 mm in hundredths of a millimetre; pressure is the
    // pen's own scale; tilt in degrees; time in microseconds.
    w.Element("channel",
        { { "name", "X" }, { "type", "integer" }, { "units", "mm" }, { "min", "0" },
            { "max", std::to_string(PEN_SAMPLE_PAGE_WIDTH) } });
    w.Element("channel",
        { { "name", "Y" }, { "type", "integer" }, { "units", "mm" }, { "min", "0" },
            { "max", std::to_string(PEN_SAMPLE_PAGE_HEIGHT) } });
    w.Element("channel",
        { { "name", "F" }, { "type", "integer" }, { "units", "dev" }, { "min", "0" },
            { "max", std::to_string(PEN_SAMPLE_PRESSURE_MAX) } });
    w.Element("channel",
        { { "name", "OTx" }, { "type", "integer" }, { "units", "deg" }, { "min", std::to_string(-PEN_SAMPLE_TILT_MAX) },
            { "max", std::to_string(PEN_SAMPLE_TILT_MAX) } });
    w.Element("channel",
        { { "name", "OTy" }, { "type", "integer" }, { "units", "deg" }, { "min", std::to_string(-PEN_SAMPLE_TILT_MAX) },
            { "max", std::to_string(PEN_SAMPLE_TILT_MAX) } });
    w.Element("channel", { { "name", "T" }, { "type", "integer" }, { "units", "ms" } });
    w.Element("channel", { { "name", "B1" }, { "type", "boolean" } });
    w.Element("channel", { { "name", "B2" }, { "type", "boolean" } });
    w.End(); // traceFormat
    w.Start("channelProperties");
    // With 100 steps per mm, an X of 2540 is 25.4 mm. When it is read back, Resolve multiplies
    // 1/100 by the 100 hundredths in a millimetre and gets a scale of 1.
    w.Element(
        "channelProperty", { { "channel", "X" }, { "name", "resolution" }, { "value", "100" }, { "units", "1/mm" } });
    w.Element(
        "channelProperty", { { "channel", "Y" }, { "name", "resolution" }, { "value", "100" }, { "units", "1/mm" } });
    w.Element(
        "channelProperty", { { "channel", "T" }, { "name", "resolution" }, { "value", "1000" }, { "units", "1/ms" } });
    w.End(); // channelProperties
    w.End(); // inkSource
    w.End(); // context
    w.Start("brush");
    w.Attribute("xml:id", Format::EraserBrushId);
    w.Start("annotation");
    w.Attribute("type", Format::ToolAnnotation);
    w.Text(Format::EraserTool);
    w.End();
    w.End(); // brush
    w.End(); // definitions
    std::string text = w.Take();
    // Take closed <ink>; the traces go before that end tag.
    const std::string_view end = "</ink>\n";
    // Indenting puts the newline after the end tag. If the text ended in any other way, cutting a
    // fixed length would damage the header, so that is an error.
    if (text.size() < end.size() || text.compare(text.size() - end.size(), end.size(), end) != 0)
        throw std::runtime_error("cannot write InkML");
    text.resize(text.size() - end.size());
    return text;
}

// Built as plain text without the XML writer, since digits, signs, T and F need no escaping. Each
// value is written in full and not as a difference, for example "10500 14850 900 0 -5 2000 F F".
std::string WriteTrace(const Stroke& stroke)
{
    std::string out = "  <trace contextRef=\"#";
    out += Format::ContextId;
    out += '"';
    if (stroke.eraser) {
        out += " brushRef=\"#";
        out += Format::EraserBrushId;
        out += '"';
    }
    out += '>';
    // An estimate that spares reallocations; it is no limit, as the string still grows for longer
    // samples.
    out.reserve(out.size() + stroke.samples.size() * 40 + 16);
    bool first = true;
    for (const pen_sample_t& s : stroke.samples) {
        if (!first)
            out += ", ";
        first = false;
        Append(out, s.X);
        out += ' ';
        Append(out, s.Y);
        out += ' ';
        Append(out, s.F);
        out += ' ';
        Append(out, s.OTx);
        out += ' ';
        Append(out, s.OTy);
        out += ' ';
        AppendUnsigned(out, s.T);
        out += s.B1 ? " T" : " F";
        out += s.B2 ? " T" : " F";
    }
    out += "</trace>\n";
    return out;
}

// Has to stay the same text as the end tag that WriteHeader cuts off.
const std::string& Footer()
{
    static const std::string footer = "</ink>\n";
    return footer;
}

std::string Write(const Document& document)
{
    std::string text = WriteHeader(document);
    for (const Stroke& stroke : document.strokes)
        text += WriteTrace(stroke);
    text += Footer();
    return text;
}

} // namespace OrvexInk
