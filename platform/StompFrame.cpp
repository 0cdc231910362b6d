/*
 * Turns frames into wire bytes and wire bytes back into frames. The reader takes input in pieces
 * of whatever size the socket gives and keeps partial data between calls, moving from the gap
 * between frames through the header block and body to a finished frame. parse() stops after one
 * frame and reports how many bytes it used; the caller then calls take() and passes the remaining
 * bytes in again. A failure is final, as no code here leaves the failed state.
 */
#include "platform/StompFrame.h"

#include <cstring>

namespace stomp {

namespace {

// CONNECT and CONNECTED carry their headers unescaped (STOMP 1.2).
bool escapesHeaders(const std::string& command) {
    return command != "CONNECT" && command != "CONNECTED";
}

// A line without its line end (and the carriage return before it).
std::string lineText(const std::string& block, std::size_t start, std::size_t end) {
    // Without the start check an empty line would look at the byte before it, or before the block
    // itself.
    if (end > start && block[end - 1] == '\r') --end;
    return block.substr(start, end - start);
}

// A decimal "content-length"; false for anything but digits or a value
// above `max`.
bool readLength(const std::string& text, std::size_t max, std::size_t* out, bool* tooLong) {
    *tooLong = false;
    // Without this an empty value would skip the loop and pass as 0.
    if (text.empty()) return false;
    std::size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::size_t>(c - '0');
        // Checked after each digit, so a long run of digits stops early instead of overflowing:
        // with a maximum of 100, "1234" ends at 123.
        if (value > max) {
            *tooLong = true;
            return false;
        }
    }
    *out = value;
    return true;
}

}  // namespace

// Returns the first match, which is the one that counts in STOMP when a header is repeated. The
// pointer goes into the frame and is void once its headers change.
const std::string* Frame::header(const std::string& name) const {
    for (const auto& entry : headers) {
        if (entry.first == name) return &entry.second;
    }
    return nullptr;
}

// A raw line end would start a new header line and a raw colon in a name would move the split, so
// "a:b" is written as "a\cb". The backslash is escaped too, to keep the result reversible.
std::string escapeHeader(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case ':': out += "\\c"; break;
        default: out += c;
        }
    }
    return out;
}

// Works in one pass, so two backslashes followed by "c" give a backslash and "c", not a colon. On
// false the output holds a partial text; it must not be the same string as the input.
bool unescapeHeader(const std::string& text, std::string* out) {
    out->clear();
    out->reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            *out += text[i];
            continue;
        }
        // A lone backslash at the end has nothing to escape.
        if (++i == text.size()) return false;
        switch (text[i]) {
        case '\\': *out += '\\'; break;
        case 'r': *out += '\r'; break;
        case 'n': *out += '\n'; break;
        case 'c': *out += ':'; break;
        default: return false;
        }
    }
    return true;
}

std::string encodeFrame(const Frame& frame, bool withLength) {
    const bool escape = escapesHeaders(frame.command);
    std::string out = frame.command;
    out += '\n';
    // Written ahead of the frame's own headers, so this value wins where the first of repeated
    // headers counts.
    if (withLength) out += "content-length:" + std::to_string(frame.body.size()) + "\n";
    for (const auto& entry : frame.headers) {
        out += escape ? escapeHeader(entry.first) : entry.first;
        out += ':';
        out += escape ? escapeHeader(entry.second) : entry.second;
        out += '\n';
    }
    out += '\n';
    out += frame.body;
    out += '\0';
    return out;
}

FrameReader::FrameReader(const StompLimits& limits) : limits_(limits) {}

FrameReader::Result FrameReader::fail(const std::string& why) {
    state_ = State::Failed;
    problem_ = why;
    return Result::Failed;
}

// Must be followed by take() once it returns Complete: until then further calls use no bytes and
// return Complete again.
FrameReader::Result FrameReader::parse(const char* bytes, std::size_t size, std::size_t* consumed) {
    std::size_t used = 0;
    *consumed = 0;
    while (used < size && state_ != State::Done && state_ != State::Failed) {
        switch (state_) {
        case State::Done:
        case State::Failed:
            break;
        case State::BetweenFrames:
            if (bytes[used] == '\n' || bytes[used] == '\r') {
                ++used;  // a heart-beat, or the line end after a frame
                break;
            }
            // The byte is not consumed here, so the next state sees it as the first of the
            // command.
            state_ = State::HeaderBlock;
            break;
        case State::HeaderBlock: {
            const char c = bytes[used++];
            headerBlock_ += c;
            if (headerBlock_.size() > limits_.maxHeaderBlock) {
                *consumed = used;
                return fail("a frame's header block is longer than " + std::to_string(limits_.maxHeaderBlock) +
                            " bytes");
            }
            if (c == '\0') {
                *consumed = used;
                return fail("a frame ends inside its header block");
            }
            if (c != '\n') break;
            // The header block ends with an empty line.
            const std::size_t end = headerBlock_.size() - 1;
            // Finds the start of the line just ended. In "SEND\na:b\n\n" the last line end is at 9
            // and the one before at 8, so the line from 9 is empty and the block is complete. The
            // test for 0 keeps end - 1 from wrapping.
            const std::size_t previous = end == 0 ? std::string::npos : headerBlock_.rfind('\n', end - 1);
            const std::size_t lineStart = previous == std::string::npos ? 0 : previous + 1;
            if (lineStart == 0 || !lineText(headerBlock_, lineStart, end).empty()) break;
            if (!finishHeaderBlock()) {
                *consumed = used;
                return Result::Failed;
            }
            break;
        }
        case State::Body: {
            const char* start = bytes + used;
            const std::size_t available = size - used;
            if (hasLength_) {
                // Cannot wrap below zero, since no more than the missing bytes are appended. With
                // length 5 and pieces of 3 bytes, the first gives 3 and the second 2, leaving its
                // last byte for the zero check.
                const std::size_t missing = length_ - frame_.body.size();
                if (missing > 0) {
                    const std::size_t take = available < missing ? available : missing;
                    frame_.body.append(start, take);
                    used += take;
                    break;
                }
                if (*start != '\0') {
                    *consumed = used;
                    return fail("a frame's body is not followed by its zero byte");
                }
                ++used;
                state_ = State::Done;
                break;
            }
            const void* zero = std::memchr(start, '\0', available);
            const std::size_t take = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - start) : available;
            // Tested before appending, so the stored body does not grow past the limit however
            // long the sender goes on.
            if (frame_.body.size() + take > limits_.maxBody) {
                *consumed = used;
                return fail("a frame's body is longer than " + std::to_string(limits_.maxBody) + " bytes");
            }
            frame_.body.append(start, take);
            used += take;
            if (zero) {
                ++used;
                state_ = State::Done;
            }
            break;
        }
        }
    }
    *consumed = used;
    if (state_ == State::Done) return Result::Complete;
    if (state_ == State::Failed) return Result::Failed;
    return Result::NeedMore;
}

// Relies on parse() having seen the empty line: every find() below then meets a line end, and the
// loop stops at that line.
bool FrameReader::finishHeaderBlock() {
    std::size_t lineStart = 0;
    std::size_t lineEnd = headerBlock_.find('\n');
    frame_.command = lineText(headerBlock_, 0, lineEnd);
    const bool escape = escapesHeaders(frame_.command);
    for (;;) {
        lineStart = lineEnd + 1;
        lineEnd = headerBlock_.find('\n', lineStart);
        const std::string line = lineText(headerBlock_, lineStart, lineEnd);
        if (line.empty()) break;
        // Split at the first colon and before unescaping, so "x\cy:1" gives the name "x:y" and the
        // value "1".
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            fail("a frame's header line has no ':'");
            return false;
        }
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        if (escape) {
            std::string plainName;
            std::string plainValue;
            if (!unescapeHeader(name, &plainName) || !unescapeHeader(value, &plainValue)) {
                fail("a frame's header holds an undefined escape");
                return false;
            }
            name.swap(plainName);
            value.swap(plainValue);
        }
        frame_.headers.emplace_back(std::move(name), std::move(value));
    }
    headerBlock_.clear();
    const std::string* length = frame_.header("content-length");
    hasLength_ = length != nullptr;
    if (hasLength_) {
        bool tooLong = false;
        if (!readLength(*length, limits_.maxBody, &length_, &tooLong)) {
            fail(tooLong ? "a frame declares a body longer than " + std::to_string(limits_.maxBody) + " bytes"
                         : "a frame's content-length is not a number");
            return false;
        }
        // Reserves no more than maxBody, because readLength has already refused larger values.
        frame_.body.reserve(length_);
    }
    state_ = State::Body;
    return true;
}

// Outside the finished state this returns an empty frame and leaves a partly read one untouched.
Frame FrameReader::take() {
    Frame frame;
    if (state_ == State::Done) {
        frame = std::move(frame_);
        // A moved-from frame has unspecified contents, so the next one starts from a fresh object.
        frame_ = Frame();
        hasLength_ = false;
        length_ = 0;
        state_ = State::BetweenFrames;
    }
    return frame;
}

}  // namespace stomp
