// Renames on POSIX that never replace anything, where the system offers no
// such rename itself: every name is an entry of one opened folder.
#ifndef MINICASE_RENAME_POSIX_H
#define MINICASE_RENAME_POSIX_H

// Where the writes went that another program made into a claim of the new
// name between the claim and the rename onto it.
struct KeptWrites {
    bool came;  // some bytes were written into the claim
    // Their own name in the folder, or "" where they could not be kept.
    char name[64];
};

// What rename_refusing_to_replace() answers where the kernel or the file
// system offers no such rename.
const int rename_not_offered = -1;

// The system's own rename of the entry `from` of the folder open as
// `folder` to `to` that refuses to replace anything: 0, the error (EEXIST
// for a name taken), or rename_not_offered. Separators typed after either
// name are passed on.
int rename_refusing_to_replace(int folder, const char* from, const char* to);

// The same rename in two steps, for where the system offers none: through
// a hard link, or else onto a claim. Between the two the file has two
// names, or its new name is an empty claim: the caller holds signals until
// it returns. Returns 0 or the error; where the rename went onto a claim
// that another program wrote into, *kept says what became of what it wrote.
int rename_in_two_steps(int folder, const char* from, const char* to, KeptWrites* kept);

// The steps of the same rename where neither the system's rename that
// refuses to replace nor a hard link can be had: the name claimed with an
// empty entry of the command's own, then the file renamed onto the claim.
int rename_onto_claim(int folder, const char* from, const char* to, KeptWrites* kept);

// A number drawn afresh, for names that are this run's own even where
// another run had the same process number.
unsigned long draw_random_number();

#endif  // MINICASE_RENAME_POSIX_H
