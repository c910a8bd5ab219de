#pragma once

// An 800x600 X server of a test's own, like the shared one of the tests but
// at any resolution, for a test that reads the screen back or needs what the
// server reports. It picks the first free display number itself, and ends
// with its object, or with the test process however that ends.

#include <sys/types.h>

#include <string>

namespace kit {

class Xvfb {
  public:
    // `process`: for a display Tk has used, whose connection Tk keeps open
    // until the process ends, even after its interpreter is gone.
    enum class Lifetime : bool { object, process };

    // Throws if the server does not start taking clients within 10 s.
    explicit Xvfb(int dpi = 96, Lifetime lifetime = Lifetime::object);
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    ~Xvfb();

    // As $DISPLAY has it: ":1".
    [[nodiscard]] const std::string& name() const { return name_; }

  private:
    void stop();

    Lifetime lifetime_;
    pid_t pid_ = -1;
    std::string name_;
};

} // namespace kit
