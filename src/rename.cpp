// minicase's rename: gives the file the name it was asked to, never
// replacing anything, and sees a change of case through where the disk
// ignores case. The command calls it once, and knows nothing of how.
//
// The words of the change of case:
//   folder        the file's own directory, opened once before the first
//                 step: every step names entries of it, never the typed path
//   detour        a name in the folder that is this run's own,
//                 .minicase-PID-XXXXXXXX (the process number and a part drawn
//                 for the run), through which a change of case goes in two
//                 renames where the disk will not make it in one
//   rename onto itself  a change of case in one step, where the system's
//                 rename that never replaces refuses it (a plain rename on
//                 POSIX, made only where the folder folds case)
//   stored spelling  the name as the directory holds it, which may differ in
//                 case from the one typed, or be a long name behind a short
//                 one
//   answering     a name in the directory that the file system may take
//                 for the file's old or new name, as it folds case
//   mark          what the command sees of the file (kind, size, time of its
//                 last change), by which it knows the file under the detour
//   look          a look-up of one name and its mark
//   left under the detour  what the command reports, with exit status 1,
//                 where neither the new name nor the old could be given back
//   kept writes   what another program wrote into the claim of the new name
//                 (where the disk needs one) before the file took its place,
//                 copied to a name of its own and reported, exit status 1
#include "rename.h"

#include <cstring>

#include "names.h"
#include "output.h"
#include "system.h"

namespace {

// What a look at one name found, by the file's mark.
enum class Sighting {
    the_file,
    // Something of another mark: another program's file, or the file
    // written to since.
    something_else,
    nothing,
    // The look failed, or found what may be the file where another name
    // may hold it too: the file may be there.
    cannot_tell,
};

// The names that a change of case works with, each the last component
// alone, so that a trailing separator cannot hide the name from a look-up
// or a listing; the rename the user asked for passes the separators on as
// typed. All of it lives in one block of memory.
struct CaseChange {
    Folder* folder;
    const char* typed;      // the typed last component, separators after it kept
    const char* new_typed;  // the new one, likewise
    bool names_directory;   // a separator was typed after the name
    char* directory;        // the path up to the last component
    char* existing;         // the last component alone
    char* new_name;         // the new last component alone
    char* stored_name;      // the existing name as the folder spells it
    char* detour;           // this run's own name in the folder, once needed
    char* spelling;         // room for a stored spelling of a name
    std::size_t spelling_room;
    char* kept;  // room for the name of another program's kept writes
    char* report;
    // What the command saw of the file before the first step: under the
    // detour's name it is known by this, not by any name.
    FileMark mark;
    // Where the detour was taken: whether every way out of it was refused
    // as taken, and whether any look since the first step could not tell
    // (then the file may be elsewhere, whatever a later look shows).
    bool names_taken;
    bool in_doubt;
    // Something was reported on standard error.
    bool reported;
};

// What a reading of the folder found beside the file.
struct FolderSurvey {
    int spelled_as_new;          // entries spelled exactly as the new name
    int matching_ignoring_case;  // entries equal to it but for A to Z
    // Entries the file system may take for the new name or the old one, as
    // it folds case, beyond A to Z too.
    int answering;
};

const char detour_prefix[] = ".minicase-";
// The digits of the largest process number a system may give (64 bits of
// it), a '-', the eight digits drawn for the run, and a NUL: a number cut
// short could be another process's detour.
const std::size_t process_id_digits = 20;
const std::size_t drawn_digits = 8;
const std::size_t detour_room = sizeof detour_prefix + process_id_digits + 1 + drawn_digits;
// A name for another program's kept writes, as the system gives it.
const std::size_t kept_room = 64;

// The reports: "minicase: OLD is now named DETOUR", then why; where a look
// could not tell, "may now be named" in its place, for the file may be
// there. And "minicase: what another program wrote to NEW as it became the
// file's name is now named KEPT", or "could not be kept".
const char report_start[] = "minicase: ";
const char report_certain[] = " is now named ";
const char report_uncertain[] = " may now be named ";
const char report_not_given_back[] =
    ": neither its new name nor its old one could be given back\r\n";
const char report_names_taken[] = ": its new name and its old one are taken by other files\r\n";
const char report_cannot_tell[] =
    ": the disk would not say for certain whether it is still there\r\n";
const char report_writes_start[] = "minicase: what another program wrote to ";
const char report_writes_kept[] = " as it became the file's name is now named ";
const char report_writes_lost[] = " as it became the file's name could not be kept\r\n";
const char report_end[] = "\r\n";

constexpr std::size_t larger(std::size_t a, std::size_t b) {
    return a > b ? a : b;
}

// The room for the words of either report beside its names, NUL included.
constexpr std::size_t report_words_room =
    larger(sizeof report_start + larger(sizeof report_certain, sizeof report_uncertain) +
               larger(sizeof report_not_given_back,
                      larger(sizeof report_names_taken, sizeof report_cannot_tell)),
           sizeof report_writes_start +
               larger(sizeof report_writes_kept, sizeof report_writes_lost) + sizeof report_end);

// A refusal that passes (a virus scanner or an indexer holding the file
// just after it got a new name) is tried again, over about a second in all.
const unsigned retry_pauses[] = {10, 20, 40, 80, 160, 320, 370};

bool prepare_case_change(const char* existing, const char* new_name, CaseChange* change);
void rename_and_see_case_through(CaseChange* change);

}  // namespace

RenameResult rename_to_new_case(const char* existing, const char* new_name) {
    CaseChange change = {};
    // The memory for the case change is taken first, so that running out of
    // it never leaves a rename half done.
    if (!prepare_case_change(existing, new_name, &change))
        return RenameResult::out_of_memory;
    // The folder is found by the typed path once; a folder that cannot be
    // opened is a rename that cannot be done, and as silent.
    // A path with no name in it (a root, a drive alone) names no file to
    // rename.
    change.folder = change.existing[0] != '\0' ? system_open_folder(change.directory) : nullptr;
    if (change.folder) {
        rename_and_see_case_through(&change);
        system_close_folder(change.folder);
    }
    system_release(change.directory);
    return change.reported ? RenameResult::reported : RenameResult::settled;
}

namespace {

// Lays out a CaseChange for `existing` and `new_name` (the same length, and
// the same but for the case of the last component) in memory of its own;
// false when there is none to be had.
bool prepare_case_change(const char* existing, const char* new_name, CaseChange* change) {
    std::size_t begin = 0;
    std::size_t end = 0;
    find_last_component(new_name, system_next_char, system_path_syntax(), &begin, &end);
    std::size_t leaf_room = end - begin + 1;
    std::size_t report_room = report_words_room + 2 * begin + end + larger(detour_room, kept_room);
    char* block = static_cast<char*>(
        system_allocate(begin + 1 + 4 * leaf_room + detour_room + kept_room + report_room));
    if (!block)
        return false;
    change->directory = block;
    change->existing = change->directory + begin + 1;
    change->new_name = change->existing + leaf_room;
    change->stored_name = change->new_name + leaf_room;
    change->spelling = change->stored_name + leaf_room;
    change->spelling_room = leaf_room;
    change->detour = change->spelling + leaf_room;
    change->kept = change->detour + detour_room;
    change->report = change->kept + kept_room;
    std::memcpy(change->directory, existing, begin);
    change->directory[begin] = '\0';
    std::memcpy(change->existing, existing + begin, end - begin);
    change->existing[end - begin] = '\0';
    std::memcpy(change->new_name, new_name + begin, end - begin);
    change->new_name[end - begin] = '\0';
    std::memcpy(change->stored_name, change->existing, leaf_room);
    change->detour[0] = '\0';
    change->typed = existing + begin;
    change->new_typed = new_name + begin;
    change->names_directory = existing[end] != '\0';
    return true;
}

bool typed_as_another_name(CaseChange* change);
void finish_case_change(RenameOutcome outcome, CaseChange* change);
RenameOutcome rename_and_keep_writes(CaseChange* change, const char* from, const char* to);

// The rename the user asked for, and what it takes to see the change of
// case through.
void rename_and_see_case_through(CaseChange* change) {
    // A file may answer to a second name, a short one ("REPORT~1.TXT" for
    // "Report for 2024.TXT"), and renamed by it would lose its long name to
    // the lowered short one: it keeps its name, as for any rename that
    // cannot be done.
    if (typed_as_another_name(change))
        return;
    RenameOutcome outcome = rename_and_keep_writes(change, change->typed, change->new_typed);
    bool case_in_doubt = outcome == RenameOutcome::claimed || outcome == RenameOutcome::name_taken;
    // The command is silent by design: scripts loop over many names and a
    // name that cannot be lowered is no reason to stop them, so what became
    // of the rename is never reported; it only tells whether the change of
    // case still has to be seen through. Only a file left under a name the
    // user never gave it, or another program's writes under such a name,
    // is worth a word, for then they are lost to their user.
    if (!case_in_doubt || std::strcmp(change->existing, change->new_name) == 0)
        return;
    finish_case_change(outcome, change);
}

bool survey_folder(CaseChange* change, FolderSurvey* survey);

// Whether the last component typed is not the name the folder lists for
// the file but another the system knows it by. Every short name the system
// makes holds a '~', so only such a name costs a look-up; a '~' that is the
// second byte of a double-byte character costs one for nothing.
bool typed_as_another_name(CaseChange* change) {
    if (std::strchr(change->existing, '~') == nullptr)
        return false;
    // A share's server may have made the name up for one its view cannot
    // show, and lists it as the file's own: nothing here tells it from a
    // name the file was given.
    if (system_may_make_up_names(change->folder))
        return true;
    // A look-up by a short name answers with the long one; by the file's
    // own name, with that name as the file system folds it, beyond A to Z
    // too ("äbc~1.TXT" for "Äbc~1.TXT").
    if (system_stored_spelling(change->folder, change->existing, change->spelling,
                               change->spelling_room))
        return !equal_ignoring_ascii_case(change->spelling, change->existing) &&
               system_compare_names(change->folder, change->spelling, change->existing) !=
                   NameMatch::same;
    // A file system that gives a file no second name holds none to type.
    if (system_keeps_one_name_a_file(change->folder))
        return false;
    // Where no look-up tells the stored spelling (or the long name does not
    // fit the room of the short one), the listing does: a name it lacks but
    // for case is not the file's own. Nor is one in a folder that cannot be
    // read, for nothing then tells it from another name.
    FolderSurvey survey = {};
    return !survey_folder(change, &survey) || survey.matching_ignoring_case == 0;
}

bool only_the_file_answers(CaseChange* change);
bool listed_as_new(CaseChange* change);
bool change_case_by_detour(CaseChange* change);
void report_stranded(CaseChange* change);

// After a rename that differs only in case: makes the disk show the new
// spelling where the rename did not.
void finish_case_change(RenameOutcome outcome, CaseChange* change) {
    if (outcome == RenameOutcome::claimed) {
        // One look-up of the one name costs the same in any folder, and
        // where the rename did its job it is all that is added.
        if (!system_stored_spelling(change->folder, change->new_name, change->spelling,
                                    change->spelling_room))
            return;
        if (std::strcmp(change->spelling, change->new_name) == 0)
            return;
    }
    // The rename was refused, or done without changing the case: either way
    // it goes on only when the name is the file's own, and nothing else in
    // the folder could take the file's place under either name.
    if (!only_the_file_answers(change))
        return;
    if (system_rename_onto_itself(change->folder, change->existing, change->new_name) &&
        listed_as_new(change))
        return;
    // Some systems move a link by copying what it points to (Wine does, from
    // one device to another): a link is never taken through the detour.
    if (change->mark.kind == FileKind::link)
        return;
    // Between the detour's two steps the file bears a name its user never
    // gave it: an interrupt waits until it has one of its own again, or
    // until its user has been told where it is.
    system_hold_interrupts();
    if (!change_case_by_detour(change))
        report_stranded(change);
    system_release_interrupts();
}

bool same_mark(const FileMark& a, const FileMark& b) {
    return a.kind == b.kind && a.size == b.size && a.changed == b.changed;
}

// Whether the file itself, and nothing else, answers to the new name: the
// folder holds no entry spelled as the new name, exactly one that matches
// it ignoring case, nothing else that the file system may take for either
// name, and both names show the same file. A system's look-up may answer
// with whatever spelling it was asked for, so only the listing tells. What
// the old name shows is the file's mark from here on.
bool only_the_file_answers(CaseChange* change) {
    FolderSurvey survey = {};
    if (!survey_folder(change, &survey) || survey.spelled_as_new != 0 ||
        survey.matching_ignoring_case != 1 || survey.answering != 1)
        return false;
    FileMark by_new_name = {};
    if (system_mark_file(change->folder, change->existing, &change->mark) != LookUp::found ||
        system_mark_file(change->folder, change->new_name, &by_new_name) != LookUp::found ||
        !same_mark(change->mark, by_new_name))
        return false;
    // A separator after the name names a directory only: a file so typed
    // stays as it is, as the rename asked for left it.
    return !change->names_directory || change->mark.kind == FileKind::directory;
}

// Whether the folder now holds the new name as spelled.
bool listed_as_new(CaseChange* change) {
    FolderSurvey survey = {};
    return survey_folder(change, &survey) && survey.spelled_as_new == 1;
}

bool may_answer_to(Folder* folder, const char* entry, const char* name);

// Reads the folder into *survey, and keeps the spelling of the entry that
// matches the new name ignoring case as the stored name; false when the
// folder cannot be read, or its listing ends in an error, for a part of it
// tells nothing of the rest.
bool survey_folder(CaseChange* change, FolderSurvey* survey) {
    Listing* listing = system_open_listing(change->folder);
    if (!listing)
        return false;
    *survey = FolderSurvey{};
    while (const char* entry = system_next_entry(listing)) {
        // Whole names are compared: "Report.TXT.bak" is no spelling of
        // "report.txt", however it begins.
        if (std::strcmp(entry, change->new_name) == 0)
            ++survey->spelled_as_new;
        if (equal_ignoring_ascii_case(entry, change->new_name)) {
            ++survey->matching_ignoring_case;
            // Equal but for case, it has the same length as the name.
            std::memcpy(change->stored_name, entry, std::strlen(entry));
        }
        // The old name and the new differ only in A to Z, which every file
        // system that ignores case folds: what may answer to one may answer
        // to the other.
        if (may_answer_to(change->folder, entry, change->new_name))
            ++survey->answering;
    }
    return system_close_listing(listing);
}

// Whether the file system may take the folder's `entry` for `name`: it
// folds A to Z wherever it folds case, and beyond them as it says; where
// it cannot say, as the names alone suggest it may.
bool may_answer_to(Folder* folder, const char* entry, const char* name) {
    if (equal_ignoring_ascii_case(entry, name))
        return true;
    NameMatch match = system_compare_names(folder, entry, name);
    if (match == NameMatch::cannot_tell)
        match = guess_how_names_fold(entry, name);
    return match != NameMatch::different;
}

// Gives the change its detour's name: this run's own, for the process
// number alone is shared by the first process of every container, and a
// name left by an earlier run that was killed would keep every later one
// from changing case.
void name_the_detour(CaseChange* change) {
    char* at = append_text(change->detour, detour_prefix);
    at = append_number(at, system_process_id(), 10, 1);
    at = append_text(at, "-");
    (void)append_number(at, system_random_number() & 0xFFFFFFFFUL, 16, drawn_digits);
}

// Tells where another program's writes into the new name's claim went,
// so that it or its user can find them.
void report_kept_writes(CaseChange* change) {
    bool kept =
        system_kept_writes(change->folder, change->kept, kept_room) && change->kept[0] != '\0';
    // The room was counted for the names and the longest words between.
    char* at = append_text(change->report, report_writes_start);
    at = append_text(at, change->directory);
    at = append_text(at, change->new_name);
    if (kept) {
        at = append_text(at, report_writes_kept);
        at = append_text(at, change->directory);
        at = append_text(at, change->kept);
        (void)append_text(at, report_end);
    } else {
        (void)append_text(at, report_writes_lost);
    }
    write_report(change->report);
    change->reported = true;
}

// Renames once, and tells of another program's writes that the rename's
// claim of the new name caught.
RenameOutcome rename_and_keep_writes(CaseChange* change, const char* from, const char* to) {
    RenameOutcome outcome = system_rename(change->folder, from, to);
    if (outcome != RenameOutcome::renamed_keeping_writes)
        return outcome;
    report_kept_writes(change);
    return RenameOutcome::renamed;
}

RenameOutcome rename_patiently(CaseChange* change, const char* from, const char* to);

// What stands under `name`. The file is known there by what the command
// saw of it before the first step, never by a name: another program may
// make any name at any moment, the file's own and the detour's too. But
// another program may also write to the file meanwhile, and change what is
// seen of it: something else under the name may be the file.
Sighting sight(const CaseChange& change, const char* name) {
    FileMark mark = {};
    switch (system_mark_file(change.folder, name, &mark)) {
    case LookUp::found:
        return same_mark(mark, change.mark) ? Sighting::the_file : Sighting::something_else;
    case LookUp::absent:
        return Sighting::nothing;
    case LookUp::failed:
        break;
    }
    return Sighting::cannot_tell;
}

// Whether `other`, the name at the other end of a step that said
// `outcome`, may hold the file. A name taken holds another program's file;
// otherwise anything under it may be the file, written to meanwhile, and a
// look that fails may hide it.
bool may_hold_the_file(const CaseChange& change, const char* other, RenameOutcome outcome) {
    switch (sight(change, other)) {
    case Sighting::nothing:
        return false;
    case Sighting::something_else:
        return outcome != RenameOutcome::name_taken;
    case Sighting::the_file:
    case Sighting::cannot_tell:
        break;
    }
    return true;
}

// The look under the detour after a step between it and `other`: the file
// there, nothing of ours, or what cannot be told. Something else under the
// detour may be the file written to meanwhile. Where a disk keeps times
// coarsely (exFAT, to the second), another file of the same size made in
// the same second bears the same mark: where the other name may hold the
// file too, which is the file cannot be told. A doubt stays for the rest of
// the detour.
Sighting look_after_step(CaseChange* change, const char* other, RenameOutcome outcome) {
    Sighting look = sight(*change, change->detour);
    if (look == Sighting::something_else ||
        (look == Sighting::the_file && may_hold_the_file(*change, other, outcome)))
        look = Sighting::cannot_tell;
    change->in_doubt = change->in_doubt || look == Sighting::cannot_tell;
    return look;
}

// Renames the file from the detour to `name`, patiently, and looks where it
// is. A step may claim what it did not do (network shares and sync clients
// report renames they never made), or fail and have done it, so what it
// says never decides: the look does. Whether the file left the detour.
bool step_out_of_detour(CaseChange* change, const char* name) {
    RenameOutcome outcome = rename_patiently(change, change->detour, name);
    change->names_taken = change->names_taken && outcome == RenameOutcome::name_taken;
    return look_after_step(change, name, outcome) == Sighting::nothing;
}

// Changes the case through the detour, a name that is this run's own, in
// two renames that never replace anything; false where the file is, or
// may be, left under the detour. While a look cannot tell, the file may be
// under the detour, and every way out of it is tried: a rename out of the
// detour to a name the file system reads as the file's own takes nothing
// but the file, for the file itself holds that name wherever it is not
// under the detour.
bool change_case_by_detour(CaseChange* change) {
    name_the_detour(change);
    // The first step stands for the rename the user asked for: its failure
    // is as silent and as final. The detour's name taken, another file bears
    // it, whatever it looks like; otherwise the look tells whether the file
    // went, whatever the step says.
    RenameOutcome first_step = rename_and_keep_writes(change, change->existing, change->detour);
    if (first_step == RenameOutcome::name_taken)
        return true;
    if (look_after_step(change, change->existing, first_step) == Sighting::nothing)
        return true;
    change->names_taken = true;
    // One look is all: a file system that gives a name back its old
    // spelling for a while after a rename would do so again, and the file is
    // there once under either spelling.
    if (step_out_of_detour(change, change->new_name))
        return true;
    // The file must not stay under a third name: it goes back to the one it
    // had, spelled as it was stored rather than as it was typed.
    if (step_out_of_detour(change, change->stored_name))
        return true;
    // Seen through FUSE, a file system may hold on to a spelling it was
    // just asked about, and refuse it for a moment; the spelling the file
    // gave up a moment ago is free for certain. Should even that be taken
    // by now, the detour is all that is left, and replacing the newcomer
    // would be worse.
    return std::strcmp(change->stored_name, change->existing) != 0 &&
           step_out_of_detour(change, change->existing);
}

RenameOutcome rename_patiently(CaseChange* change, const char* from, const char* to) {
    RenameOutcome outcome = rename_and_keep_writes(change, from, to);
    for (unsigned pause : retry_pauses) {
        if (outcome != RenameOutcome::refused_for_now)
            break;
        system_pause(pause);
        outcome = rename_and_keep_writes(change, from, to);
    }
    return outcome;
}

// Tells where the file went, so that its user can find it, and why it is
// there. The report names the detour as certain only where a look, made
// just before it is written, finds the file there; where the file is gone
// from it (another run or program moved it on), the file is under a name
// of someone's choosing and there is nothing to tell.
void report_stranded(CaseChange* change) {
    Sighting last_look = sight(*change, change->detour);
    if (last_look == Sighting::nothing)
        return;
    bool certain = !change->in_doubt && last_look == Sighting::the_file;
    const char* reason = !certain              ? report_cannot_tell
                         : change->names_taken ? report_names_taken
                                               : report_not_given_back;
    // The room was counted for both names and the longest words between.
    char* at = append_text(change->report, report_start);
    at = append_text(at, change->directory);
    at = append_text(at, change->stored_name);
    at = append_text(at, certain ? report_certain : report_uncertain);
    at = append_text(at, change->directory);
    at = append_text(at, change->detour);
    (void)append_text(at, reason);
    write_report(change->report);
    change->reported = true;
}

}  // namespace
