// scan_doubles: sscanf for the reader's "%lf" formats, without its cost on plain numbers.
#pragma once

// Returns what std::sscanf(line, format, ...) returns and stores what it stores, for formats
// made only of white space, ordinary characters and "%lf" conversions (one or three pointers).
// Numbers spelt the plain way (an optional sign, digits with an optional point, an optional
// exponent with digits, then white space or the end of the line) are converted here; any
// other spelling, any other format and any line that ends early go to sscanf itself.
int scan_doubles(const char *line, const char *format, double *value);
int scan_doubles(const char *line, const char *format, double *x, double *y, double *z);
