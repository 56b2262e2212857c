// Running out of memory end to end: under any address-space limit the program renders the image
// it renders without one, or says it is out of memory with status 1; it is never killed.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "cli/program.h"
#include "support/temp_dir.h"

namespace {
// Enough spheres that the scene is read and indexed by several threads, in a file larger than
// the pieces the reader shares out; small enough to write and render in a blink.
std::string crowd_scene(int count) {
    std::string text =
        "RESOLUTION: 40 30\nFIELD_OF_VIEW: 60\nBACKGROUND: 0.1 0.1 0.2\nMAX_BOUNCES: 1\nNUM_LIGHTS: 1\n"
        "LIGHT\nPOSITION: 0 30 10\nDIRECTION: 0 -1 -0.5\nINTENSITY: 1 1 1\nEXPONENT: 1\nCUTOFF: 180\nENDLIGHT\n"
        "NUM_SPHERES: " + std::to_string(count) + "\n";
    std::mt19937 random(5);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    char block[400];
    for (int i = 0; i < count; ++i) {
        std::snprintf(block, sizeof block,
                      "SPHERE\nCENTER: %.4f %.4f %.4f\nRADIUS: 0.05\nDIFFUSE_COLOR: 0.8 0.5 0.3\n"
                      "DIFFUSE_COEFFICIENT: 0.7\nSPECULAR_COLOR: 1 1 1\nSPECULAR_COEFFICIENT: 0.2\n"
                      "SPECULAR_EXPONENT: 8\nENDSPHERE\n",
                      unit(random) * 20.0, unit(random) * 15.0, -40.0 + unit(random) * 20.0);
        text += block;
    }
    return text;
}
}  // namespace

TEST(OutOfMemory, EveryAddressSpaceLimitEndsInTheImageOrTheMessage) {
    if (test_support::address_sanitizer)
        GTEST_SKIP() << "the address sanitizer reserves far more address space at start-up than these limits";
    const test_support::TempDir folder;
    test_support::write_file(folder / "crowd.rt3", crowd_scene(120000));
    const auto unlimited = test_support::run_program({"crowd.rt3", "reference.ppm"}, folder.path());
    ASSERT_EQ(unlimited.status, 0) << unlimited.err;
    const std::string reference = test_support::read_file(folder / "reference.ppm");

    // From too little to hold the spheres, through reading, indexing and starting threads, to
    // plenty. A thread that cannot be started leaves its work to the others.
    const int limits_mb[] = {24, 40, 55, 70, 85, 100, 115, 130, 160, 400};
    for (const char *threads : {"1", "4", ""}) {
        for (int limit : limits_mb) {
            SCOPED_TRACE(std::to_string(limit) + " MiB, threads " + (*threads ? threads : "all"));
            std::vector<std::string> arguments = {"crowd.rt3", "out.ppm"};
            if (*threads) arguments.insert(arguments.begin(), {"--threads", threads});
            test_support::ProgramSetup setup;
            setup.address_space = static_cast<rlim_t>(limit) << 20;
            std::remove((folder / "out.ppm").c_str());
            const auto run = test_support::run_program(arguments, folder.path(), setup);
            ASSERT_EQ(run.signal, 0) << "killed by signal " << run.signal << ": " << run.err;
            if (run.status == 0) {
                EXPECT_EQ(run.err, "");
                EXPECT_TRUE(test_support::read_file(folder / "out.ppm") == reference) << "another image";
            } else {
                EXPECT_EQ(run.status, 1);
                EXPECT_TRUE(run.err == "Out of memory\n" || run.err == "Couldn't allocate spheres.\n") << run.err;
                EXPECT_FALSE(test_support::exists(folder / "out.ppm"));
            }
            // The table reaches both outcomes.
            if (limit == limits_mb[0]) {
                EXPECT_EQ(run.status, 1);
            }
            if (limit == limits_mb[sizeof limits_mb / sizeof limits_mb[0] - 1]) {
                EXPECT_EQ(run.status, 0);
            }
        }
    }
}
