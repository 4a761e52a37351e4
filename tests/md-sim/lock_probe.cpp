// SPDX-License-Identifier: GPL-2.0-or-later
// Programs that meet the driver's lock and signals in the ways a program may:
// handlers that call async-signal-safe functions, waits that a signal cuts
// short, forks from threads. Usage: mdsim_lock_probe COMMAND ARGUMENT...
// Prints one line: "ok ..." or "err ERRNO-NAME".
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using args = std::vector<std::string>;

constexpr unsigned long get_disk_info = 0x80140912UL;

int err() {
    std::printf("err %s\n", strerrorname_np(errno));
    return 1;
}

unsigned long number(const std::string& s) { return std::strtoul(s.c_str(), nullptr, 0); }

int disk_info(int fd) {
    int info[5] = {0, 0, 0, 0, 0};
    return ioctl(fd, get_disk_info, info);
}

// For paths-under-signals: what the handler did.
volatile sig_atomic_t handled = 0;
volatile sig_atomic_t handler_failures = 0;
void touch_paths(int) {
    const int saved = errno;
    struct stat st;
    const int fd = open("/dev/null", O_RDONLY);
    if (fd < 0 || close(fd) != 0) handler_failures = handler_failures + 1;
    if (stat("/var/tmp", &st) != 0 || stat("/proc/self", &st) != 0 || stat("/dev/null", &st) != 0)
        handler_failures = handler_failures + 1;
    handled = handled + 1;
    errno = saved;
}

volatile sig_atomic_t interrupted = 0;
void note_signal(int) { interrupted = interrupted + 1; }

// For request-in-handler: the handler's own request and its answer.
int handler_node = -1;
volatile sig_atomic_t handler_answer = 1;
void request_from_handler(int) {
    const int saved = errno;
    handler_answer = disk_info(handler_node) == 0 ? 0 : errno;
    errno = saved;
}

// Runs a request on the array node in a loop on another thread until stop,
// so that the driver's lock is held by that thread most of the time.
class busy_requests {
public:
    explicit busy_requests(const std::string& node) : fd_(open(node.c_str(), O_RDONLY)) {
        if (fd_ >= 0) thread_ = std::thread([this] {
                while (!stop_.load()) disk_info(fd_);
            });
    }
    ~busy_requests() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

const std::map<std::string, std::function<int(const args&)>> commands = {
    {"paths-under-signals", [](const args& a) {
         // paths-under-signals COUNT: allocates in a loop while a timer's
         // handler opens, closes and stats paths outside the machine, until
         // the handler has run COUNT times. The status file stays open so
         // that the layer's table is in use.
         FILE* status = fopen("/proc/mdstat", "r");
         if (status == nullptr) return err();
         struct sigaction action = {};
         action.sa_handler = touch_paths;
         action.sa_flags = SA_RESTART;
         sigaction(SIGALRM, &action, nullptr);
         const itimerval every{{0, 300}, {0, 300}};
         setitimer(ITIMER_REAL, &every, nullptr);
         // Another thread makes malloc take its locks (a single-threaded
         // process skips them); batches of small blocks use up its per-thread
         // cache, so that the main loop is in the locked part often.
         std::atomic<bool> done{false};
         std::thread other([&] {
             while (!done.load()) pause();
         });
         const long count = std::atol(a[0].c_str());
         std::vector<void*> blocks(64);
         size_t size = 1;
         while (handled < count) {
             for (void*& b : blocks) b = std::malloc(16 + size % 48);
             const auto s = std::make_unique<std::string>(size, 'x');
             for (void* b : blocks) std::free(b);
             size = size % 4096 + 17;
         }
         const itimerval off{};
         setitimer(ITIMER_REAL, &off, nullptr);
         done.store(true);
         pthread_kill(other.native_handle(), SIGALRM);
         other.join();
         fclose(status);
         if (handler_failures != 0) {
             std::printf("err handler failed %d times\n", static_cast<int>(handler_failures));
             return 1;
         }
         std::printf("ok\n");
         return 0;
     }},
    {"ioctl-signalled", [](const args& a) {
         // ioctl-signalled PATH REQUEST VALUE restart|no-restart: the request
         // with a SIGUSR1 handler installed, with SA_RESTART or without.
         struct sigaction action = {};
         action.sa_handler = note_signal;
         action.sa_flags = a[3] == "restart" ? SA_RESTART : 0;
         sigaction(SIGUSR1, &action, nullptr);
         const int fd = open(a[0].c_str(), O_RDONLY);
         if (fd < 0) return err();
         const int rc = ioctl(fd, number(a[1]), number(a[2]));
         if (rc != 0) {
             std::printf("err %s signals=%d\n", strerrorname_np(errno), static_cast<int>(interrupted));
             return 1;
         }
         std::printf("ok signals=%d\n", static_cast<int>(interrupted));
         return 0;
     }},
    {"request-in-handler", [](const args& a) {
         // request-in-handler PATH restart|no-restart: SET_DISK_FAULTY of
         // 7:0, while a SIGUSR1 handler sends GET_DISK_INFO on the same node.
         handler_node = open(a[0].c_str(), O_RDONLY);
         if (handler_node < 0) return err();
         struct sigaction action = {};
         action.sa_handler = request_from_handler;
         action.sa_flags = a[1] == "restart" ? SA_RESTART : 0;
         sigaction(SIGUSR1, &action, nullptr);
         if (ioctl(handler_node, 0x929, 0x700) != 0) return err();
         std::printf("ok handler=%d\n", static_cast<int>(handler_answer));
         return 0;
     }},
    {"fork-under-lock", [](const args& a) {
         // fork-under-lock PATH COUNT: forks COUNT children while another
         // thread keeps sending requests; each child sends one and exits.
         busy_requests busy(a[0]);
         if (!busy.ok()) return err();
         const long count = std::atol(a[1].c_str());
         std::vector<pid_t> children;
         for (long i = 0; i < count; ++i) {
             const pid_t pid = fork();
             if (pid < 0) return err();
             if (pid == 0) {
                 const int fd = open(a[0].c_str(), O_RDONLY);
                 _exit(fd >= 0 && disk_info(fd) == 0 ? 0 : 1);
             }
             children.push_back(pid);
         }
         long finished = 0;
         for (const pid_t pid : children) {
             int status = 0;
             if (waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) ++finished;
         }
         std::printf("ok finished=%ld\n", finished);
         return 0;
     }},
    {"fork-and-sleep", [](const args& a) {
         // fork-and-sleep PATH COUNT: forks COUNT children that sleep without
         // exec while another thread keeps sending requests; prints their
         // process numbers and leaves them sleeping.
         std::vector<pid_t> children;
         {
             busy_requests busy(a[0]);
             if (!busy.ok()) return err();
             const long count = std::atol(a[1].c_str());
             for (long i = 0; i < count; ++i) {
                 const pid_t pid = fork();
                 if (pid < 0) return err();
                 if (pid == 0) {
                     const int null = open("/dev/null", O_RDWR);
                     dup2(null, 1);
                     dup2(null, 2);
                     for (;;) pause();
                 }
                 children.push_back(pid);
                 usleep(1000);
             }
         }
         std::printf("ok");
         for (const pid_t pid : children) std::printf(" %d", static_cast<int>(pid));
         std::printf("\n");
         return 0;
     }},
    {"ioctl-loop", [](const args& a) {
         // ioctl-loop PATH REQUEST VALUE COUNT: the request COUNT times;
         // prints how many were answered 0.
         const int fd = open(a[0].c_str(), O_RDONLY);
         if (fd < 0) return err();
         const long count = std::atol(a[3].c_str());
         long done = 0;
         for (long i = 0; i < count; ++i)
             if (ioctl(fd, number(a[1]), number(a[2])) == 0) ++done;
         std::printf("ok done=%ld\n", done);
         return 0;
     }},
};

const std::map<std::string, size_t> arity = {
    {"paths-under-signals", 1}, {"ioctl-signalled", 4}, {"request-in-handler", 2}, {"fork-under-lock", 2},
    {"fork-and-sleep", 2},      {"ioctl-loop", 4},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || commands.find(argv[1]) == commands.end() ||
        static_cast<size_t>(argc - 2) != arity.at(argv[1])) {
        std::fprintf(stderr, "usage: mdsim_lock_probe COMMAND ARGUMENT...\n");
        return 2;
    }
    return commands.at(argv[1])(args(argv + 2, argv + argc));
}
