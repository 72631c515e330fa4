#include "restic_parser/restic_message.hpp"

#include <gtest/gtest.h>

using restic_parser::deserialize_restic_message;
using restic_parser::ResticMessage;

TEST(ResticMessage, LineValidity) {
  struct Case {
    std::string line;
    bool valid;
  } cases[] = {
      {R"({"message_type":"status"})", true},
      {R"(  {"message_type":"status"})", true},
      {"{\"message_type\":\"status\"} \t\r\n", true},
      {"{\"message_type\":\"status\"}\f", false},
      {R"({"message_type":"status"}{})", false},
      {R"(["status"])", false},
      {R"("status")", false},
      {"\xEF\xBB\xBF{\"message_type\":\"status\"}", false},
      {R"({})", false},
      {R"({"message_type":null})", false},
      {R"({"message_type":3})", false},
      {R"({"message_type":"status","message_type":"status"})", false},
      // The tag may come anywhere; unknown keys are skipped whatever they hold,
      // even twice.
      {R"({"total_files":3,"x":{"a":[1,{"b":null}]},"x":[true],"message_type":"status"})", true},
      {R"({"message_type":"status","files_done":1,"files_done":2})", false},
      // A key known only to another variant is unknown here.
      {R"({"message_type":"status","snapshot_id":5})", true},
      {R"({"message_type":"status","total_bytes":18446744073709551615})", true},
      {R"({"message_type":"status","total_bytes":18446744073709551616})", false},
      {R"({"message_type":"status","total_bytes":1e3})", false},
      {R"({"message_type":"status","total_bytes":true})", false},
      {R"({"message_type":"status","total_bytes":{}})", false},
      {R"({"message_type":"status","percent_done":1})", true},
      {R"({"message_type":"status","percent_done":-2})", true},
      {R"({"message_type":"status","percent_done":"0.5"})", false},
      {R"({"message_type":"status","current_files":null})", true},
      {R"({"message_type":"status","current_files":["a",null]})", false},
      {R"({"message_type":"status","current_files":["a",["b"]]})", false},
      {R"({"message_type":"status","current_files":"a"})", false},
      {R"({"message_type":"summary","files_new":1,"files_changed":2,"files_unmodified":3,"total_files_processed":4,"total_bytes_processed":5,"total_duration":6,"snapshot_id":"ab"})",
       true},
      {R"({"message_type":"summary","files_new":1,"files_changed":2,"files_unmodified":3,"total_files_processed":4,"total_bytes_processed":5,"total_duration":null,"snapshot_id":"ab"})",
       false},
      {R"({"message_type":"error","error":"e","during":"d","item":"i"})", true},
      {R"({"message_type":"error","error":{},"during":"d","item":"i"})", false},
      {R"({"message_type":"error","error":"e","during":"d"})", false},
      {R"({"message_type":"status",})", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(deserialize_restic_message(c.line).ok(), c.valid) << c.line;
}

TEST(ResticMessage, FieldsAreReadWithEscapesDecoded) {
  auto status = deserialize_restic_message(
      R"({"current_files":["a\"b","\u00e9"],"seconds_elapsed":4,"percent_done":0.25,"message_type":"status","files_done":null})");
  ASSERT_TRUE(status);
  const auto& st = std::get<ResticMessage::Status>(status->value);
  EXPECT_EQ(st.seconds_elapsed, 4u);
  EXPECT_EQ(st.percent_done, 0.25);
  EXPECT_EQ(st.files_done, std::nullopt);
  EXPECT_EQ(st.current_files, (std::vector<std::string>{"a\"b", "\xC3\xA9"}));

  auto summary = deserialize_restic_message(
      R"({"message_type":"summary","files_new":1,"files_changed":2,"files_unmodified":3,"total_files_processed":4,"total_bytes_processed":5,"total_duration":6,"snapshot_id":"ab"})");
  ASSERT_TRUE(summary);
  const auto& su = std::get<ResticMessage::Summary>(summary->value);
  EXPECT_EQ(su.files_new, 1u);
  EXPECT_EQ(su.files_changed, 2u);
  EXPECT_EQ(su.files_unmodified, 3u);
  EXPECT_EQ(su.total_files_processed, 4u);
  EXPECT_EQ(su.total_bytes_processed, 5u);
  EXPECT_EQ(su.total_duration, 6.0);
  EXPECT_EQ(su.snapshot_id, "ab");

  auto error = deserialize_restic_message(R"({"message_type":"error","item":"/x","error":"denied","during":"scan"})");
  ASSERT_TRUE(error);
  const auto& er = std::get<ResticMessage::Error>(error->value);
  EXPECT_EQ(er.error, "denied");
  EXPECT_EQ(er.during, "scan");
  EXPECT_EQ(er.item, "/x");
}
