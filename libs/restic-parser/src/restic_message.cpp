#include "restic_parser/restic_message.hpp"

#include "fenlatch_core/json_fields.hpp"

namespace restic_parser {

using fenlatch_core::Error;
using fenlatch_core::Result;

using fenlatch_core::json_fields::Fields;
using fenlatch_core::json_fields::find_once;
using fenlatch_core::json_fields::invalid_type;
using fenlatch_core::json_fields::Member;
using fenlatch_core::json_fields::ValueKind;

Result<ResticMessage> deserialize_restic_message(std::string_view line) {
  auto record = fenlatch_core::json_fields::read_record(line, "a JSON object", false);
  if (!record) return record.error();
  const std::vector<Member>& members = record->members;

  auto tag_member = find_once(members, "message_type");
  if (!tag_member) return tag_member.error();
  const Member* tag = *tag_member;
  if (tag == nullptr) return Error("missing field `message_type`");
  if (tag->kind != ValueKind::String) return invalid_type("message_type", "a string");

  Fields f(members);
  ResticMessage msg;
  if (tag->s == "status") {
    ResticMessage::Status st;
    st.seconds_elapsed = f.u64("seconds_elapsed", false);
    st.seconds_remaining = f.u64("seconds_remaining", false);
    st.percent_done = f.f64("percent_done", false);
    st.total_files = f.u64("total_files", false);
    st.files_done = f.u64("files_done", false);
    st.total_bytes = f.u64("total_bytes", false);
    st.bytes_done = f.u64("bytes_done", false);
    st.current_files = f.text_list("current_files", false);
    msg.value = std::move(st);
  } else if (tag->s == "summary") {
    ResticMessage::Summary su;
    su.files_new = f.u64("files_new", true).value_or(0);
    su.files_changed = f.u64("files_changed", true).value_or(0);
    su.files_unmodified = f.u64("files_unmodified", true).value_or(0);
    su.total_files_processed = f.u64("total_files_processed", true).value_or(0);
    su.total_bytes_processed = f.u64("total_bytes_processed", true).value_or(0);
    su.total_duration = f.f64("total_duration", true).value_or(0.0);
    su.snapshot_id = f.text("snapshot_id", true).value_or("");
    msg.value = std::move(su);
  } else if (tag->s == "error") {
    ResticMessage::Error er;
    er.error = f.text("error", true).value_or("");
    er.during = f.text("during", true).value_or("");
    er.item = f.text("item", true).value_or("");
    msg.value = std::move(er);
  } else {
    return Error("unknown variant `" + tag->s + "`, expected one of `status`, `summary`, `error`");
  }
  if (f.error) return *f.error;
  return msg;
}

}  // namespace restic_parser
