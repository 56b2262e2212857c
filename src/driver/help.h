// help_text: what --help prints.
#pragma once
#include <string>

// The usage text, the options, the two file formats and the exit statuses, with the program
// name as invoked.
std::string help_text(const char *program);
