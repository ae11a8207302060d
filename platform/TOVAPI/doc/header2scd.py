#!/usr/bin/env python3
"""Writes the manual page of libOrvexTOVAPI, in scdoc, from the comments of
its header, so that the manual and the header cannot drift apart.

The header's comments follow a few rules:

- a comment that opens with "/**" and whose first line is "# TITLE" (or
  "## Title") starts a section (or a subsection) of the page; it may hold
  several headings, each followed by its text;
- any other "/**" comment documents the declaration that follows it; the
  declaration itself becomes the entry's bold first line;
- "/**<" after an enumerator documents that enumerator;
- in the text: blank lines part paragraphs; "- " starts a list item; a line
  "TERM" followed by lines that begin with ": " is a definition; lines
  indented by four spaces are shown as they are. Names the header declares,
  ORVEX_* words and page references such as stylosim(1) are set in bold.

Every declaration must carry its comment: an undocumented one is an error,
and so is a function that the header exports without a comment.

Usage: header2scd.py HEADER NAME SECTION OUTPUT   (as: ... orvex-tovapi 3 orvex-tovapi.3.scd)
"""
import re
import sys

TOKEN = re.compile(r"/\*\*<(.*?)\*/|/\*\*(?!/)(.*?)\*/|/\*.*?\*/|//[^\n]*|^[ \t]*#[^\n]*", re.S | re.M)


class HeaderError(Exception):
    pass


def comment_lines(raw):
    """The lines of a comment's text without the " * " margin."""
    lines = []
    for line in raw.split("\n"):
        stripped = line.lstrip()
        if stripped.startswith("*"):
            stripped = stripped[1:]
            if stripped.startswith(" "):
                stripped = stripped[1:]
            lines.append(stripped.rstrip())
        else:
            lines.append(line.strip() if not lines else stripped.rstrip())
    while lines and not lines[0].strip():
        lines.pop(0)
    while lines and not lines[-1].strip():
        lines.pop()
    return lines


def scan(text):
    """The header as a list of ("doc", lines), ("trailing", text) and ("code", text) items."""
    items = []
    position = 0
    for match in TOKEN.finditer(text):
        if match.start() > position:
            items.append(("code", text[position:match.start()]))
        if match.group(1) is not None:
            items.append(("trailing", " ".join(line.strip() for line in match.group(1).split("\n")).strip()))
        elif match.group(2) is not None:
            items.append(("doc", comment_lines(match.group(2))))
        position = match.end()
    items.append(("code", text[position:]))
    return items


class Declaration:
    def __init__(self, text, enumerators):
        self.text = re.sub(r"\s+", " ", text).strip()
        self.text = re.sub(r"\(\s+", "(", self.text)
        self.text = re.sub(r"\s+\)", ")", self.text)
        self.exported = "ORVEX_TOVAPI_EXPORT" in self.text
        self.synopsis = self.text.replace("ORVEX_TOVAPI_EXPORT ", "")
        self.enumerators = enumerators  # [(name, value, doc)]
        self.is_enum = re.match(r"(typedef )?enum\b", self.synopsis) is not None
        self.name = self._name()

    def _name(self):
        pointer = re.search(r"\(\s*\*\s*(\w+)\s*\)", self.synopsis)
        if self.synopsis.startswith("typedef") and pointer:
            return pointer.group(1)
        if self.synopsis.startswith("typedef") or self.is_enum:
            closing = re.search(r"}\s*(\w+)\s*;$", self.synopsis)
            if closing:
                return closing.group(1)
            if not self.is_enum:
                return re.search(r"(\w+)\s*;$", self.synopsis).group(1)
            return None
        function = re.search(r"(\w+)\s*\(", self.synopsis)
        if function:
            return function.group(1)
        return re.search(r"(\w+)\s*;$", self.synopsis).group(1)


def declarations_after(items, start):
    """Reads one declaration from items[start:]: up to its ";" outside braces,
    with the trailing docs of its enumerators. Returns (Declaration, next index)."""
    text = ""
    docs = []
    depth = 0
    index = start
    while index < len(items):
        kind, value = items[index]
        index += 1
        if kind == "trailing":
            if depth != 1:
                raise HeaderError("a /**< comment outside an enumeration: " + value)
            text += " \0%d\0 " % len(docs)
            docs.append(value)
            continue
        if kind == "doc":
            raise HeaderError("a comment stands between another comment and its declaration: "
                              + " ".join(value)[:60])
        for position, char in enumerate(value):
            text += char
            if char == "{":
                depth += 1
            elif char == "}":
                depth -= 1
            elif char == ";" and depth == 0:
                rest = value[position + 1:]
                if rest.strip():
                    items.insert(index, ("code", rest))
                enumerators = enumerator_list(text, docs)
                return Declaration(re.sub(r"\s*\0\d+\0\s*", " ", text), enumerators), index
    raise HeaderError("a comment at the end of the header documents nothing")


def enumerator_list(text, docs):
    """The (name, value, doc) of each enumerator; a /**< doc belongs to the
    enumerator before it."""
    if "{" not in text or not re.match(r"\s*(typedef\s+)?enum\b", text):
        return []
    body = text.split("{", 1)[1].rsplit("}", 1)[0]
    result = []
    for token in re.findall(r"\0(\d+)\0|([^,\0]+)", body):
        if token[0]:
            if not result:
                raise HeaderError("a /**< comment before the first enumerator")
            result[-1] = result[-1][:2] + (docs[int(token[0])],)
        elif token[1].strip():
            name, _, value = (x.strip() for x in token[1].partition("="))
            result.append((name, value, None))
    return result


def parse(text):
    """The header as a list of ("heading", level, title), ("text", lines) and ("entry", Declaration, lines)."""
    items = scan(text)
    page = []
    undocumented = []
    index = 0
    while index < len(items):
        kind, value = items[index]
        index += 1
        if kind == "doc":
            if value and re.match(r"#{1,2} ", value[0]):
                page.extend(sections(value))
                continue
            decl, index = declarations_after(items, index)
            page.append(("entry", decl, value))
        elif kind == "code":
            for statement in re.findall(r"[^;{}]*\bORVEX_TOVAPI_EXPORT\b[^;]*;", value):
                name = re.search(r"(\w+)\s*(\(|;)", statement)
                undocumented.append(name.group(1) if name else statement.strip())
            for statement in re.findall(r"\btypedef\b[^;]*;", value):
                undocumented.append(statement.strip())
        elif kind == "trailing":
            raise HeaderError("a /**< comment outside an enumeration: " + value)
    if undocumented:
        raise HeaderError("declared without a /** comment: " + ", ".join(undocumented))
    return page


def sections(lines):
    out = []
    body = []
    for line in lines + ["# "]:
        heading = re.match(r"(#{1,2}) (.*)$", line)
        if heading:
            if out:
                out.append(("text", body))
            elif body:
                raise HeaderError("text before the first heading: " + body[0])
            if heading.group(2):
                out.append(("heading", len(heading.group(1)), heading.group(2)))
            body = []
        else:
            body.append(line)
    return out


class Formatter:
    def __init__(self, names):
        alternatives = sorted(names, key=len, reverse=True)
        self.inline = re.compile(
            r"(?P<ref>\b[a-z][\w.-]*\([1-8]\))|(?P<name>\b(?:" + "|".join(map(re.escape, alternatives))
            + r"|ORVEX_[A-Z_]+)\b)")

    @staticmethod
    def escape(text):
        return text.replace("\\", "\\\\").replace("*", "\\*").replace("_", "\\_")

    def bold(self, text):
        return "*" + self.escape(text) + "*"

    def prose(self, text):
        out = []
        position = 0
        for match in self.inline.finditer(text):
            out.append(self.escape(text[position:match.start()]))
            if match.group("ref"):
                name, number = re.match(r"(.*)\((\d)\)$", match.group("ref")).groups()
                out.append(self.bold(name) + "(" + number + ")")
            else:
                out.append(self.bold(match.group("name")))
            position = match.end()
        out.append(self.escape(text[position:]))
        return "".join(out)

    def blocks(self, lines):
        """Paragraphs, list items, definitions and literal blocks of a text."""
        blocks = []
        i = 0
        while i < len(lines):
            line = lines[i]
            if not line.strip():
                i += 1
                continue
            if line.startswith("    "):
                literal = []
                while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                    literal.append(lines[i][4:])
                    i += 1
                while literal and not literal[-1].strip():
                    literal.pop()
                blocks.append(("literal", literal))
                continue
            if line.startswith("- "):
                items = []
                while i < len(lines) and lines[i].startswith("- "):
                    item = [lines[i][2:]]
                    i += 1
                    while i < len(lines) and lines[i].startswith("  ") and lines[i].strip():
                        item.append(lines[i].strip())
                        i += 1
                    items.append(" ".join(item))
                blocks.append(("list", items))
                continue
            if i + 1 < len(lines) and lines[i + 1].startswith(": "):
                term = line.strip()
                definition = [lines[i + 1][2:]]
                i += 2
                while i < len(lines) and lines[i].startswith("  ") and lines[i].strip():
                    definition.append(lines[i].strip())
                    i += 1
                blocks.append(("definition", (term, " ".join(definition))))
                continue
            paragraph = []
            while i < len(lines) and lines[i].strip() and not lines[i].startswith("- ") \
                    and not lines[i].startswith("    ") \
                    and not (i + 1 < len(lines) and lines[i + 1].startswith(": ")):
                paragraph.append(lines[i].strip())
                i += 1
            blocks.append(("paragraph", " ".join(paragraph)))
        return blocks

    def text(self, lines, indent=""):
        out = []
        for kind, value in self.blocks(lines):
            if kind == "literal":
                if indent:
                    raise HeaderError("a literal block inside an entry: " + value[0])
                out += ["```"] + value + ["```", ""]
            elif kind == "list":
                out += [indent + "- " + self.prose(item) for item in value] + [""]
            elif kind == "definition":
                term, definition = value
                out += [indent + self.bold(term), indent + "\t" + self.prose(definition), ""]
            else:
                out += [indent + self.prose(value), ""]
        return out

    def entry(self, decl, lines):
        out = []
        if decl.is_enum:
            title = decl.synopsis.split("{", 1)[0].strip()
            if decl.name:
                title += " " + decl.name if not title.endswith(decl.name) else ""
            else:
                first, last = decl.enumerators[0][0], decl.enumerators[-1][0]
                title += " { " + first + ", ..., " + last + " }"
            out.append(self.bold(title))
        else:
            out.append(self.bold(decl.synopsis))
        out += self.text(lines, "\t")
        if decl.enumerators:
            for name, value, doc in decl.enumerators:
                item = self.bold(name) + (" = " + self.escape(value) if value else "")
                out.append("\t- " + item + (": " + self.prose(doc) if doc else ""))
            out.append("")
        return out


def render(page, title):
    names = set()
    for item in page:
        if item[0] == "entry":
            decl = item[1]
            if decl.name:
                names.add(decl.name)
            names.update(name for name, _, _ in decl.enumerators)
    formatter = Formatter(names)
    out = [title, ""]
    for item in page:
        if item[0] == "heading":
            out += ["#" * item[1] + " " + item[2], ""]
        elif item[0] == "text":
            out += formatter.text(item[1])
        else:
            out += formatter.entry(item[1], item[2])
    while out and not out[-1]:
        out.pop()
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) != 5:
        sys.stderr.write("usage: header2scd.py HEADER NAME SECTION OUTPUT\n")
        return 2
    header, name, section, output = argv[1:]
    title = "%s(%s)" % (name, section)
    try:
        with open(header, encoding="utf-8") as stream:
            page = parse(stream.read())
    except HeaderError as error:
        sys.stderr.write("%s: %s\n" % (header, error))
        return 1
    with open(output, "w", encoding="utf-8") as stream:
        stream.write(render(page, title))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
