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

TEST(MaskUrlCredentials, EveryAddressInATextIsMaskedAndNothingElse) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text with no address", "plain text with no address"},
      {"s3:https://AKID:SECRET@s3.example.com/bkt", "s3:https://AKID:***@s3.example.com/bkt"},
      {"rest:http://tokenonly@host/", "rest:http://***@host/"},
      {"Fatal: a https://u:p1@h1/x and b https://v:p2@h2/y end",
       "Fatal: a https://u:***@h1/x and b https://v:***@h2/y end"},
      {"quoted \"s3:https://K:S@h/b\": no match; 'https://K:T@h2'", "quoted \"s3:https://K:***@h/b\": no match; 'https://K:***@h2'"},
      {"pass with at https://u:p@ss@host:8000/r", "pass with at https://u:***@host:8000/r"},
      {"@ in a path https://host/a@b and query https://host?x=a@b#c@d", "@ in a path https://host/a@b and query https://host?x=a@b#c@d"},
      {"sftp:user@host:/srv/repo", "sftp:user@host:/srv/repo"},
      {"line one https://u:p@h\nline two https://h/ok", "line one https://u:***@h\nline two https://h/ok"},
      {"ends in a bare scheme://", "ends in a bare scheme://"},
  };
  for (const auto& c : cases) EXPECT_EQ(fenlatch_core::utils::mask_url_credentials(c.in), c.out) << c.in;
}
