#include "restic_parser/restic_message.hpp"

#include "fenlatch_core/json_document.hpp"

namespace restic_parser {

using fenlatch_core::Error;
using fenlatch_core::Result;
namespace json = fenlatch_core::json;

namespace {

enum Field : std::size_t {
  MESSAGE_TYPE,
  SECONDS_ELAPSED,
  SECONDS_REMAINING,
  PERCENT_DONE,
  TOTAL_FILES,
  FILES_DONE,
  TOTAL_BYTES,
  BYTES_DONE,
  CURRENT_FILES,
  FILES_NEW,
  FILES_CHANGED,
  FILES_UNMODIFIED,
  TOTAL_FILES_PROCESSED,
  TOTAL_BYTES_PROCESSED,
  TOTAL_DURATION,
  SNAPSHOT_ID,
  ERROR_TEXT,
  DURING,
  ITEM,
};

constexpr std::string_view NAMES[] = {
    "message_type", "seconds_elapsed", "seconds_remaining", "percent_done",          "total_files",
    "files_done",   "total_bytes",     "bytes_done",        "current_files",         "files_new",
    "files_changed", "files_unmodified", "total_files_processed", "total_bytes_processed", "total_duration",
    "snapshot_id",  "error",           "during",            "item",
};

const json::FieldKeys KEYS[] = {
    {NAMES[0]},  {NAMES[1]},  {NAMES[2]},  {NAMES[3]},  {NAMES[4]},  {NAMES[5]},  {NAMES[6]},
    {NAMES[7]},  {NAMES[8]},  {NAMES[9]},  {NAMES[10]}, {NAMES[11]}, {NAMES[12]}, {NAMES[13]},
    {NAMES[14]}, {NAMES[15]}, {NAMES[16]}, {NAMES[17]}, {NAMES[18]},
};
static_assert(std::size(NAMES) == std::size(KEYS));

}  // namespace

Result<ResticMessage> deserialize_restic_message(std::string_view line) {
  auto doc = json::read_document(line);
  if (!doc) return doc.error();
  if (!doc->is_object()) return Error("invalid type: " + std::string(json::kind_name(*doc)) + ", expected a JSON object");
  auto picked = json::pick_fields(*doc, KEYS);
  if (!picked) return picked.error();
  const json::Value* tag = (*picked)[MESSAGE_TYPE];
  if (tag == nullptr) return Error("missing field `message_type`");
  if (!tag->is_string()) return Error("invalid type for field `message_type`: expected a string");

  json::FieldReader f(std::move(picked).value(), NAMES);
  ResticMessage msg;
  if (tag->text == "status") {
    ResticMessage::Status st;
    st.seconds_elapsed = f.u64(SECONDS_ELAPSED, false);
    st.seconds_remaining = f.u64(SECONDS_REMAINING, false);
    st.percent_done = f.f64(PERCENT_DONE, false);
    st.total_files = f.u64(TOTAL_FILES, false);
    st.files_done = f.u64(FILES_DONE, false);
    st.total_bytes = f.u64(TOTAL_BYTES, false);
    st.bytes_done = f.u64(BYTES_DONE, false);
    st.current_files = f.text_list(CURRENT_FILES, false);
    msg.value = std::move(st);
  } else if (tag->text == "summary") {
    ResticMessage::Summary su;
    su.files_new = f.u64(FILES_NEW, true).value_or(0);
    su.files_changed = f.u64(FILES_CHANGED, true).value_or(0);
    su.files_unmodified = f.u64(FILES_UNMODIFIED, true).value_or(0);
    su.total_files_processed = f.u64(TOTAL_FILES_PROCESSED, true).value_or(0);
    su.total_bytes_processed = f.u64(TOTAL_BYTES_PROCESSED, true).value_or(0);
    su.total_duration = f.f64(TOTAL_DURATION, true).value_or(0.0);
    su.snapshot_id = f.text(SNAPSHOT_ID, true).value_or("");
    msg.value = std::move(su);
  } else if (tag->text == "error") {
    ResticMessage::Error er;
    er.error = f.text(ERROR_TEXT, true).value_or("");
    er.during = f.text(DURING, true).value_or("");
    er.item = f.text(ITEM, true).value_or("");
    msg.value = std::move(er);
  } else {
    return Error("unknown variant `" + tag->text + "`, expected one of `status`, `summary`, `error`");
  }
  if (f.error) return *f.error;
  return msg;
}

}  // namespace restic_parser
