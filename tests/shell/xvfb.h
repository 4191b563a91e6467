#pragma once
// A private X server for window tests: Xvfb on a display number it picks itself, no TCP.
#include "base/error.h"

#include <sys/types.h>

#include <string>

namespace vidmora::shell::testsupport {

class Xvfb {
public:
    static Result<Xvfb> start();
    Xvfb(Xvfb&& other) noexcept : pid_(other.pid_), display_(std::move(other.display_)) { other.pid_ = -1; }
    Xvfb& operator=(Xvfb&&) = delete;
    ~Xvfb();  // stops the server by its pid

    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }

private:
    Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
    pid_t pid_;
    std::string display_;
};

// One server for the whole test program (GTK opens its display once per process), started
// on first use with DISPLAY pointed at it, and stopped when the program exits.
Result<const Xvfb*> sharedXvfb();

}  // namespace vidmora::shell::testsupport
