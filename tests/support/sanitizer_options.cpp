// Sanitizer builds: a refused huge allocation must reach the code under test as a failure to
// allocate, as in a plain build, instead of stopping the test program.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
