// The manual pages as man shows them: each names every option and variable
// its program's --help names, keeps every entry of --help's lists in the
// section of the same name, and has the sections a reader looks for. The
// lists come from --help as it is now, so an option added there and lost on
// the way to the page fails here.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Program.h"

#ifndef CARDPROBE_PATH
#error "CARDPROBE_PATH must name the built cardprobe program"
#endif

namespace {

using namespace std::chrono_literals;
constexpr auto Deadline = 30s;  // generous: sanitizer builds start slowly

struct TOutput {
  std::optional<int> Status;
  std::string Out, Err;
};

TOutput RunProgram(const std::string& path, std::vector<std::string> args,
                   const std::vector<testsupport::TEnvChange>& env = {}) {
  testsupport::TProgram program(path, std::move(args), env);
  TOutput output;
  output.Status = program.Wait(Deadline);
  output.Out = program.RestOfOut();
  output.Err = program.Errors();
  return output;
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The options (-h, --data-bits) and the PELCOMM_ variables a text names.
std::set<std::string> NamesIn(const std::string& text) {
  static const std::regex name(R"((?:^|[\s,\[(])(--?[A-Za-z][A-Za-z0-9-]*|PELCOMM_[A-Z0-9_]+))");
  std::set<std::string> names;
  for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it) names.insert((*it)[1].str());
  return names;
}

std::string FirstWord(const std::string& line) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  return word;
}

// --help's lists: after a line "Heading:", the first word of each line
// indented by two, up to the next blank line.
std::vector<std::string> HelpEntries(const std::vector<std::string>& help, const std::string& heading) {
  std::vector<std::string> entries;
  bool in = false;
  for (const auto& line : help) {
    if (line.substr(0, line.find_last_not_of(' ') + 1) == heading + ":") {
      in = true;
    } else if (in && line.empty()) {
      break;
    } else if (in && line.rfind("  ", 0) == 0 && line[2] != ' ') {
      entries.push_back(FirstWord(line));
    }
  }
  return entries;
}

// The headings of --help's lists as help2man sees them: a line that ends in
// a colon with an indented line after it.
std::vector<std::string> HelpHeadings(const std::vector<std::string>& help) {
  static const std::regex heading(R"(^(\S.*): *$)");
  std::vector<std::string> headings;
  std::smatch m;
  for (std::size_t i = 0; i + 1 < help.size(); ++i)
    if (std::regex_match(help[i], m, heading) && help[i + 1].rfind(" ", 0) == 0) headings.push_back(m[1].str());
  return headings;
}

// The rendered page's text under a heading: "NAME" for a section, "   Commands:"
// for a subsection; up to the next heading of the same level or above.
std::string PageSection(const std::vector<std::string>& page, const std::string& heading) {
  std::size_t level = heading.find_first_not_of(' ');
  std::string text;
  bool in = false;
  for (const auto& line : page) {
    std::size_t indent = line.find_first_not_of(' ');
    if (in && indent != std::string::npos && indent <= level) break;
    if (in) text += line + "\n";
    if (line == heading) in = true;
  }
  return in ? text : std::string();
}

bool HasWord(const std::string& text, const std::string& word) {
  std::istringstream in(text);
  for (std::string w; in >> w;)
    if (w == word || w == word + "," || w == word + ".") return true;
  return false;
}

struct TPage {
  const char* Program;
  std::string Path, Page;
  std::vector<const char*> Sections;  // besides NAME, SYNOPSIS, DESCRIPTION, OPTIONS
};

// Test names and failure messages say which page.
void PrintTo(const TPage& page, std::ostream* os) { *os << page.Program; }

class ManPageTest : public testing::TestWithParam<TPage> {
 protected:
  void SetUp() override {
#if defined(MAN_PROGRAM) && defined(CARDPROBE_MANPAGE)
    const TPage& p = GetParam();
    TOutput help = RunProgram(p.Path, {"--help"});
    ASSERT_TRUE(testsupport::ExitedWith(help.Status, 0)) << help.Err;
    Help = help.Out;
    // As a reader sees it, on a terminal wide enough to keep each option on
    // its line, unhyphenated.
    TOutput page = RunProgram(MAN_PROGRAM, {"--no-hyphenation", "--no-justification", "--local-file", p.Page},
                       {{"MANWIDTH", "200"}, {"LC_ALL", "C.UTF-8"}, {"MAN_KEEP_FORMATTING", std::nullopt}});
    ASSERT_TRUE(testsupport::ExitedWith(page.Status, 0)) << page.Err;
    Page = page.Out;
#else
    GTEST_SKIP() << "built without the manual pages (MANPAGES=OFF) or without man";
#endif
  }
  std::string Help, Page;
};

TEST_P(ManPageTest, NamesEveryOptionAndVariableOfHelp) {
  std::set<std::string> inHelp = NamesIn(Help), onPage = NamesIn(Page);
  ASSERT_TRUE(inHelp.count("--help")) << Help;
  for (const auto& name : inHelp) EXPECT_TRUE(onPage.count(name)) << name << " is in --help, not on the page";
}

TEST_P(ManPageTest, KeepsEachListOfHelpInItsSection) {
  auto help = LinesOf(Help), page = LinesOf(Page);
  for (const auto& heading : HelpHeadings(help)) {
    SCOPED_TRACE(heading);
    // help2man makes sections of these; other lists stay subsections under
    // their own heading.
    std::string section = heading == "Options"       ? PageSection(page, "OPTIONS")
                          : heading == "Environment" ? PageSection(page, "ENVIRONMENT")
                          : heading == "Files"       ? PageSection(page, "FILES")
                          : heading == "Examples"    ? PageSection(page, "EXAMPLES")
                                                     : PageSection(page, "   " + heading + ":");
    ASSERT_FALSE(section.empty()) << "no section for \"" << heading << ":\" on the page:\n" << Page;
    for (const auto& entry : HelpEntries(help, heading)) EXPECT_TRUE(HasWord(section, entry)) << entry;
  }
}

TEST_P(ManPageTest, HasTheSectionsAReaderLooksFor) {
  auto page = LinesOf(Page);
  std::vector<const char*> sections{"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "   Exit status:", "EXAMPLES",
                                    "SEE ALSO"};
  sections.insert(sections.end(), GetParam().Sections.begin(), GetParam().Sections.end());
  for (const char* section : sections) EXPECT_FALSE(PageSection(page, section).empty()) << section;
  EXPECT_NE(PageSection(page, "NAME").find(std::string(GetParam().Program) + " - "), std::string::npos);
  // The footer names the version the program is.
  EXPECT_NE(page.back().find(std::string(" ") + CARDPROBE_VERSION + " "), std::string::npos) << page.back();
}

// What a reader of cardprobe(1) looks up beside the commands: the window,
// every COMn's variable, and why a run ends with 2.
TEST_P(ManPageTest, CardprobeTellsTheWindowEveryComAndATranscriptsExit) {
  if (std::string(GetParam().Program) != "cardprobe") GTEST_SKIP() << "cardprobe's page only";
  auto page = LinesOf(Page);
  const std::string window = PageSection(page, "THE WINDOW");
  for (const char* part : {"open", "close", "check card", "read card", "memo", "status line", "display"})
    EXPECT_NE(window.find(part), std::string::npos) << part << " in:\n" << window;
  const std::string environment = PageSection(page, "ENVIRONMENT");
  for (const char* name : {"PELCOMM_COM1", "PELCOMM_COM2", "PELCOMM_COM4", "PELCOMM_TRACE"})
    EXPECT_NE(environment.find(name), std::string::npos) << name << " in:\n" << environment;
  EXPECT_NE(PageSection(page, "   Exit status:").find("a transcript that cannot be opened"),
            std::string::npos)
      << Page;
}

#if defined(CARDPROBE_MANPAGE)
INSTANTIATE_TEST_SUITE_P(Pages, ManPageTest,
                         testing::Values(TPage{"cardprobe", CARDPROBE_PATH, CARDPROBE_MANPAGE,
                                               {"   Commands:", "ENVIRONMENT", "FILES", "THE WINDOW"}},
                                         TPage{"cardsim", CARDSIM_PATH, CARDSIM_MANPAGE, {}}),
                         [](const auto& info) { return std::string(info.param.Program); });
#else
INSTANTIATE_TEST_SUITE_P(Pages, ManPageTest, testing::Values(TPage{"none", "", "", {}}),
                         [](const auto& info) { return std::string(info.param.Program); });
#endif

}  // namespace
