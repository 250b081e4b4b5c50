// The version is the project's, wherever it is said: the Debian changelog's
// latest entry names the same upstream version, so the packages built from
// this tree carry the version the programs print.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#ifndef DEBIAN_CHANGELOG
#error "DEBIAN_CHANGELOG must name debian/changelog"
#endif

namespace {

TEST(Version, DebianChangelogNamesTheProjectsVersion) {
  std::ifstream changelog(DEBIAN_CHANGELOG);
  std::string first;
  ASSERT_TRUE(std::getline(changelog, first)) << DEBIAN_CHANGELOG;
  // "cardprobe (1.1.0) unstable; urgency=medium", or with an epoch or a
  // Debian revision around the upstream version.
  static const std::regex entry(R"(^cardprobe \((?:[0-9]+:)?([^-)]+)(?:-[^)]+)?\) [a-z-]+; urgency=[a-z]+$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, entry)) << first;
  EXPECT_EQ(m[1].str(), CARDPROBE_VERSION)
      << "project() in CMakeLists.txt and debian/changelog disagree: add a changelog entry (dch -v "
      << CARDPROBE_VERSION << ") or fix the project's version";
}

}  // namespace
