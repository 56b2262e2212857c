// Runs the built program in a folder of its own and collects its status and output streams.
#pragma once
#include <fcntl.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <linux/capability.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace test_support {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif
#else
constexpr bool address_sanitizer = false;
#endif

struct ProgramResult {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    int signal = 0;   // the signal that ended it, if one did
    std::string err;
    std::string out;
};

// How the program is started, beyond its arguments and folder.
struct ProgramSetup {
    // The address space it may take, in bytes; 0: no limit. Under the address sanitizer, which
    // reserves far more at start-up than any such limit allows, the largest single allocation
    // is held to it instead.
    rlim_t address_space = 0;
    // Even root is refused files that their mode does not allow: the child leaves the
    // capabilities that bypass file permissions behind before it starts the program.
    bool without_override = false;
    // Descriptors the program gets as standard output and standard error instead of files (a
    // pipe's end, a pseudo-terminal, a file opened for appending); -1: a file, whose bytes the
    // result then holds. Open them close-on-exec, so the program holds no other copy of them
    // or of their other ends.
    int standard_output = -1;
    int standard_error = -1;
};
constexpr int could_not_drop_privileges = 125;

// Sanitizer builds add a line of their own when they refuse an allocation ("==1234==WARNING:
// AddressSanitizer failed to allocate ..."); it is not the program's output.
inline std::string without_sanitizer_reports(const std::string &text) {
    std::string kept;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(start, end - start);
        if (line.rfind("==", 0) != 0 || line.find("Sanitizer") == std::string::npos) kept += line;
        start = end;
    }
    return kept;
}

// Runs RAYTRACE_EXE (as argument zero) with the arguments, in the folder cwd, without a shell.
// while_running, when given, is called once the program has started (to read a pipe or a
// terminal it writes to, say), and the program is waited for after it returns.
inline ProgramResult run_program(const std::vector<std::string> &arguments, const std::string &cwd,
                                 const ProgramSetup &setup = {},
                                 const std::function<void()> &while_running = {}) {
    const TempDir streams;
    const std::string err_path = streams / "stderr";
    const std::string out_path = streams / "stdout";
    std::vector<std::string> words{RAYTRACE_EXE};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::string sanitizer_options;
    if (const char *given = std::getenv("ASAN_OPTIONS")) sanitizer_options = std::string(given) + ":";
    sanitizer_options += "allocator_may_return_null=1";
    if (setup.address_space != 0)
        sanitizer_options += ":max_allocation_size_mb=" + std::to_string(setup.address_space >> 20);

    const pid_t pid = fork();
    if (pid == 0) {
        const int err = setup.standard_error >= 0 ? setup.standard_error
                                                  : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int out = setup.standard_output >= 0 ? setup.standard_output
                                                   : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err < 0 || out < 0 || dup2(err, 2) < 0 || dup2(out, 1) < 0 || chdir(cwd.c_str()) != 0)
            _exit(127);
        // Sanitizer builds: a refused huge allocation must reach the program, not abort it.
        // Options already in the environment (CI's, say) pass through.
        setenv("ASAN_OPTIONS", sanitizer_options.c_str(), 1);
        if (setup.address_space != 0 && !address_sanitizer) {
            const rlimit limit{setup.address_space, setup.address_space};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
        }
        if (setup.without_override && geteuid() == 0) {
            // Dropped from the bounding set, they are not given back when root starts a program.
            if (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
                prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0)
                _exit(could_not_drop_privileges);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    ProgramResult result;
    if (pid > 0 && while_running) while_running();
    int raw = 0;
    if (pid < 0 || waitpid(pid, &raw, 0) != pid) return result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    if (setup.standard_error < 0) result.err = without_sanitizer_reports(read_file(err_path));
    if (setup.standard_output < 0) result.out = read_file(out_path);
    return result;
}

// Some build machines (minimal containers) have no pseudo-terminals at all.
inline bool have_pseudo_terminals() {
    int primary = -1;
    int secondary = -1;
    if (openpty(&primary, &secondary, nullptr, nullptr, nullptr) != 0) return false;
    close(primary);
    close(secondary);
    return true;
}

// Reads the descriptor until its end, or until it has given limit bytes, onto text.
inline void read_into(int descriptor, std::string &text, std::size_t limit = std::string::npos) {
    char buffer[4096];
    while (text.size() < limit) {
        const std::size_t wanted = std::min(sizeof buffer, limit - text.size());
        const ssize_t count = read(descriptor, buffer, wanted);
        if (count > 0) text.append(buffer, static_cast<std::size_t>(count));
        else if (count < 0 && errno == EINTR) continue;
        else break;  // the end; a terminal says EIO once the program has closed its side
    }
}

enum class Stream { standard_output, standard_error };

// Runs the program as run_program does, with one of its streams on a pseudo-terminal whose
// output processing is off, so that the bytes received are the program's own (no carriage
// returns added): what the terminal received is that stream's field of the result. The other
// stream goes to a file. Fails the test when no terminal can be had.
inline ProgramResult run_on_terminal(const std::vector<std::string> &arguments, const std::string &cwd,
                                     Stream stream) {
    int primary = -1;
    int secondary = -1;
    if (openpty(&primary, &secondary, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return {};
    }
    fcntl(primary, F_SETFD, FD_CLOEXEC);
    fcntl(secondary, F_SETFD, FD_CLOEXEC);
    termios settings{};
    tcgetattr(secondary, &settings);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(secondary, TCSANOW, &settings);
    ProgramSetup setup;
    (stream == Stream::standard_error ? setup.standard_error : setup.standard_output) = secondary;
    std::string received;
    ProgramResult result = run_program(arguments, cwd, setup, [&] {
        close(secondary);  // the program's copy is the only one left: its end is the terminal's
        secondary = -1;
        read_into(primary, received);
    });
    if (secondary >= 0) close(secondary);
    close(primary);
    (stream == Stream::standard_error ? result.err : result.out) = without_sanitizer_reports(received);
    return result;
}

// The names in a folder, to show that a failed run left nothing behind.
inline std::set<std::string> files_in(const std::string &folder) {
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

}  // namespace test_support
