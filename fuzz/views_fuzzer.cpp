// Any bytes as a view file: the reader throws a Failure or returns every view it counted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/views.h"
#include "fuzz/memory_file.h"
#include "geometry/diagnostics.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const MemoryFile file = open_memory(data, size);
    FUZZ_CHECK(file != nullptr);
    std::vector<View> views;
    int view_count = 0;
    try {
        read_views(file.get(), views, view_count);
    } catch (const Failure &failure) {
        FUZZ_CHECK(!failure.message.empty() && failure.message.back() == '\n');
        // Where it stopped is one line that a terminal shows as it is: nothing but printable text.
        const std::string &detail = failure.detail;
        FUZZ_CHECK(detail.size() > 1 && detail.back() == '\n');
        for (std::size_t i = 0; i + 1 < detail.size(); ++i) FUZZ_CHECK(detail[i] >= 0x20 && detail[i] <= 0x7e);
        return 0;
    }
    FUZZ_CHECK(views.size() == (view_count > 0 ? static_cast<std::size_t>(view_count) : 0));
    if (view_count > 0) {
        // Every name of a run has the width of the last one.
        const std::size_t width = view_file_name("f", view_count - 1, view_count).size();
        FUZZ_CHECK(view_file_name("f", 0, view_count).size() == width);
    }
    return 0;
}
