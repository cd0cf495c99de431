/*
 * Starts child processes with posix_spawnp, moves bytes through their pipes and collects their
 * exit status. A Child carries the pid and our pipe ends; waiting sets the pid to -1, so a kill
 * has to come before the wait and does nothing after it. PipeReader drains one pipe on its own
 * thread, and its text may be read only once wait() has joined that thread.
 */
#include "engine/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace engine {
namespace {

// A write to a pipe whose reader died must come back as EPIPE. The signal is
// ignored in this process and set back to its default in every child.
const bool sigpipe_ignored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

void make_pipe(int fds[2]) {
    // Close-on-exec keeps these ends out of other children, where a stray write end would hold
    // back the end of the stream. The dup2 copies made in spawn do not carry the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
}

}  // namespace

Child spawn(const std::vector<std::string>& argv, unsigned pipes, int /*flags*/) {
    (void)sigpipe_ignored;
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    auto close_all = [&] {
        for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
    };
    try {
        if (pipes & PIPE_IN) make_pipe(in);
        if (pipes & PIPE_OUT) make_pipe(out);
        if (pipes & PIPE_ERR) make_pipe(err);
    } catch (...) {
        close_all();
        throw;
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (pipes & PIPE_IN)
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    else if (pipes & NULL_IN)
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (pipes & PIPE_OUT) posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (pipes & PIPE_ERR) posix_spawn_file_actions_adddup2(&fa, err[1], 2);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &def);
    // A blocked-signal mask survives exec, so the child is given an empty one instead of the
    // calling thread's.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    // The error comes back as the return value, not through errno.
    int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        close_all();
        throw std::system_error(rc, std::generic_category(), argv[0]);
    }

    Child c;
    c.pid = pid;
    // Our copies of the child's ends must go: while we held out[1] or err[1], reading the other
    // end would never reach end of stream.
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    c.in = in[1];
    c.out = out[0];
    c.err = err[0];
    return c;
}

void spawn_detached(const std::vector<std::string>& argv) {
    Child c = spawn(argv, 0);
    std::thread([c]() mutable { wait_child(c); }).detach();
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    // With -1 stored, a second call does nothing and cannot close an unrelated descriptor that has
    // reused the number.
    fd = -1;
}

void kill_child(Child& c) {
    // The test matters: kill with pid -1 would signal every process we are allowed to signal.
    if (c.pid > 0) ::kill(c.pid, SIGKILL);
}

int wait_child(Child& c) {
    if (c.pid <= 0) return -1;
    int status = 0;
    while (waitpid(c.pid, &status, 0) < 0) {
        if (errno != EINTR) {
            c.pid = -1;
            return -1;
        }
    }
    c.pid = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void write_all(int fd, const void* data, size_t n) {
    auto p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t k = ::write(fd, p, n);
        if (k < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "write to ffmpeg");
        }
        // A pipe may accept only part of the data, so the loop goes on from the first unwritten
        // byte.
        p += k;
        n -= static_cast<size_t>(k);
    }
}

size_t read_full(int fd, void* data, size_t n) {
    auto p = static_cast<char*>(data);
    size_t got = 0;
    while (got < n) {
        ssize_t k = ::read(fd, p + got, n - got);
        if (k < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read from ffmpeg");
        }
        if (k == 0) break;
        got += static_cast<size_t>(k);
    }
    return got;
}

std::string read_all(int fd) {
    std::string s;
    char buf[65536];
    for (;;) {
        ssize_t k = ::read(fd, buf, sizeof buf);
        if (k < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read from ffmpeg");
        }
        if (k == 0) break;
        s.append(buf, static_cast<size_t>(k));
    }
    return s;
}

PipeReader::PipeReader(int& fd) : s_(std::make_unique<State>()) {
    s_->fd = fd;
    fd = -1;
    State* s = s_.get();
    s_->thread = std::thread([s] {
        try {
            s->text = read_all(s->fd);
        } catch (...) {
            // An exception leaving the thread function would end the program, so it is kept for
            // text() to rethrow.
            s->failure = std::current_exception();
        }
    });
}

void PipeReader::wait() noexcept {
    if (!s_) return;
    // Join first: the thread may still be reading from this descriptor. A repeated call finds
    // nothing left to do.
    if (s_->thread.joinable()) s_->thread.join();
    close_fd(s_->fd);
}

const std::string& PipeReader::text() const {
    static const std::string none;
    if (!s_) return none;
    if (s_->failure) std::rethrow_exception(s_->failure);
    return s_->text;
}

PipeReader::State::~State() {
    // Destroying a joinable std::thread terminates the program, so a reader dropped without wait()
    // blocks here until its stream ends.
    if (thread.joinable()) thread.join();
    close_fd(fd);
}

}  // namespace engine
