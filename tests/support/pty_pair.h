// A pseudo-terminal pair for tests: the slave end stands for the reader's serial port (open it,
// or use slave directly), the master end is the module's side of the line. Both ends are raw
// (no echo, no line editing, no character translation) and non-blocking.
#pragma once

#include <string>

namespace karvello::test {

class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    // False when the pair could not be opened; master and slave are -1 then.
    bool ok() const { return master >= 0 && slave >= 0; }

    int master = -1;
    int slave = -1;
    std::string slave_path;
};

}  // namespace karvello::test
