#include "fenlatch_core/debug_text.hpp"

#include <gtest/gtest.h>

TEST(QuoteDebug, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/usr/bin/restic", R"("/usr/bin/restic")"},
      {R"(a "b" \c)", R"("a \"b\" \\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"a\xFF" "b", R"("a\xFFb")"},
      {"\xE2\x82" "z", R"("\xE2\x82z")"},
  };
  for (const auto& c : cases) EXPECT_EQ(fenlatch_core::utils::quote_debug(c.in), c.out) << c.in;
}
