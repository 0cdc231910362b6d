#pragma once
// The broker client's one exception: every failure of a connection, a
// session, a producer or a consumer is thrown as a cms::CMSException whose
// message says what failed, with the broker's own words where it gave any.
#include <exception>
#include <string>

namespace cms {

class CMSException : public std::exception {
public:
    explicit CMSException(std::string message) : message_(std::move(message)) {}

    const std::string& getMessage() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

}  // namespace cms
