// How a file system may fold two names, guessed from the names alone:
// never "different" for names a file system may fold into one, never
// "same" for names that differ beyond A to Z.
#include <gtest/gtest.h>

#include "names.h"

namespace {

struct GuessCase {
    const char* what;
    const char* a;
    const char* b;
    NameMatch guess;
};

TEST(FoldGuess, TheGuessOfHowTwoNamesFold) {
    const GuessCase cases[] = {
        {"equal", "report.txt", "report.txt", NameMatch::same},
        {"equal but for A to Z", "REPORT.TXT", "report.txt", NameMatch::same},
        {"a letter outside ASCII in both", "\303\204BC.TXT", "\303\244bc.txt",
         NameMatch::cannot_tell},
        // The Kelvin sign, three bytes, folds with k on some file systems.
        {"the Kelvin sign against k", "KELVIN.TXT", "\342\204\252elvin.txt",
         NameMatch::cannot_tell},
        // 0xBF, the last continuation byte, belongs to the character before.
        {"a character ending in the last continuation byte", "X\302\277.TXT", "X\303\244.TXT",
         NameMatch::cannot_tell},
        {"another length in characters", "\303\204PFEL.TXT", "\303\226L.TXT", NameMatch::different},
        {"differing in ASCII beside a letter outside it", "\303\204PFEL.TXT", "\303\244pfel.doc",
         NameMatch::different},
        // No file system folds punctuation into a letter.
        {"a dot against a letter outside ASCII", "REPORT.TXT", "REPORT\303\204TXT",
         NameMatch::different},
        {"punctuation against a letter outside ASCII", "\303\204PFEL.TXT", "_PFEL.TXT",
         NameMatch::different},
        // A stray continuation byte is a character of its own: it must not
        // join the one before it and make names of two lengths look alike.
        {"a stray continuation byte after a letter", "\303\251\200X.TXT", "\303\251X.TXT",
         NameMatch::different},
        {"one a prefix of the other", "report.txt", "report.txt.bak", NameMatch::different},
    };
    for (const GuessCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(guess_how_names_fold(c.a, c.b), c.guess);
        EXPECT_EQ(guess_how_names_fold(c.b, c.a), c.guess);
    }
}

}  // namespace
