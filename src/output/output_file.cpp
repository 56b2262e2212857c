#include "output/output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "geometry/diagnostics.h"

namespace {
// What a signal handler may touch: the temporary file's name is copied here while no render
// runs, before the flag says it is there, by the only thread that takes the signals then (the
// rendering threads kept between views block them), so the handler only reads finished bytes.
constexpr std::size_t interrupt_path_size = 4096;
char interrupt_path[interrupt_path_size];
std::atomic<bool> interrupt_path_set{false};
int interrupt_line_fd = -1;
char interrupt_line_text[32];
std::size_t interrupt_line_length = 0;
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads the flag");

constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Only async-signal-safe calls. The default action comes back only once the file is gone: a
// second signal that comes sooner (a terminal's and a parent's passing it on, say) runs this
// again, here or on another thread, instead of ending the process with the file still there.
// SA_NODEFER lets the signal through again at once, so raise() ends the process by that very
// signal.
extern "C" void on_interrupt(int signal_number) {
    if (interrupt_path_set.load()) unlink(interrupt_path);
    if (interrupt_line_fd >= 0 && interrupt_line_length > 0) {
        const ssize_t ignored = write(interrupt_line_fd, interrupt_line_text, interrupt_line_length);
        (void)ignored;
    }
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    raise(signal_number);
}

void arm_interrupt(const std::string &path) {
    std::memcpy(interrupt_path, path.c_str(), path.size() + 1);
    interrupt_path_set.store(true);
}

void disarm_interrupt() { interrupt_path_set.store(false); }

// "dir/.name.XXXXXX" for "dir/name": the leading dot keeps it out of listings and globs, and
// the rest shows whose image it is. A name component holds at most 255 bytes, so a long name
// is shortened there.
std::string temporary_pattern(const std::string &name) {
    const std::size_t slash = name.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    constexpr std::size_t longest_component = 255;
    constexpr std::size_t added = 8;  // the dot, the full stop and XXXXXX
    if (base.size() > longest_component - added) base.resize(longest_component - added);
    return folder + "." + base + ".XXXXXX";
}

unsigned permissions_of_new_file() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666u & ~static_cast<unsigned>(mask);
}
}  // namespace

OutputFile::~OutputFile() { discard_output(*this); }

void open_output(OutputFile &file, const std::string &name) {
    discard_output(file);
    file.name = name;
    file.standard_output = false;
    // No file is named by nothing; without this the temporary file would be created in the
    // working folder and only the rename would fail, after the render.
    if (name.empty()) fail("Couldn't open %s for writing.\n", name.c_str());
    if (is_standard_output(name)) {
        file.stream = stdout;
        file.standard_output = true;
        return;
    }
    struct stat status {};
    const bool exists = lstat(name.c_str(), &status) == 0;
    if (exists && (!S_ISREG(status.st_mode) || status.st_nlink > 1)) {
        // Not a regular file, a symbolic link or one of several hard links: in place.
        file.stream = std::fopen(name.c_str(), "wb");
        if (file.stream == nullptr) fail("Couldn't open %s for writing.\n", name.c_str());
        return;
    }
    if (exists) {
        // It is replaced, not written, but only where writing it would be allowed.
        const int probe = open(name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (probe < 0) fail("Couldn't open %s for writing.\n", name.c_str());
        close(probe);
        file.permissions = status.st_mode & 07777u;
    } else {
        file.permissions = permissions_of_new_file();
    }
    std::string pattern = temporary_pattern(name);
    if (pattern.size() >= interrupt_path_size) fail("Couldn't open %s for writing.\n", name.c_str());
    // A signal that comes while the file is being made waits until its name is armed: handled
    // between the two, it would end the process and leave the new file behind.
    sigset_t cleanup;
    sigset_t previous;
    sigemptyset(&cleanup);
    for (const int signal_number : cleanup_signals) sigaddset(&cleanup, signal_number);
    pthread_sigmask(SIG_BLOCK, &cleanup, &previous);
    const int descriptor = mkstemp(pattern.data());
    if (descriptor >= 0) {
        file.temporary_name = std::move(pattern);
        arm_interrupt(file.temporary_name);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (descriptor < 0) fail("Couldn't open %s for writing.\n", name.c_str());
    file.stream = fdopen(descriptor, "wb");
    if (file.stream == nullptr) {
        close(descriptor);
        discard_output(file);
        fail("Couldn't open %s for writing.\n", name.c_str());
    }
    // The image reaches it a band of rows at a time while it renders: a buffer of a few such
    // bands turns them into few writes. Ours: given none, the C library keeps its own of the
    // file system's block size whatever size is asked for. Without the memory, that one.
    constexpr std::size_t buffer_bytes = std::size_t{1} << 18;
    file.buffer.reset(new (std::nothrow) char[buffer_bytes]);
    if (file.buffer != nullptr) std::setvbuf(file.stream, file.buffer.get(), _IOFBF, buffer_bytes);
}

void commit_output(OutputFile &file) {
    if (file.standard_output) {
        // A reader that has quit shows here as EPIPE, provided SIGPIPE is ignored (the driver does).
        const bool flushed = std::fflush(file.stream) == 0 && !std::ferror(file.stream);
        file.stream = nullptr;
        if (!flushed) fail("Couldn't write %s.\n", file.name.c_str());
        return;
    }
    bool written = std::fflush(file.stream) == 0 && !std::ferror(file.stream);
    if (written && !file.temporary_name.empty()) {
        const int descriptor = fileno(file.stream);
        // Best effort: a file system without Unix permissions refuses the change, and the
        // image is no less complete for it.
        const int ignored = fchmod(descriptor, file.permissions);
        (void)ignored;
        // EINVAL: a file system that cannot sync; anything else means the bytes may not be there.
        written = fsync(descriptor) == 0 || errno == EINVAL;
    }
    const bool closed = std::fclose(file.stream) == 0;
    file.stream = nullptr;
    file.buffer.reset();
    written = written && closed;
    if (written && !file.temporary_name.empty()) {
        written = std::rename(file.temporary_name.c_str(), file.name.c_str()) == 0;
        if (written) {
            disarm_interrupt();
            file.temporary_name.clear();
        }
    }
    if (!written) {
        discard_output(file);
        fail("Couldn't write %s.\n", file.name.c_str());
    }
}

void discard_output(OutputFile &file) {
    if (file.stream != nullptr && !file.standard_output) std::fclose(file.stream);
    file.stream = nullptr;
    file.buffer.reset();
    if (!file.temporary_name.empty()) {
        unlink(file.temporary_name.c_str());
        disarm_interrupt();
        file.temporary_name.clear();
    }
}

bool same_file(const char *first, const char *second) {
    struct stat a {};
    struct stat b {};
    return stat(first, &a) == 0 && stat(second, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

bool same_file(int descriptor, const char *name) {
    struct stat a {};
    struct stat b {};
    return fstat(descriptor, &a) == 0 && stat(name, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

void install_interrupt_cleanup(int line_fd, const char *clear_line) {
    if (line_fd >= 0 && clear_line != nullptr) {
        const std::size_t length = std::strlen(clear_line);
        if (length < sizeof interrupt_line_text) {
            std::memcpy(interrupt_line_text, clear_line, length);
            interrupt_line_length = length;
            interrupt_line_fd = line_fd;
        }
    }
    for (const int signal_number : cleanup_signals) {
        struct sigaction current {};
        if (sigaction(signal_number, nullptr, &current) != 0) continue;
        if (current.sa_handler == SIG_IGN) continue;  // nohup and background jobs keep ignoring it
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        action.sa_flags = SA_NODEFER;
        sigemptyset(&action.sa_mask);
        // One cleanup at a time: the other two wait until this one has ended the process.
        for (const int other : cleanup_signals)
            if (other != signal_number) sigaddset(&action.sa_mask, other);
        sigaction(signal_number, &action, nullptr);
    }
}
