// Scratch folders and small file helpers for tests that read and write real files.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

namespace test_support {

// A fresh folder per test, removed afterwards: CTest runs the cases in parallel processes, so
// fixed names in one shared folder would race.
class TempDir {
public:
    TempDir() {
        std::string pattern = testing::TempDir() + "raytrace_XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void write_file(const std::string &path, const std::string &contents) {
    std::ofstream out(path, std::ios::binary);
    out << contents;
}

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool exists(const std::string &path) { return std::filesystem::exists(path); }

// Whether one allocation of count elements of the given size succeeds on this machine right
// now: the reader takes each array in one such allocation.
inline bool can_allocate(std::size_t count, std::size_t element_size) {
    try {
        ::operator delete(::operator new(count * element_size));
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

}  // namespace test_support
