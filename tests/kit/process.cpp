/*
 * Runs a helper command found on PATH, without a shell, and optionally collects what it prints
 * through a pipe. The output is read to its end before the child is waited for.
 */
#include "process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kit {

bool run_program(const std::vector<std::string>& argv, std::string* output, Errors errors) {
    std::vector<char*> words;
    for (const std::string& word : argv)
        words.push_back(const_cast<char*>(word.c_str()));
    words.push_back(nullptr);
    int pipe_ends[2] = {-1, -1};
    // Close-on-exec keeps both pipe ends out of the child, except for the copies that dup2 makes
    // as 1 and 2.
    if (output != nullptr && ::pipe2(pipe_ends, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output != nullptr)
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (output != nullptr && errors == Errors::kept)
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int failed = ::posix_spawnp(&pid, words[0], &actions, nullptr, words.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With this write end open, read() would never see end of file. Waiting before reading could
    // hang on a child blocked by a full pipe.
    if (output != nullptr) {
        ::close(pipe_ends[1]);
        output->clear();
        char buffer[256];
        ssize_t got = 0;
        while ((got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0)
            output->append(buffer, static_cast<std::size_t>(got));
        ::close(pipe_ends[0]);
    }
    // Tested only now, so that the pipe is closed on a failed spawn too.
    if (failed != 0)
        return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace kit
