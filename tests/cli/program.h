// Runs the built program in a folder of its own and collects its status and output streams.
#pragma once
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace test_support {

struct ProgramResult {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string err;
    std::string out;
};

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
inline ProgramResult run_program(const std::vector<std::string> &arguments, const std::string &cwd) {
    const TempDir streams;
    const std::string err_path = streams / "stderr";
    const std::string out_path = streams / "stdout";
    std::vector<std::string> words{RAYTRACE_EXE};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err < 0 || out < 0 || dup2(err, 2) < 0 || dup2(out, 1) < 0 || chdir(cwd.c_str()) != 0)
            _exit(127);
        // Sanitizer builds: a refused huge allocation must reach the program, not abort it.
        // Options already in the environment (CI's, say) pass through unchanged.
        setenv("ASAN_OPTIONS", "allocator_may_return_null=1", 0);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ProgramResult result;
    int raw = 0;
    if (pid < 0 || waitpid(pid, &raw, 0) != pid) return result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.err = without_sanitizer_reports(read_file(err_path));
    result.out = read_file(out_path);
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
