// Child processes with pipes, started without a shell: the one mechanism for
// the decoder, the encoder and the file browser.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace engine {

// NULL_IN gives the child /dev/null as its standard input instead of ours,
// which may be the user's terminal.
enum PipeMask : unsigned { PIPE_IN = 1u, PIPE_OUT = 2u, PIPE_ERR = 4u, NULL_IN = 8u };

struct Child {
    pid_t pid = -1;
    int in = -1;   // our write end of the child's standard input
    int out = -1;  // our read end of the child's standard output
    int err = -1;  // our read end of the child's error output
};

// Starts argv[0] (looked up on PATH when it holds no "/") with argv as its
// arguments. Streams not in `pipes` are inherited. `flags` are process-creation
// flags (NOWIN, 0 on this platform). Throws std::system_error when the program
// cannot be started.
Child spawn(const std::vector<std::string>& argv, unsigned pipes, int flags = 0);

// Starts a program and never waits for it; it is reaped in the background.
void spawn_detached(const std::vector<std::string>& argv);

void close_fd(int& fd);     // close and forget; errors ignored
void kill_child(Child& c);  // SIGKILL when still running
int wait_child(Child& c);   // exit status, or 128 + signal number; closes nothing

// Writes all n bytes; a closed reader fails with std::system_error (EPIPE),
// never with a signal.
void write_all(int fd, const void* data, size_t n);
// Reads until n bytes arrived or the stream ended; returns the count read.
size_t read_full(int fd, void* data, size_t n);
// Reads to the end of the stream.
std::string read_all(int fd);

// Collects what a child writes into a pipe, on a short-lived thread of its
// own, so that the child never waits on a full pipe however much it writes.
class PipeReader {
public:
    PipeReader() = default;
    explicit PipeReader(int& fd);  // takes the read end over; fd becomes -1
    // Waits for the end of the stream: the child must have closed its end,
    // by exiting or being killed.
    void wait() noexcept;
    // Everything read, after wait(); a failure to read is rethrown.
    const std::string& text() const;

private:
    struct State {
        int fd = -1;
        std::string text;
        std::exception_ptr failure;
        std::thread thread;
        ~State();
    };
    std::unique_ptr<State> s_;  // on the heap, so a move leaves the thread's target in place
};

}  // namespace engine
