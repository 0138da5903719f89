// What the command writes: the usage text on standard output, and its
// reports, one line each, on standard error.
#ifndef MINICASE_OUTPUT_H
#define MINICASE_OUTPUT_H

// Writes the usage text to standard output, each line checked before the
// next; false, after a report of why on standard error, when a write fails.
bool print_usage();

// Writes one line to standard error, as the command's reports go; a failure
// to write it has nobody left to be told.
void write_report(const char* report);

// The report of running out of memory, which needs none.
void report_out_of_memory();

#endif  // MINICASE_OUTPUT_H
