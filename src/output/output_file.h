// OutputFile: an image file opened before its render and put under its name only when complete.
#pragma once
#include <cstdio>
#include <memory>
#include <string>

// A regular file (or a name not yet taken) is written to a temporary file beside it, named
// ".<name>.XXXXXX", which replaces it only once it is complete and on disk; an interrupted or
// failed write leaves whatever had the name untouched. A name that is not a regular file
// (/dev/null, /dev/stdout, a FIFO), a symbolic link or a file with more than one hard link is
// written in place, as renaming would change what writing it means. The name "-" is standard
// output: nothing is created, renamed or removed, and the stream is flushed but never closed,
// so several images can follow one another on it.
struct OutputFile {
    std::string name;            // as given
    std::string temporary_name;  // empty when written in place
    std::FILE *stream = nullptr;
    bool standard_output = false;
    unsigned permissions = 0;    // what the temporary file gets before it is renamed
    std::unique_ptr<char[]> buffer;  // the temporary file's stream's, freed once it is closed

    OutputFile() = default;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    // One that was never committed is closed and its temporary file removed.
    ~OutputFile();
};

// Creates the temporary file (or opens the in-place target) for writing. Throws a Failure with
// "Couldn't open %s for writing.\n" when that cannot be done, or when an existing file of the
// name may not be written. Only one output is open at a time: the temporary file is the one an
// interrupt removes.
void open_output(OutputFile &file, const std::string &name);

// The output name that means standard output.
inline bool is_standard_output(const std::string &name) { return name == "-"; }

// Flushes, syncs and closes the stream, then renames the temporary file onto the name. Throws
// a Failure with "Couldn't write %s.\n" after any failure, once the temporary file is removed.
void commit_output(OutputFile &file);

// Closes the stream and removes the temporary file; never throws.
void discard_output(OutputFile &file);

// Whether both names lead to one existing file (the same device and inode, links followed).
bool same_file(const char *first, const char *second);

// The same for what an open descriptor (standard output, say) writes to and a named file.
bool same_file(int descriptor, const char *name);

// From now on SIGINT, SIGTERM and SIGHUP (those not ignored) remove the open output's temporary
// file, write clear_line to line_fd when line_fd >= 0 (the progress line), and then end the
// process by the same signal with its default action. Call once, before the first render.
void install_interrupt_cleanup(int line_fd, const char *clear_line);
