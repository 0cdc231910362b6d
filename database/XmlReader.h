#pragma once
// The XML side of GenericReader: a list of elements (start tags, end tags
// and literals) in document order, and a cursor into it.
//
// The list is filled by the parse step, saxParse, which does nothing in this
// system: every reader has an empty list, so XML input is never taken apart
// and nothing in the server reads XML through it. With an empty list
// expectToken fails, readString fails (the value cannot be decoded),
// readInteger gives 0 and is() is false. A parse step that fills the list
// (a start tag with its attributes, character data as a literal, an end tag)
// makes the rest work unchanged.
//
// Failures are thrown as FacilityMessage<443>: a tag where a literal was
// wanted (1), a literal that is no integer (2), the wrong start tag (3), a
// missing end tag (4), a value that does not decode to one literal (6).
#include <map>
#include <string>
#include <vector>

class XmlReader {
public:
    class Element {
    public:
        // Empty text, no tag, literal and numeric.
        Element();
        // A tag is neither literal nor numeric; an end tag given without the
        // tag flag is reported ("An endTag is also a Tag") and is a tag.
        // Any other element is literal, and numeric when its whole text reads
        // as a floating-point number (leading blanks allowed).
        Element(const std::string& text, bool isTag, bool isEndTag);

        bool isTag() const { return tag || endTag; }
        bool isStartTag() const { return isTag() && !endTag; }
        bool isEndTag() const { return isTag() && endTag; }
        bool isStartTag(const char* name) const;
        bool isEndTag(const char* name) const;
        bool isLiteral() const { return literal; }
        bool isNumeric() const { return numeric; }
        void setIsTag();
        void setIsEndTag();
        void setIsNotNumeric() { numeric = false; }
        void addChar(char c) { text += c; }
        const std::string& toString() const { return text; }
        // The decimal value of the text; reported ("literalValue &&
        // numericValue") unless the element is a numeric literal.
        int toInt() const;

        std::string text;
        std::map<std::string, std::string> attributes;

    private:
        bool tag = false;
        bool endTag = false;
        bool literal = true;
        bool numeric = true;
    };

    // Reads the element at its start and the end tag when the scope ends.
    // The end never throws: a missing end tag is logged and reported.
    class Helper {
    public:
        Helper(XmlReader& reader, const char* tag);
        ~Helper();
        Helper(const Helper&) = delete;
        Helper& operator=(const Helper&) = delete;

    private:
        XmlReader& reader;
        const char* tag;
    };

    // Parses the text and sets the cursor to the first element.
    explicit XmlReader(std::string& text);

    // A copy of the element at the cursor (a default element at the end);
    // moves the cursor on when asked and not at the end.
    Element getElement(bool advance);
    // Moves the cursor back one element unless it is at the first.
    void unconsumeElement();
    bool is(const char* tag) const;
    bool isEnd(const char* tag) const;
    void skip();
    void expectToken(const char* tag);
    void expectEndToken(const char* tag);
    std::string readString();
    int readInteger();
    std::string expectString(const char* tag);
    int expectInteger(const char* tag);
    // The attributes of the element at the cursor, values decoded.
    std::map<std::string, std::string> getAttributes();

private:
    // Fills `into` from the text; does nothing in this system.
    static void saxParse(const std::string& text, std::vector<Element>& into);
    // The one literal of "<X>" + text + "</X>" parsed again.
    static std::string getStringFromSecondSaxParse(const std::string& text);

    std::vector<Element> elements;
    std::size_t cursor = 0;
};
