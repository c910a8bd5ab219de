#include "xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

namespace kit {

Xvfb::Xvfb(int dpi, Lifetime lifetime) : lifetime_(lifetime) {
    std::array<int, 2> ready{};
    if (::pipe2(ready.data(), O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    const std::string dpi_text = std::to_string(dpi);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // Xvfb writes its display number there once it takes clients.
        if (ready[1] == 3)
            ::fcntl(3, F_SETFD, 0);
        else
            ::dup2(ready[1], 3);
        // No reset when the last client leaves: what a test put on the
        // display first (resources, monitors) by a client that then ended
        // is still there for the window.
        ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-dpi", dpi_text.c_str(), "-screen", "0",
                 "800x600x24", "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ready[1]);
    std::string number;
    pollfd wait_for{ready[0], POLLIN, 0};
    char digit = 0;
    while (pid_ > 0 && ::poll(&wait_for, 1, 10000) == 1 && ::read(ready[0], &digit, 1) == 1 &&
           digit != '\n')
        number += digit;
    ::close(ready[0]);
    if (number.empty()) {
        stop();
        throw std::runtime_error("Xvfb did not start");
    }
    name_ = ":" + number;
}

Xvfb::~Xvfb() {
    if (lifetime_ == Lifetime::object)
        stop();
}

void Xvfb::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

} // namespace kit
