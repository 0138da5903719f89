// minicase's rename: gives the file the name it was asked to, never
// replacing anything, and sees a change of case through where the disk
// ignores case. The command calls it once, and knows nothing of how.
//
// The words of the change of case:
//   detour        a name in the file's own directory that is nobody's,
//                 .minicase-PID, through which a change of case goes in two
//                 renames where the disk will not make it in one
//   respell       a change of case in one step, where the system has one
//                 beyond the rename (a plain rename on POSIX, made only where
//                 the directory folds case)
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
#include "rename.h"

#include <cstdio>
#include <cstring>

#include "names.h"
#include "output.h"
#include "system.h"

namespace {

// What a change of case came to.
enum class CaseOutcome {
    // The file has a name of its own: the new one, or one it had before.
    settled,
    // The file is, or may be, left under the detour's name, which its user
    // never gave.
    stranded,
};

// What a look under the detour's name found there.
enum class DetourLook {
    the_file,
    // Nothing, or another program's file.
    no_file_of_ours,
    // The look failed, or found something that may be the file: the file
    // may be there.
    cannot_tell,
};

// What a look at one name found, by the file's mark.
enum class Sighting {
    the_file,
    // Something of another mark: another program's file, or the file
    // written to since.
    something_else,
    nothing,
    // The look itself failed.
    cannot_tell,
};

// The names that a change of case works with, each cut off after the last
// component, so that a trailing separator cannot hide the name from a look-up
// or a listing. All of it lives in one block of memory.
struct CaseChange {
    char* existing;
    const char* typed_leaf;  // the last component of existing
    bool names_directory;    // a separator was typed after it
    char* new_name;
    const char* new_leaf;  // the last component of new_name
    char* directory;       // the path up to the last component
    char* detour;          // a name in the same directory that is nobody's
    char* stored_name;     // the existing name as the directory spells it
    char* spelling;        // room for the stored spelling of new_leaf
    std::size_t spelling_room;
    char* report;  // room for the report of a file left under the detour
    // What the command saw of the file before the first step: under the
    // detour's name it is known by this, not by any name.
    FileMark mark;
    // Where the detour was taken: whether every way out of it was refused
    // as taken, and whether any look since the first step could not tell
    // (then the file may be elsewhere, whatever a later look shows).
    bool names_taken;
    bool in_doubt;
};

// What a reading of the directory found beside the file.
struct DirectorySurvey {
    int spelled_as_new;          // entries spelled exactly as the new name
    int matching_ignoring_case;  // entries equal to it but for A to Z
    // Entries the file system may take for the new name or the old one, as
    // it folds case, beyond A to Z too.
    int answering;
};

const char detour_prefix[] = ".minicase-";
// The digits of the largest process number a system may give (64 bits of
// it), and a NUL: a number cut short could be another process's detour.
const std::size_t process_id_room = 21;

// The report of a file left under the detour: "minicase: OLD is now named
// DETOUR", then why; where a look could not tell, "may now be named" in its
// place, for the file may be there.
const char report_start[] = "minicase: ";
const char report_certain[] = " is now named ";
const char report_uncertain[] = " may now be named ";
const char report_not_given_back[] =
    ": neither its new name nor its old one could be given back\r\n";
const char report_names_taken[] = ": its new name and its old one are taken by other files\r\n";
const char report_cannot_tell[] =
    ": the disk would not say for certain whether it is still there\r\n";

constexpr std::size_t larger(std::size_t a, std::size_t b) {
    return a > b ? a : b;
}

// The room for the words of the report beside the two names, NUL included.
constexpr std::size_t report_words_room =
    sizeof report_start + larger(sizeof report_certain, sizeof report_uncertain) +
    larger(sizeof report_not_given_back,
           larger(sizeof report_names_taken, sizeof report_cannot_tell));

// A refusal that passes (a virus scanner or an indexer holding the file
// just after it got a new name) is tried again, over about a second in all.
const unsigned retry_pauses[] = {10, 20, 40, 80, 160, 320, 370};

bool prepare_case_change(const char* existing, const char* new_name, CaseChange* change);
CaseOutcome rename_and_see_case_through(const char* existing, const char* new_name,
                                        CaseChange* change);

}  // namespace

RenameResult rename_to_new_case(const char* existing, const char* new_name) {
    CaseChange change = {};
    // The memory for the case change is taken first, so that running out of
    // it never leaves a rename half done.
    if (!prepare_case_change(existing, new_name, &change))
        return RenameResult::out_of_memory;
    CaseOutcome result = rename_and_see_case_through(existing, new_name, &change);
    system_release(change.existing);
    return result == CaseOutcome::stranded ? RenameResult::left_under_detour
                                           : RenameResult::settled;
}

namespace {

// Lays out a CaseChange for `existing` and `new_name` (the same length, and
// the same but for the case of the last component) in memory of its own;
// false when there is none to be had.
bool prepare_case_change(const char* existing, const char* new_name, CaseChange* change) {
    std::size_t begin = 0;
    std::size_t end = 0;
    find_last_component(new_name, system_next_char, system_path_syntax(), &begin, &end);
    std::size_t detour_size = begin + sizeof detour_prefix - 1 + process_id_room;
    std::size_t spelling_room = end - begin + 1;
    std::size_t report_room = report_words_room + end + detour_size;
    char* block = static_cast<char*>(
        system_allocate(4 * (end + 1) + detour_size + spelling_room + report_room));
    if (!block)
        return false;
    change->existing = block;
    change->new_name = change->existing + end + 1;
    change->directory = change->new_name + end + 1;
    change->stored_name = change->directory + end + 1;
    change->detour = change->stored_name + end + 1;
    change->spelling = change->detour + detour_size;
    change->spelling_room = spelling_room;
    change->report = change->spelling + spelling_room;
    std::memcpy(change->existing, existing, end);
    change->existing[end] = '\0';
    change->names_directory = existing[end] != '\0';
    std::memcpy(change->new_name, new_name, end);
    change->new_name[end] = '\0';
    change->new_leaf = change->new_name + begin;
    change->typed_leaf = change->existing + begin;
    std::memcpy(change->directory, new_name, begin);
    change->directory[begin] = '\0';
    std::memcpy(change->stored_name, change->existing, end + 1);
    std::memcpy(change->detour, new_name, begin);
    // The room was counted for the longest process number.
    (void)std::snprintf(change->detour + begin, detour_size - begin, "%s%lu", detour_prefix,
                        system_process_id());
    return true;
}

bool typed_as_another_name(CaseChange* change);
CaseOutcome finish_case_change(RenameOutcome outcome, CaseChange* change);

// The rename the user asked for, and what it takes to see the change of
// case through.
CaseOutcome rename_and_see_case_through(const char* existing, const char* new_name,
                                        CaseChange* change) {
    // A file may answer to a second name, a short one ("REPORT~1.TXT" for
    // "Report for 2024.TXT"), and renamed by it would lose its long name to
    // the lowered short one: it keeps its name, as for any rename that
    // cannot be done.
    if (typed_as_another_name(change))
        return CaseOutcome::settled;
    RenameOutcome outcome = system_rename(existing, new_name);
    bool case_in_doubt = outcome == RenameOutcome::claimed || outcome == RenameOutcome::name_taken;
    // The command is silent by design: scripts loop over many names and a
    // name that cannot be lowered is no reason to stop them, so what became
    // of the rename is never reported; it only tells whether the change of
    // case still has to be seen through. Only a file left under a name the
    // user never gave it is worth a word, for then it is lost to its user.
    if (!case_in_doubt || std::strcmp(existing, new_name) == 0)
        return CaseOutcome::settled;
    return finish_case_change(outcome, change);
}

bool survey_directory(CaseChange* change, DirectorySurvey* survey);

// Whether the last component typed is not the name the directory lists for
// the file but another the system knows it by. Every short name the system
// makes holds a '~', so only such a name costs a look-up; a '~' that is the
// second byte of a double-byte character costs one for nothing.
bool typed_as_another_name(CaseChange* change) {
    if (std::strchr(change->typed_leaf, '~') == nullptr)
        return false;
    // A look-up by a short name answers with the long one; by the file's
    // own name, with that name as the file system folds it, beyond A to Z
    // too ("äbc~1.TXT" for "Äbc~1.TXT").
    if (system_stored_spelling(change->existing, change->spelling, change->spelling_room))
        return !equal_ignoring_ascii_case(change->spelling, change->typed_leaf) &&
               system_compare_names(change->spelling, change->typed_leaf) != NameMatch::same;
    // Where no look-up tells the stored spelling (or the long name does not
    // fit the room of the short one), the listing does: a name it lacks but
    // for case is not the file's own. Nor is one in a directory that cannot
    // be read, for nothing then tells it from another name.
    DirectorySurvey survey = {};
    return !survey_directory(change, &survey) || survey.matching_ignoring_case == 0;
}

bool only_the_file_answers(CaseChange* change);
bool listed_as_new(CaseChange* change);
CaseOutcome change_case_by_detour(CaseChange* change);
void report_stranded(const CaseChange& change);

// After a rename that differs only in case: makes the disk show the new
// spelling where the rename did not.
CaseOutcome finish_case_change(RenameOutcome outcome, CaseChange* change) {
    if (outcome == RenameOutcome::claimed) {
        // One look-up of the one name costs the same in any directory, and
        // where the rename did its job it is all that is added.
        if (!system_stored_spelling(change->new_name, change->spelling, change->spelling_room))
            return CaseOutcome::settled;
        if (std::strcmp(change->spelling, change->new_leaf) == 0)
            return CaseOutcome::settled;
    }
    // The rename was refused, or done without changing the case: either way
    // it goes on only when the name is the file's own, and nothing else in
    // the directory could take the file's place under either name.
    if (!only_the_file_answers(change))
        return CaseOutcome::settled;
    if (system_respell(change->existing, change->new_name) && listed_as_new(change))
        return CaseOutcome::settled;
    // Some systems move a link by copying what it points to (Wine does, from
    // one device to another): a link is never taken through the detour.
    if (change->mark.kind == FileKind::link)
        return CaseOutcome::settled;
    // Between the detour's two steps the file bears a name its user never
    // gave it: an interrupt waits until it has one of its own again, or
    // until its user has been told where it is.
    system_hold_interrupts();
    CaseOutcome result = change_case_by_detour(change);
    if (result == CaseOutcome::stranded)
        report_stranded(*change);
    system_release_interrupts();
    return result;
}

bool same_mark(const FileMark& a, const FileMark& b) {
    return a.kind == b.kind && a.size == b.size && a.changed == b.changed;
}

// Whether the file itself, and nothing else, answers to the new name: the
// directory holds no entry spelled as the new name, exactly one that
// matches it ignoring case, nothing else that the file system may take for
// either name, and both names show the same file. A system's look-up may
// answer with whatever spelling it was asked for, so only the listing tells.
// What the old name shows is the file's mark from here on.
bool only_the_file_answers(CaseChange* change) {
    DirectorySurvey survey = {};
    if (!survey_directory(change, &survey) || survey.spelled_as_new != 0 ||
        survey.matching_ignoring_case != 1 || survey.answering != 1)
        return false;
    FileMark by_new_name = {};
    if (system_mark_file(change->existing, &change->mark) != LookUp::found ||
        system_mark_file(change->new_name, &by_new_name) != LookUp::found ||
        !same_mark(change->mark, by_new_name))
        return false;
    // A separator after the name names a directory only: a file so typed
    // stays as it is, as the rename asked for left it.
    return !change->names_directory || change->mark.kind == FileKind::directory;
}

// Whether the directory now holds the new name as spelled.
bool listed_as_new(CaseChange* change) {
    DirectorySurvey survey = {};
    return survey_directory(change, &survey) && survey.spelled_as_new == 1;
}

bool may_answer_to(const char* entry, const char* name);

// Reads the directory into *survey, and keeps the spelling of the entry that
// matches the new name ignoring case as the stored name; false when the
// directory cannot be read, or its listing ends in an error, for a part of
// it tells nothing of the rest.
bool survey_directory(CaseChange* change, DirectorySurvey* survey) {
    Listing* listing = system_open_listing(change->directory);
    if (!listing)
        return false;
    *survey = DirectorySurvey{};
    while (const char* entry = system_next_entry(listing)) {
        // Whole names are compared: "Report.TXT.bak" is no spelling of
        // "report.txt", however it begins.
        if (std::strcmp(entry, change->new_leaf) == 0)
            ++survey->spelled_as_new;
        if (equal_ignoring_ascii_case(entry, change->new_leaf)) {
            ++survey->matching_ignoring_case;
            // Equal but for case, it has the same length as the name.
            std::memcpy(change->stored_name + (change->new_leaf - change->new_name), entry,
                        std::strlen(entry));
        }
        // The old name and the new differ only in A to Z, which every file
        // system that ignores case folds: what may answer to one may answer
        // to the other.
        if (may_answer_to(entry, change->new_leaf))
            ++survey->answering;
    }
    return system_close_listing(listing);
}

// Whether the file system may take the directory's `entry` for `name`: it
// folds A to Z wherever it folds case, and beyond them as it says, or may
// where it cannot tell.
bool may_answer_to(const char* entry, const char* name) {
    return equal_ignoring_ascii_case(entry, name) ||
           system_compare_names(entry, name) != NameMatch::different;
}

RenameOutcome rename_patiently(const char* existing, const char* new_name);

// What stands under the detour's name. The file is known there by what the
// command saw of it before the first step, never by a name: another program
// may make any name at any moment, the file's own and the detour's too. But
// another program may also write to the file meanwhile, and change what is
// seen of it: something else under the detour's name may be the file.
Sighting sight(const CaseChange& change, const char* name) {
    FileMark mark = {};
    switch (system_mark_file(name, &mark)) {
    case LookUp::found:
        return same_mark(mark, change.mark) ? Sighting::the_file : Sighting::something_else;
    case LookUp::absent:
        return Sighting::nothing;
    case LookUp::failed:
        break;
    }
    return Sighting::cannot_tell;
}

DetourLook look_at_detour(const CaseChange& change) {
    switch (sight(change, change.detour)) {
    case Sighting::the_file:
        return DetourLook::the_file;
    case Sighting::nothing:
        return DetourLook::no_file_of_ours;
    case Sighting::something_else:
    case Sighting::cannot_tell:
        break;
    }
    return DetourLook::cannot_tell;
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

// The look under the detour after a step between it and `other`. Where a
// disk keeps times coarsely (exFAT, to the second), another file of the
// same size made in the same second bears the same mark: where the other
// name may hold the file too, which is the file cannot be told. A doubt
// stays for the rest of the detour.
DetourLook look_after_step(CaseChange* change, const char* other, RenameOutcome outcome) {
    DetourLook look = look_at_detour(*change);
    if (look == DetourLook::the_file && may_hold_the_file(*change, other, outcome))
        look = DetourLook::cannot_tell;
    change->in_doubt = change->in_doubt || look == DetourLook::cannot_tell;
    return look;
}

// Renames the file from the detour to `name`, patiently, and looks where it
// is. A step may claim what it did not do (network shares and sync clients
// report renames they never made), or fail and have done it, so what it
// says never decides: the look does.
DetourLook step_out_of_detour(CaseChange* change, const char* name) {
    RenameOutcome outcome = rename_patiently(change->detour, name);
    change->names_taken = change->names_taken && outcome == RenameOutcome::name_taken;
    return look_after_step(change, name, outcome);
}

// Changes the case through the detour, a name that is nobody's, in two
// renames that never replace anything. While a look cannot tell, the file
// may be under the detour, and every way out of it is tried: a rename out
// of the detour to a name the file system reads as the file's own takes
// nothing but the file, for the file itself holds that name wherever it is
// not under the detour.
CaseOutcome change_case_by_detour(CaseChange* change) {
    // The first step stands for the rename the user asked for: its failure
    // is as silent and as final. The detour's name taken, another file bears
    // it, whatever it looks like; otherwise the look tells whether the file
    // went, whatever the step says.
    RenameOutcome first_step = system_rename(change->existing, change->detour);
    if (first_step == RenameOutcome::name_taken)
        return CaseOutcome::settled;
    if (look_after_step(change, change->existing, first_step) == DetourLook::no_file_of_ours)
        return CaseOutcome::settled;
    change->names_taken = true;
    // One look is all: a file system that gives a name back its old
    // spelling for a while after a rename would do so again, and the file is
    // there once under either spelling.
    if (step_out_of_detour(change, change->new_name) == DetourLook::no_file_of_ours)
        return CaseOutcome::settled;
    // The file must not stay under a third name: it goes back to the one it
    // had, spelled as it was stored rather than as it was typed.
    if (step_out_of_detour(change, change->stored_name) == DetourLook::no_file_of_ours)
        return CaseOutcome::settled;
    // Seen through FUSE, a file system may hold on to a spelling it was
    // just asked about, and refuse it for a moment; the spelling the file
    // gave up a moment ago is free for certain. Should even that be taken
    // by now, the detour is all that is left, and replacing the newcomer
    // would be worse.
    if (std::strcmp(change->stored_name, change->existing) != 0 &&
        step_out_of_detour(change, change->existing) == DetourLook::no_file_of_ours)
        return CaseOutcome::settled;
    return CaseOutcome::stranded;
}

RenameOutcome rename_patiently(const char* existing, const char* new_name) {
    RenameOutcome outcome = system_rename(existing, new_name);
    for (unsigned pause : retry_pauses) {
        if (outcome != RenameOutcome::refused_for_now)
            break;
        system_pause(pause);
        outcome = system_rename(existing, new_name);
    }
    return outcome;
}

// Copies `text` to `at`, NUL included; returns where the NUL went.
char* append_text(char* at, const char* text) {
    std::size_t length = std::strlen(text);
    std::memcpy(at, text, length + 1);
    return at + length;
}

// Tells where the file went, so that its user can find it, and why it is
// there. Left there, the last look saw it or could not tell; any doubt
// makes the report say so.
void report_stranded(const CaseChange& change) {
    bool certain = !change.in_doubt;
    const char* reason = !certain             ? report_cannot_tell
                         : change.names_taken ? report_names_taken
                                              : report_not_given_back;
    // The room was counted for both names and the longest words between.
    char* at = append_text(change.report, report_start);
    at = append_text(at, change.stored_name);
    at = append_text(at, certain ? report_certain : report_uncertain);
    at = append_text(at, change.detour);
    (void)append_text(at, reason);
    write_report(change.report);
}

}  // namespace
