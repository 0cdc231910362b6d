#pragma once
// Something a thread can run; the broker client's consumers implement it.
namespace decaf {
namespace lang {

class Runnable {
public:
    virtual ~Runnable() = default;
    virtual void run() = 0;
};

}  // namespace lang
}  // namespace decaf
