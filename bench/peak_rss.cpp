// Runs a program and prints its peak resident size in KiB. A program started
// straight from a large process is charged that process's peak as well, as
// the kernel folds the old image's peak into the new one's at exec; started
// from this small one, the figure is the program's own.
//
//     peak_rss PROGRAM [ARGUMENT...]   -> "10492", exit status the program's
//
// The program's own output is thrown away, so that the figure stands alone.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: peak_rss PROGRAM [ARGUMENT...]\n", stderr);
        return 2;
    }
    const pid_t pid = ::fork();
    if (pid < 0)
        return 1;
    if (pid == 0) {
        const int nowhere = ::open("/dev/null", O_WRONLY);
        if (nowhere < 0 || ::dup2(nowhere, 1) < 0)
            ::_exit(127);
        ::execvp(argv[1], argv + 1);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid)
        return 1;
    std::printf("%ld\n", usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
