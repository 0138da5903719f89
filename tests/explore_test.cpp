// The change of case under every sequence of answers: each call on its path
// answers truthfully or goes wrong in one of the ways the system may, up to
// three of them a run, from each kind of disk; after every run, every file
// must be whole under one name, nobody else's touched, and the file itself
// under a name of its own, or under the detour's with its user told.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fake_disks.h"
#include "fake_system.h"
#include "minicase.h"

namespace {

const int our_file = 1;
const int most_meddles = 3;

// How many meddles a run may have: three, or fewer where the environment
// says so (MINICASE_EXPLORE_FAULTS), for a build that runs slowly.
int meddles_allowed() {
    const char* given = std::getenv("MINICASE_EXPLORE_FAULTS");
    long allowed = given ? std::strtol(given, nullptr, 10) : most_meddles;
    return allowed > 0 && allowed < most_meddles ? static_cast<int>(allowed) : most_meddles;
}
// Far more calls than any run needs: a loop that never ends is caught.
const std::size_t call_limit = 300;
const std::size_t shown_failures = 4;

struct StartingDisk {
    const char* what;
    FakeFileSystem disk;
    PathSyntax syntax;
    std::string argument;
    std::string new_name;  // the lowered name, as the disk would hold it
    std::string detour;
    // Where nothing goes wrong, the case changes: false where the command
    // must give the change up, as beside a name that may answer to it.
    bool changes_case = true;
};

using Script = std::map<int, Meddle>;

struct Exploration {
    const StartingDisk& start;
    std::string stored_name;  // where our file is before the run
    int meddles_allowed;
    int runs = 0;
    int failed_runs = 0;
    // Every kind of meddling tried, so that a kind the explorer stopped
    // trying is seen.
    std::set<Meddling> tried = {};
    // The failures with the fewest meddles, the plainest to read.
    std::multimap<std::size_t, std::string> failures;
};

const char* call_name(FakeCall call) {
    switch (call) {
    case FakeCall::rename:
        return "rename";
    case FakeCall::respell:
        return "respell";
    case FakeCall::look_up:
        return "look-up";
    case FakeCall::listing:
        return "listing";
    case FakeCall::mark:
        return "look";
    case FakeCall::hold:
        return "hold";
    case FakeCall::release:
        return "release";
    case FakeCall::pause:
        return "pause";
    }
    return "?";
}

const char* meddling_name(Meddling meddling) {
    switch (meddling) {
    case Meddling::refused:
        return "refused";
    case Meddling::refused_for_now:
        return "refused for now";
    case Meddling::name_taken:
        return "name taken";
    case Meddling::done_but_failed:
        return "done but said failed";
    case Meddling::claimed_not_done:
        return "said done, not done";
    case Meddling::listing_fails:
        return "listing fails partway";
    case Meddling::listing_ends_early:
        return "listing ends early";
    case Meddling::makes_name:
        return "another program makes";
    case Meddling::makes_look_alike:
        return "another program makes a look-alike of the file as";
    case Meddling::writes_to_the_file:
        return "another program writes to the file";
    case Meddling::interrupt:
        return "interrupt";
    case Meddling::writes_into_claim:
        return "another program writes into the claim of the new name";
    }
    return "?";
}

// Every kind of meddling the fake can play: the explorer must try each.
const Meddling every_meddling[] = {
    Meddling::refused,
    Meddling::refused_for_now,
    Meddling::name_taken,
    Meddling::done_but_failed,
    Meddling::claimed_not_done,
    Meddling::listing_fails,
    Meddling::listing_ends_early,
    Meddling::makes_name,
    Meddling::makes_look_alike,
    Meddling::writes_to_the_file,
    Meddling::interrupt,
    Meddling::writes_into_claim,
};

// What may go wrong at a call of this kind: what it does itself, and what
// comes from outside just before it.
std::vector<Meddle> meddles_for(FakeCall call, const Exploration& exploration) {
    std::vector<Meddle> meddles;
    switch (call) {
    case FakeCall::rename:
        for (Meddling what :
             {Meddling::refused, Meddling::refused_for_now, Meddling::name_taken,
              Meddling::done_but_failed, Meddling::claimed_not_done, Meddling::writes_into_claim})
            meddles.push_back({what});
        break;
    case FakeCall::respell:
        for (Meddling what :
             {Meddling::refused, Meddling::done_but_failed, Meddling::claimed_not_done})
            meddles.push_back({what});
        break;
    case FakeCall::listing:
        for (Meddling what :
             {Meddling::refused, Meddling::listing_fails, Meddling::listing_ends_early})
            meddles.push_back({what});
        break;
    case FakeCall::look_up:
    case FakeCall::mark:
        meddles.push_back({Meddling::refused});
        break;
    case FakeCall::hold:
    case FakeCall::release:
        // Only an interrupt tells a moment here from the next call's.
        return {{Meddling::interrupt}};
    case FakeCall::pause:
        // A pause comes just before a rename, which has every meddle.
        return {};
    }
    const StartingDisk& start = exploration.start;
    std::set<std::string> names = {start.new_name, exploration.stored_name, start.detour};
    for (const std::string& name : names) {
        meddles.push_back({Meddling::makes_name, name});
        meddles.push_back({Meddling::makes_look_alike, name});
    }
    meddles.push_back({Meddling::writes_to_the_file});
    meddles.push_back({Meddling::interrupt});
    return meddles;
}

std::string describe(const Script& script, const std::vector<FakeCall>& calls) {
    std::string text;
    for (const auto& [number, meddle] : script) {
        text += "  at call " + std::to_string(number) + " (" +
                call_name(calls[static_cast<std::size_t>(number - 1)]) +
                "): " + meddling_name(meddle.what);
        if (!meddle.name.empty())
            text += " " + meddle.name;
        text += "\n";
    }
    return text;
}

std::string trimmed(std::string path) {
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\'))
        path.pop_back();
    return path;
}

std::vector<FakeEntry> look_alikes_made() {
    std::vector<FakeEntry> look_alikes;
    for (const FakeEntry& entry : fake().disk.made)
        if (entry.looks_like != 0)
            look_alikes.push_back(entry);
    return look_alikes;
}

// What is wrong with the disk and the streams after a run; empty when
// nothing is.
std::string judge(const Exploration& exploration, const Script& script, int status,
                  bool interrupted) {
    // A look that failed, a look-alike of the file, another file under the
    // detour's name or the file written to meanwhile, leave the command in
    // doubt: it cannot tell the file by what it sees of it.
    bool in_doubt = !look_alikes_made().empty();
    const std::vector<FakeCall>& calls = fake().disk.calls;
    for (const auto& [number, meddle] : script)
        in_doubt = in_doubt ||
                   (meddle.what == Meddling::refused &&
                    calls[static_cast<std::size_t>(number - 1)] == FakeCall::mark) ||
                   // Something else under a name the file may be under may be the
                   // file, written to meanwhile.
                   meddle.what == Meddling::makes_name ||
                   // A listing that lies hides what answers to the names.
                   meddle.what == Meddling::listing_ends_early ||
                   meddle.what == Meddling::writes_to_the_file;
    const StartingDisk& start = exploration.start;
    const FakeSystem& system = fake();
    // Every file that was there, and every one another program made, is
    // whole under exactly one name; nobody else's has moved.
    std::map<int, std::string> expected;
    for (const FakeEntry& entry : start.disk.entries)
        expected[entry.file] = entry.path;
    for (const FakeEntry& entry : system.disk.made)
        expected[entry.file] = entry.path;
    std::map<int, int> seen;
    std::string our_name;
    for (const FakeEntry& entry : system.disk.entries) {
        ++seen[entry.file];
        if (entry.file == our_file)
            our_name = entry.path;
        else if (expected.count(entry.file) && expected[entry.file] != entry.path)
            return "another program's " + expected[entry.file] + " was renamed " + entry.path;
    }
    for (const auto& [file, path] : expected)
        if (seen[file] != 1)
            return "the file first named " + path + " is under " + std::to_string(seen[file]) +
                   " names";
    if (!system.output.writes.empty())
        return "something was written to standard output";
    if (!system.broken_rules.empty())
        return system.broken_rules.front();
    std::string report = system.error.text();
    // What another program wrote into a claim is kept, and its user told
    // where, with exit status 1.
    for (const std::string& kept : system.disk.kept_writes) {
        std::size_t told = report.find(kept + "\r\n");
        if (told == std::string::npos ||
            report.rfind("minicase: what another program wrote to ", told) == std::string::npos)
            return "another program's writes kept as " + kept + " without a word";
        if (!interrupted && status != 1)
            return "another program's writes kept with exit status " + std::to_string(status);
        std::size_t line = report.rfind("minicase: ", told);
        report.erase(line, report.find('\n', told) + 1 - line);
    }
    // The status a file under its own name ends with: 1 where writes were
    // kept and told of.
    const int settled_status = system.disk.kept_writes.empty() ? 0 : 1;
    const std::set<std::string> own_names = {trimmed(start.argument), exploration.stored_name,
                                             start.new_name};
    if (our_name == start.detour) {
        if (report.find(start.detour) == std::string::npos)
            return "left under " + start.detour + " without a word";
        // Nothing that meddled gave cause for doubt: the report is certain.
        if (!in_doubt && report.find(" may now be named ") != std::string::npos)
            return "a doubt reported where nothing gave cause for it";
        if (!interrupted && status != 1)
            return "left under the detour with exit status " + std::to_string(status);
        return "";
    }
    if (!own_names.count(our_name))
        return "the file is under " + our_name + ", a name that is not its own";
    // Where a look under the detour failed, the command cannot know, and
    // may say that the file may be there; it must never say that it is.
    if (in_doubt && report.find(" may now be named " + start.detour) != std::string::npos)
        return interrupted || status == 1 ? "" : "a doubt reported with exit status 0";
    if (!report.empty())
        return "a report of a file that is not under the detour: " + report;
    // Where nothing meddled and the disk can change case, it changed.
    if (script.empty() && start.changes_case && !interrupted && our_name != start.new_name)
        return "nothing went wrong and the file is still named " + our_name;
    if (!interrupted && status != settled_status)
        return "exit status " + std::to_string(status) + " for a file under its own name";
    return "";
}

// Runs the command once from the starting disk with `script`; returns the
// calls it made on the change of case's path.
std::vector<FakeCall> run_once(Exploration* exploration, const Script& script) {
    const StartingDisk& start = exploration->start;
    reset_fake();
    fake().disk = start.disk;
    fake().disk.meddles = script;
    fake().disk.call_limit = call_limit;
    fake().syntax = start.syntax;
    fake().split_arguments = {"minicase", start.argument};
    int status = -1;
    bool interrupted = false;
    std::string verdict;
    try {
        status = run_minicase();
    } catch (const FakeInterrupt&) {
        interrupted = true;
    } catch (const FakeRunaway&) {
        verdict = "more than " + std::to_string(call_limit) + " calls";
    }
    if (verdict.empty())
        verdict = judge(*exploration, script, status, interrupted);
    ++exploration->runs;
    std::vector<FakeCall> calls = fake().disk.calls;
    if (!verdict.empty()) {
        ++exploration->failed_runs;
        exploration->failures.emplace(script.size(), verdict + "\n" + describe(script, calls));
        if (exploration->failures.size() > shown_failures)
            exploration->failures.erase(std::prev(exploration->failures.end()));
    }
    // Memory is not given back when an interrupt ends the command, as a
    // real process's system takes it all back: the next reset frees it.
    return calls;
}

// Runs `script`, then every script that adds one meddle at a later call,
// while fewer than `most_meddles` are in it.
void explore(Exploration* exploration, const Script& script, int after) {
    std::vector<FakeCall> calls = run_once(exploration, script);
    if (static_cast<int>(script.size()) == exploration->meddles_allowed)
        return;
    for (int number = after + 1; number <= static_cast<int>(calls.size()); ++number) {
        for (const Meddle& meddle :
             meddles_for(calls[static_cast<std::size_t>(number - 1)], *exploration)) {
            exploration->tried.insert(meddle.what);
            Script more = script;
            more[number] = meddle;
            explore(exploration, more, number);
        }
    }
}

TEST(Explore, EverySequenceOfAnswersLeavesEveryFileWholeAndFound) {
    const char detour[] = ".minicase-42-0000abcd";
    const std::string capital_a_umlaut = "\303\204";
    const StartingDisk starts[] = {
        {"folds, and one rename does nothing", claims_case_change({{"REPORT.TXT", our_file}}),
         PathSyntax::windows, "REPORT.TXT", "report.txt", detour},
        {"folds, refuses the rename and has no other step",
         refusing({{"REPORT.TXT", our_file}}, false), PathSyntax::posix, "REPORT.TXT", "report.txt",
         detour},
        {"folds, refuses the rename and respells in one step",
         refusing({{"REPORT.TXT", our_file}}, true), PathSyntax::posix, "REPORT.TXT", "report.txt",
         detour},
        {"folds, and one rename changes the case", ntfs({{"REPORT.TXT", our_file}}),
         PathSyntax::windows, "REPORT.TXT", "report.txt", detour},
        {"tells case apart", case_sensitive({{"REPORT.TXT", our_file}}), PathSyntax::posix,
         "REPORT.TXT", "report.txt", detour},
        {"beside a neighbour that the rename finds ignoring case",
         case_sensitive_directory({{"REPORT.TXT", our_file}, {"Report.txt", 2}}),
         PathSyntax::windows, "REPORT.TXT", "report.txt", detour, false},
        {"beside a neighbour that folds to the name beyond A to Z",
         folding(refusing({{capital_a_umlaut + "BC.TXT", our_file}, {"\303\244bc.txt", 2}}, false),
                 false),
         PathSyntax::posix, capital_a_umlaut + "BC.TXT", capital_a_umlaut + "bc.txt", detour,
         false},
        {"beside a neighbour that does not fold to the name",
         claims_case_change({{"REPORT.TXT", our_file}, {"report.txt.bak", 2}}), PathSyntax::windows,
         "REPORT.TXT", "report.txt", detour},
        {"a directory typed in another case than stored, with a separator after it",
         claims_case_change({{"DIR\\STORED", our_file, "", FileKind::directory}}),
         PathSyntax::windows, "DIR\\Stored\\", "DIR\\stored", std::string("DIR\\") + detour},
        // An earlier run with the same process number was killed and left
        // its detour and its probe: they are its names, not this run's.
        {"beside names an earlier run left",
         claims_case_change({{"REPORT.TXT", our_file},
                             {".minicase-42", 2},
                             {".minicase-42-00001234", 3},
                             {".minicase-probe-42-00001234", 4, "", FileKind::directory}}),
         PathSyntax::windows, "REPORT.TXT", "report.txt", detour},
    };
    int all_runs = 0;
    std::set<Meddling> tried;
    for (const StartingDisk& start : starts) {
        SCOPED_TRACE(start.what);
        Exploration exploration{start, "", meddles_allowed(), 0, 0, {}, {}};
        for (const FakeEntry& entry : start.disk.entries)
            if (entry.file == our_file)
                exploration.stored_name = entry.path;
        explore(&exploration, {}, 0);
        all_runs += exploration.runs;
        std::printf("%s: %d runs, %d failed\n", start.what, exploration.runs,
                    exploration.failed_runs);
        EXPECT_EQ(exploration.failed_runs, 0);
        for (const auto& [size, failure] : exploration.failures)
            ADD_FAILURE() << failure;
        tried.insert(exploration.tried.begin(), exploration.tried.end());
    }
    std::printf("explored %d runs, with up to %d faults each\n", all_runs, meddles_allowed());
    for (Meddling what : every_meddling)
        EXPECT_TRUE(tried.count(what)) << "never tried: " << meddling_name(what);
    reset_fake();
}

// A made-up outcome of one run, and whether the judge must let it pass.
struct MadeUpOutcome {
    const char* what;
    std::vector<FakeEntry> entries;  // the disk afterwards
    std::string report = "";
    int status = 0;
    Script script = {};
    std::vector<FakeEntry> made = {};  // what another program made
    std::vector<std::string> kept_writes = {};
    std::string output = "";
    bool interrupted = false;
    bool right = true;
};

// The judge itself, on outcomes right and wrong: a judge that let a wrong
// one pass would let the explorer pass a wrong program.
TEST(Explore, TheJudgeTellsRightOutcomesFromWrongOnes) {
    const std::string detour = ".minicase-42-0000abcd";
    const std::string certain = "minicase: REPORT.TXT is now named " + detour +
                                ": neither its new name nor its old one could be given back\r\n";
    const std::string uncertain =
        "minicase: REPORT.TXT may now be named " + detour +
        ": the disk would not say for certain whether it is still there\r\n";
    const std::string kept = "minicase: what another program wrote to report.txt as it became "
                             "the file's name is now named .minicase-42-0000abcd-kept\r\n";
    const Script failed_look = {{3, {Meddling::refused}}};
    const Script made_new_name = {{3, {Meddling::makes_name, "report.txt"}}};
    const FakeEntry theirs = {"report.txt", 100};
    const MadeUpOutcome outcomes[] = {
        {.what = "renamed", .entries = {{"report.txt", our_file}}},
        {.what = "given up, under its old name",
         .entries = {{"REPORT.TXT", our_file}},
         .script = failed_look},
        {.what = "left under the detour, told, exit 1",
         .entries = {{detour, our_file}},
         .report = certain,
         .status = 1,
         .script = failed_look},
        {.what = "in doubt under the detour, told so, exit 1",
         .entries = {{detour, our_file}},
         .report = uncertain,
         .status = 1,
         .script = failed_look},
        {.what = "another program's writes kept and told, exit 1",
         .entries = {{"report.txt", our_file}},
         .report = kept,
         .status = 1,
         .kept_writes = {".minicase-42-0000abcd-kept"}},
        {.what = "beside another program's file that it made",
         .entries = {{"REPORT.TXT", our_file}, theirs},
         .script = made_new_name,
         .made = {theirs}},
        {.what = "the file under no name at all", .entries = {}, .right = false},
        {.what = "the file under two names",
         .entries = {{"report.txt", our_file}, {"REPORT.TXT", our_file}},
         .right = false},
        {.what = "left under the detour with exit status 0",
         .entries = {{detour, our_file}},
         .report = certain,
         .script = failed_look,
         .right = false},
        {.what = "left under the detour without a word",
         .entries = {{detour, our_file}},
         .status = 1,
         .script = failed_look,
         .right = false},
        {.what = "a doubt where nothing gave cause for it",
         .entries = {{detour, our_file}},
         .report = uncertain,
         .status = 1,
         .script = {{3, {Meddling::refused_for_now}}},
         .right = false},
        {.what = "a report of a file under its own name",
         .entries = {{"report.txt", our_file}},
         .report = certain,
         .status = 1,
         .right = false},
        {.what = "exit status 1 for a file under its own name",
         .entries = {{"report.txt", our_file}},
         .status = 1,
         .right = false},
        {.what = "under a name not its own",
         .entries = {{"Report.Txt", our_file}},
         .script = failed_look,
         .right = false},
        {.what = "another program's file renamed",
         .entries = {{"REPORT.TXT", our_file}, {"elsewhere.txt", 100}},
         .script = made_new_name,
         .made = {theirs},
         .right = false},
        {.what = "another program's file gone",
         .entries = {{"report.txt", our_file}},
         .script = made_new_name,
         .made = {theirs},
         .right = false},
        {.what = "writes kept without a word",
         .entries = {{"report.txt", our_file}},
         .status = 1,
         .kept_writes = {".minicase-42-0000abcd-kept"},
         .right = false},
        {.what = "writes kept and told, exit status 0",
         .entries = {{"report.txt", our_file}},
         .report = kept,
         .kept_writes = {".minicase-42-0000abcd-kept"},
         .right = false},
        {.what = "nothing went wrong and the case did not change",
         .entries = {{"REPORT.TXT", our_file}},
         .right = false},
        {.what = "something on standard output",
         .entries = {{"report.txt", our_file}},
         .output = "x",
         .right = false},
    };
    const StartingDisk start = {"folds, and one rename does nothing",
                                claims_case_change({{"REPORT.TXT", our_file}}),
                                PathSyntax::windows,
                                "REPORT.TXT",
                                "report.txt",
                                detour};
    for (const MadeUpOutcome& outcome : outcomes) {
        SCOPED_TRACE(outcome.what);
        reset_fake();
        fake().disk = start.disk;
        fake().disk.entries = outcome.entries;
        fake().disk.made = outcome.made;
        fake().disk.kept_writes = outcome.kept_writes;
        if (!outcome.report.empty())
            fake().error.writes.push_back(outcome.report);
        if (!outcome.output.empty())
            fake().output.writes.push_back(outcome.output);
        // The calls the script's numbers refer to.
        fake().disk.calls.assign(8, FakeCall::mark);
        Exploration exploration{start, "REPORT.TXT", most_meddles, 0, 0, {}, {}};
        std::string verdict =
            judge(exploration, outcome.script, outcome.status, outcome.interrupted);
        if (outcome.right)
            EXPECT_EQ(verdict, "");
        else
            EXPECT_NE(verdict, "");
    }
    reset_fake();
}

}  // namespace
