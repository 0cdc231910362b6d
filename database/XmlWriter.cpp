// XmlWriter: tag pairs around escaped text.
#include "database/XmlWriter.h"

#include "general/XmlEscape.h"

// Opens the element during construction, so nested Helpers close in reverse order as their scopes
// end.
XmlWriter::Helper::Helper(XmlWriter& w, const char* t) : writer(w), tag(t) { writer.write(tag); }

XmlWriter::Helper::~Helper() { writer.writeEndToken(tag); }

XmlWriter::XmlWriter(std::ostream& stream) : out(stream) {}

// Binds out to the internal stream, so the write methods work alike for both constructors.
XmlWriter::XmlWriter(std::string& text) : out(own), target(&text) {}

XmlWriter::~XmlWriter() {
    // Only here does the target change, so a Helper must end before its writer or its end tag is
    // lost.
    if (target != nullptr) *target = own.str();
}

void XmlWriter::name(const char* text) {
    if (text == nullptr) {
        // The bad state stays set, so later insertions write nothing: a null tag leaves just "<"
        // and the closing ">" is dropped too.
        out.setstate(std::ios::badbit);
        return;
    }
    out << text;
}

void XmlWriter::write(const char* tag) { write(tag, Attributes()); }

void XmlWriter::write(const char* tag, const Attributes& attributes) {
    out << "<";
    name(tag);
    for (const auto& [attribute, value] : attributes) {
        out << " ";
        name(attribute);
        out << "=\"" << xmlEscape(value) << "\"";
    }
    out << ">";
}

void XmlWriter::writeEndToken(const char* tag) {
    out << "</";
    name(tag);
    out << ">";
}

void XmlWriter::writeStringLn(const char* tag, const std::string& value) {
    writeStringLn(tag, value, Attributes());
}

void XmlWriter::writeStringLn(const char* tag, const std::string& value, const Attributes& attributes) {
    write(tag, attributes);
    out << xmlEscape(value);
    writeEndToken(tag);
}

void XmlWriter::writeIntegerLn(const char* tag, int value) {
    write(tag);
    out << value;
    writeEndToken(tag);
}
