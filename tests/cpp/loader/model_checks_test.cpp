// The shared checks of the file formats: the bounded message list, the LP name rules and the
// character check.
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libvek/loader/model_checks.hpp"

namespace {

using libvek::detail::ValidationMessages;

// Checks how findings about names are collected and worded. A message list stores lines up to a
// limit but goes on counting, and Compose joins a header, the stored lines and a closing line with
// the number left out. The name checks append to such lists: the LP rules split their findings
// into errors and warnings, while the character check fills a single list. The tests compare full
// message texts, so a change of wording in the checks has to be made here as well.
TEST(ValidationMessages, ComposeKeepsTheFirstLinesAndCountsTheRest) {
    // With nothing added, Compose returns an empty result that tests as false, not a header
    // standing alone.
    ValidationMessages empty;
    EXPECT_FALSE(empty.Compose("Header:", "... and {} more errors omitted."));

    ValidationMessages list;
    // The default limit is 50: of the 53 lines the first 50 are stored, while count() goes on to
    // 53.
    for (int k = 0; k < 53; ++k) list.Add("  - line {}", k);
    EXPECT_EQ(list.count(), 53u);
    EXPECT_EQ(list.messages().size(), 50u);
    std::string expected = "Header:";
    for (int k = 0; k < 50; ++k) expected += fmt::format("\n  - line {}", k);
    // 53 - 50 = 3 fills the placeholder of the closing line. Line feeds stand between the lines,
    // with none at the end.
    expected += "\n... and 3 more errors omitted.";
    EXPECT_EQ(list.Compose("Header:", "... and {} more errors omitted."), expected);

    // Two lines at a limit of two: nothing is left out, so the closing line does not appear.
    ValidationMessages exactly(2);
    exactly.Add("  - a");
    exactly.Add("  - b");
    EXPECT_EQ(exactly.Compose("H:", "... {}"), "H:\n  - a\n  - b");

    // A limit of 0 stores no line but still counts both. Compose goes by the count, so it gives
    // the header and the closing line instead of an empty result.
    ValidationMessages none_kept(0);
    none_kept.Add("  - a");
    none_kept.Add("  - b");
    EXPECT_EQ(none_kept.Compose("H:", "... and {} more"), "H:\n... and 2 more");
}

// Both lists empty means that the name is accepted without remark.
struct NameCase {
    std::string name;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;

    // Test names show the input.
    friend void PrintTo(const NameCase& c, std::ostream* out) { *out << ::testing::PrintToString(std::string(c.name)); }
};

class LpNameTable : public testing::TestWithParam<NameCase> {};

TEST_P(LpNameTable, Findings) {
    ValidationMessages errors;
    ValidationMessages warnings;
    // Errors come before warnings in the argument list. Both have the same type, so swapping them
    // would still compile.
    libvek::detail::ValidateLpName(GetParam().name, "Variable name", errors, warnings);
    EXPECT_EQ(errors.messages(), GetParam().errors);
    EXPECT_EQ(warnings.messages(), GetParam().warnings);
}

// Matching ignores case, but the message quotes the name as given. Words the lexer takes as a
// keyword by themselves are errors: "Stock" would be read as "st" followed by "ock". Parts of
// two-word keywords, such as "subject" or "to", give warnings. "t" passes because it is shorter
// than the word "to". Positions count from 0, so "a b\tc" reports 1 and 3, and 255 characters is
// the longest length allowed.
INSTANTIATE_TEST_SUITE_P(
    Lp, LpNameTable,
    testing::Values(
        NameCase{"x", {}, {}}, NameCase{"", {}, {}}, NameCase{"t", {}, {}}, NameCase{"q_{0,1}", {}, {}},
        NameCase{"End", {"  - Variable name is a reserved word in LP format: \"End\""}, {}},
        NameCase{"Stock", {"  - Variable name starts with a reserved word in LP format: \"Stock\" (matched: \"st\")"}, {}},
        NameCase{"st", {"  - Variable name starts with a reserved word in LP format: \"st\" (matched: \"st\")"}, {}},
        NameCase{"s.t.x", {"  - Variable name starts with a reserved word in LP format: \"s.t.x\" (matched: \"s.t.\")"}, {}},
        NameCase{"st.x", {"  - Variable name starts with a reserved word in LP format: \"st.x\" (matched: \"st\")"}, {}},
        NameCase{"subject", {}, {"  - Variable name is a reserved word in LP format that may cause parsing errors: \"subject\""}},
        NameCase{"Such", {}, {"  - Variable name is a reserved word in LP format that may cause parsing errors: \"Such\""}},
        NameCase{"total",
                 {},
                 {"  - Variable name starts with a reserved word in LP format that may cause parsing errors: \"total\" "
                  "(matched: \"to\")"}},
        NameCase{"thatch",
                 {},
                 {"  - Variable name starts with a reserved word in LP format that may cause parsing errors: "
                  "\"thatch\" (matched: \"that\")"}},
        NameCase{"1x", {"  - Variable name starts with a number: \"1x\""}, {}},
        // A leading period before a digit would read back as a number.
        NameCase{".5", {"  - Variable name starts with a number: \".5\""}, {}},
        NameCase{".5x", {"  - Variable name starts with a number: \".5x\""}, {}}, NameCase{".x5", {}, {}},
        NameCase{"(a", {"  - Variable name starts with a forbidden character in LP format: \"(a\""}, {}},
        NameCase{",a", {"  - Variable name starts with a forbidden character in LP format: \",a\""}, {}},
        NameCase{"a+b", {"  - Variable name contains forbidden character(s) in LP format at position [1]: \"a+b\""}, {}},
        NameCase{"a b\tc", {"  - Variable name contains whitespace/control character(s) at position [1, 3]: \"a b\tc\""}, {}},
        NameCase{std::string(255, 'a'), {}, {}},
        NameCase{std::string(256, 'a'),
                 {fmt::format("  - Variable name exceeds the maximum length (256 > 255 characters): \"{}\"",
                              std::string(256, 'a'))},
                 {}},
        NameCase{"-inf",
                 {"  - Variable name contains forbidden character(s) in LP format at position [0]: \"-inf\""},
                 {}},
        NameCase{"Infinity", {"  - Variable name is a reserved word in LP format: \"Infinity\""}, {}}));

TEST(CheckNameCharacters, EmptyForbiddenSetReportsOnlyControlCharacters) {
    ValidationMessages list;
    // With no forbidden characters given, "+" passes and only the control character 0x7f at
    // position 3 is reported.
    libvek::detail::CheckNameCharacters("a+b\x7f", "Constraint label", {}, "QPLIB", list);
    libvek::detail::CheckNameCharacters("", "Constraint label", {}, "QPLIB", list);
    // The two bytes of this UTF-8 letter lie above 0x7f and must not count as control characters,
    // even where char is signed and they compare as negative.
    libvek::detail::CheckNameCharacters("\xc3\xa9", "Constraint label", {}, "QPLIB", list);
    // One finding after three calls shows that the empty label and the non-ASCII label add none;
    // it also guards the access to the first message.
    ASSERT_EQ(list.count(), 1u);
    EXPECT_EQ(list.messages()[0],
              "  - Constraint label contains whitespace/control character(s) at position [3]: \"a+b\x7f\"");
}

}  // namespace
