// The kinds of disk the change of case meets, laid out on the fake file
// system, for the tests that run the command over them.
#ifndef MINICASE_FAKE_DISKS_H
#define MINICASE_FAKE_DISKS_H

#include <utility>
#include <vector>

#include "fake_system.h"

inline FakeFileSystem disk(bool ignores_case, CaseRename case_rename, bool reports_only,
                           std::vector<FakeEntry> entries) {
    FakeFileSystem made;
    made.ignores_case = ignores_case;
    made.case_rename = case_rename;
    made.reports_only = reports_only;
    made.entries = std::move(entries);
    return made;
}

// A disk that tells case apart (ext4): the rename itself changes the case.
inline FakeFileSystem case_sensitive(std::vector<FakeEntry> entries) {
    return disk(false, case_rename_works, false, std::move(entries));
}

// NTFS: the rename itself changes the case.
inline FakeFileSystem ntfs(std::vector<FakeEntry> entries) {
    return disk(true, case_rename_works, true, std::move(entries));
}

// A disk that folds case and whose rename claims a change of case alone
// done without making it (what the Windows test build's rename does, and
// what Wine does in a Linux directory; doc/windows.md says what is known of
// FAT and exFAT).
inline FakeFileSystem claims_case_change(std::vector<FakeEntry> entries) {
    return disk(true, case_rename_does_nothing, true, std::move(entries));
}

// A no-replace rename on a file system that ignores case: the new name is
// taken, by the file itself.
inline FakeFileSystem refusing(std::vector<FakeEntry> entries, bool respell_works) {
    FakeFileSystem made = disk(true, case_rename_refused, false, std::move(entries));
    made.respell_works = respell_works;
    return made;
}

// A directory that holds names its file system folds together beyond A to
// Z (a share whose server keeps both, Wine in a Linux directory), and whose
// system can or cannot say so.
inline FakeFileSystem folding(FakeFileSystem made, bool compares_names) {
    made.folds_beyond_ascii = true;
    made.compares_names = compares_names;
    return made;
}

// A directory that tells case apart, where the rename still finds names
// ignoring case (Wine in a Linux directory).
inline FakeFileSystem case_sensitive_directory(std::vector<FakeEntry> entries) {
    return disk(true, case_rename_does_nothing, true, std::move(entries));
}

#endif  // MINICASE_FAKE_DISKS_H
