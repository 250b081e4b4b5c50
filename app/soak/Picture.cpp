/*
 * Checks a picture's file name by its ending alone, without touching the file, and returns a
 * message for the user or nothing.
 */
#include "soak/Picture.h"

#include <algorithm>
#include <cctype>

namespace {
bool EndsWithNoCase(const std::string& Text, const std::string& End) {
  // The size must be greater, so ".svg" alone is refused, and the backward comparison cannot run
  // past the start of Text.
  return Text.size() > End.size() &&
         std::equal(End.rbegin(), End.rend(), Text.rbegin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}
}  // namespace

std::optional<std::string> PlotNameProblem(const std::string& Path) {
  if (Path.empty()) return std::string("--plot needs a file name ending in .svg or .png");
  if (!EndsWithNoCase(Path, ".svg") && !EndsWithNoCase(Path, ".png"))
    return "--plot " + Path + ": the name must end in .svg or .png";
  return std::nullopt;
}
