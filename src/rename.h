// minicase's rename: the file to the same name in other capitals, never
// replacing anything, with the change of case seen through on a disk that
// ignores case. rename.cpp says how, and what its words mean.
#ifndef MINICASE_RENAME_H
#define MINICASE_RENAME_H

// What became of the rename, as far as the command must know: whether it
// worked or was refused, the command says nothing of it.
enum class RenameResult {
    // The file has a name of its own: the new one, or the one it had.
    settled,
    // There was no memory for the names a change of case needs; nothing was
    // touched.
    out_of_memory,
    // A report on standard error says what the user must know: that the
    // file is, or may be, under the detour's name, or where what another
    // program wrote into the new name's claim went.
    reported,
};

// Renames `existing` to `new_name`, the same path with other capitals in
// its last component, and sees the change of case through.
RenameResult rename_to_new_case(const char* existing, const char* new_name);

#endif  // MINICASE_RENAME_H
