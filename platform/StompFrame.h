#pragma once
// STOMP 1.2 frames as the broker client writes and reads them.
//
// A frame is a command line, header lines "name:value", an empty line, a
// body and a zero byte. Lines end in a line feed, optionally after a carriage
// return. Header names and values are escaped (backslash, carriage return,
// line feed and ":" become "\\", "\r", "\n" and "\c"), except in CONNECT and
// CONNECTED frames, which carry them as they are. A body with a
// "content-length" header is exactly that many bytes (zero bytes included);
// a body without it ends at the first zero byte. When a header name repeats,
// its first value counts.
//
// What the reader refuses, so that a broker (or whatever answers in its
// place) cannot make the client take unbounded memory or misread a frame:
// a command line and header block longer than StompLimits::maxHeaderBlock, a
// "content-length" above StompLimits::maxBody (refused on reading the
// header, before any memory is taken for the body) or one that is not a
// decimal number, a body without length that runs past maxBody, a body
// whose declared length is not followed by the zero byte, a header line
// without ":", and an escape sequence STOMP 1.2 does not define. Line feeds
// between frames (heart-beats) are skipped.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace stomp {

// Bounds of one frame from the broker.
struct StompLimits {
    std::size_t maxHeaderBlock;  // command line and header lines, line ends included
    std::size_t maxBody;         // body bytes
};

// 64 KiB of header block, 16 MiB of body.
constexpr StompLimits BrokerFrameLimits{64u * 1024u, 16u * 1024u * 1024u};

struct Frame {
    std::string command;
    // Header names and values unescaped, in arrival order, duplicates kept.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first value of a header, or null.
    const std::string* header(const std::string& name) const;
    // Appends a header (no check for duplicates).
    void add(const std::string& name, const std::string& value) { headers.emplace_back(name, value); }
};

// The escaped form of a header name or value.
std::string escapeHeader(const std::string& text);
// The unescaped form; false for an undefined escape or a lone backslash at
// the end.
bool unescapeHeader(const std::string& text, std::string* out);

// The wire bytes of a frame. With `withLength` a "content-length" header
// goes first, so that the body may hold zero bytes.
std::string encodeFrame(const Frame& frame, bool withLength);

// Reads frames from a byte stream that arrives in pieces.
class FrameReader {
public:
    enum class Result {
        NeedMore,  // every byte given was taken; no frame complete yet
        Complete,  // a frame is complete: take()
        Failed,    // the stream is unreadable: problem()
    };

    explicit FrameReader(const StompLimits& limits = BrokerFrameLimits);

    // Parses from `size` bytes; *consumed tells how many were taken. After
    // Complete nothing more is taken until take(); after Failed nothing
    // more is taken at all.
    Result parse(const char* bytes, std::size_t size, std::size_t* consumed);

    // The complete frame; the reader goes on to the next one.
    Frame take();

    // Why the stream was refused, in words for a failure text.
    const std::string& problem() const { return problem_; }

private:
    enum class State { BetweenFrames, HeaderBlock, Body, Done, Failed };

    Result fail(const std::string& why);
    bool finishHeaderBlock();

    StompLimits limits_;
    State state_ = State::BetweenFrames;
    std::string headerBlock_;
    Frame frame_;
    bool hasLength_ = false;
    std::size_t length_ = 0;
    std::string problem_;
};

}  // namespace stomp
