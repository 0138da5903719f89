// minicase: gives one file a lower-case name.
#ifndef MINICASE_H
#define MINICASE_H

// The entry routine, which each platform's own entry calls: counts the
// arguments, then renames or prints the usage text. Returns the exit status.
int run_minicase();

#endif  // MINICASE_H
