// The written forms of an event, byte for byte: each byte is one
// character U+0000 to U+00FF; C0, DEL and C1 stay escapes, so a JSON Lines
// record is one line for every reader, whichever characters it takes for
// a line break.
#include <gtest/gtest.h>

#include <string>

#include "run/Event.h"

TEST(EventJson, EachKindOfByteAsWritten) {
  struct TCase {
    std::string Bytes;
    const char* Json;
  };
  const TCase cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x1F", R"("\u0001\u001f")"},
      {"\t\n\r\b\f", R"("\u0009\u000a\u000d\u0008\u000c")"},
      {"\"\\/", R"("\"\\/")"},
      {"\x7F", R"("\u007f")"},
      {"\x80\x85\x9F", R"("\u0080\u0085\u009f")"},
      {"\xA0", "\"\xC2\xA0\""},
      {"\xBF\xC0", "\"\xC2\xBF\xC3\x80\""},
      {"caf\xE9", "\"caf\xC3\xA9\""},
      {"\xFF", "\"\xC3\xBF\""},
      {"\xC2\x85", "\"\xC3\x82\\u0085\""},  // bytes, never read as UTF-8
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(HexOf(c.Bytes));
    EXPECT_EQ(JsonString(c.Bytes), c.Json);
  }
}

TEST(EventJson, BothFormsOfAnEvent) {
  const TEvent reply{271.34, '<', std::string("\x21\x00\xFF", 3)};
  EXPECT_EQ(JsonLine(reply), "{\"t_ms\":271.3,\"dir\":\"<\",\"hex\":\"21 00 FF\",\"text\":\"!\\u0000\xC3\xBF\"}");
  EXPECT_EQ(HumanLine(reply), "    271.3 < 21 00 FF  !..");
  const TEvent error{5.0, '!', "Comm Event: Parity error"};
  EXPECT_EQ(HumanLine(error), "      5.0 ! Comm Event: Parity error");
}
