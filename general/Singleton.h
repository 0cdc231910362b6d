#pragma once
// One process-wide instance of T, made on first use and destroyed at exit.
template <class T>
class Singleton {
public:
    static T& instance() {
        static T object;
        return object;
    }
};
