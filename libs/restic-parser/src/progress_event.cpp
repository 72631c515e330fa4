#include "restic_parser/progress_event.hpp"

#include <cassert>

#include "fenlatch_core/proto.hpp"

namespace restic_parser {

namespace {

using fenlatch_core::proto::Writer;

// Counts the bytes that Writer would produce for the same calls, so that the
// buffer is allocated once at the final size.
class Sizer {
 public:
  void string(std::uint32_t tag, std::string_view v) {
    if (!v.empty()) string_always(tag, v);
  }
  void string_always(std::uint32_t tag, std::string_view v) {
    n += key(tag) + Writer::varint_size(v.size()) + v.size();
  }
  void int32(std::uint32_t tag, std::int32_t v) {
    if (v != 0) int32_always(tag, v);
  }
  void int32_always(std::uint32_t tag, std::int32_t v) {
    n += key(tag) + Writer::varint_size(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
  }
  void uint64(std::uint32_t tag, std::uint64_t v) {
    if (v != 0) uint64_always(tag, v);
  }
  void uint64_always(std::uint32_t tag, std::uint64_t v) { n += key(tag) + Writer::varint_size(v); }
  void int64_always(std::uint32_t tag, std::int64_t v) { uint64_always(tag, static_cast<std::uint64_t>(v)); }
  void double_always(std::uint32_t tag, double) { n += key(tag) + 8; }

  std::size_t n = 0;

 private:
  static std::size_t key(std::uint32_t tag) { return Writer::varint_size(static_cast<std::uint64_t>(tag) << 3); }
};

template <class Out>
void write_fields(const DaemonProgressEvent& e, Out& out) {
  out.string(1, e.run_id);
  out.string(2, e.job_id);
  out.string(3, e.node_id);
  out.int32(4, e.event_kind);
  out.uint64(5, e.files_done);
  if (e.files_total) out.uint64_always(6, *e.files_total);
  out.uint64(7, e.bytes_done);
  if (e.bytes_total) out.uint64_always(8, *e.bytes_total);
  if (e.percent_done) out.double_always(9, *e.percent_done);
  if (e.current_file) out.string_always(10, *e.current_file);
  if (e.upload_speed_bps) out.int64_always(11, *e.upload_speed_bps);
  if (e.download_speed_bps) out.int64_always(12, *e.download_speed_bps);
  if (e.eta_seconds) out.int64_always(13, *e.eta_seconds);
  out.string(14, e.timestamp);
  if (e.active_folder_index) out.int32_always(15, *e.active_folder_index);
  if (e.folder_percent_done) out.double_always(16, *e.folder_percent_done);
  if (e.log_line) out.string_always(17, *e.log_line);
}

}  // namespace

std::string encode_progress_event(const DaemonProgressEvent& event) {
  Sizer sizer;
  write_fields(event, sizer);
  Writer w;
  w.reserve(sizer.n);
  write_fields(event, w);
  assert(w.data().size() == sizer.n && "progress event size computed wrongly");
  return std::move(w).take();
}

}  // namespace restic_parser

namespace restic_parser {

namespace {
namespace pb = fenlatch_core::proto;
constexpr pb::FieldSpec PROGRESS_FIELDS[] = {
    {1, "run_id", pb::Kind::String},
    {2, "job_id", pb::Kind::String},
    {3, "node_id", pb::Kind::String},
    {4, "event_kind", pb::Kind::Enum},
    {5, "files_done", pb::Kind::UInt64},
    {6, "files_total", pb::Kind::UInt64},
    {7, "bytes_done", pb::Kind::UInt64},
    {8, "bytes_total", pb::Kind::UInt64},
    {9, "percent_done", pb::Kind::Double},
    {10, "current_file", pb::Kind::String},
    {11, "upload_speed_bps", pb::Kind::Int64},
    {12, "download_speed_bps", pb::Kind::Int64},
    {13, "eta_seconds", pb::Kind::Int64},
    {14, "timestamp", pb::Kind::String},
    {15, "active_folder_index", pb::Kind::Int32},
    {16, "folder_percent_done", pb::Kind::Double},
    {17, "log_line", pb::Kind::String},
};
constexpr pb::MessageSpec PROGRESS_SPEC{"DaemonProgressEvent", PROGRESS_FIELDS};
}  // namespace

fenlatch_core::Result<DaemonProgressEvent> decode_progress_event(std::string_view bytes) {
  DaemonProgressEvent e;
  auto err = pb::decode_message(bytes, PROGRESS_SPEC,
                                [&](std::size_t index, const pb::FieldValue& v, int) -> std::optional<pb::DecodeError> {
                                  switch (PROGRESS_FIELDS[index].tag) {
                                    case 1: e.run_id = pb::as_string(v); break;
                                    case 2: e.job_id = pb::as_string(v); break;
                                    case 3: e.node_id = pb::as_string(v); break;
                                    case 4: e.event_kind = pb::as_int32(v); break;
                                    case 5: e.files_done = pb::as_uint64(v); break;
                                    case 6: e.files_total = pb::as_uint64(v); break;
                                    case 7: e.bytes_done = pb::as_uint64(v); break;
                                    case 8: e.bytes_total = pb::as_uint64(v); break;
                                    case 9: e.percent_done = pb::as_double(v); break;
                                    case 10: e.current_file = pb::as_string(v); break;
                                    case 11: e.upload_speed_bps = pb::as_int64(v); break;
                                    case 12: e.download_speed_bps = pb::as_int64(v); break;
                                    case 13: e.eta_seconds = pb::as_int64(v); break;
                                    case 14: e.timestamp = pb::as_string(v); break;
                                    case 15: e.active_folder_index = pb::as_int32(v); break;
                                    case 16: e.folder_percent_done = pb::as_double(v); break;
                                    case 17: e.log_line = pb::as_string(v); break;
                                    default: break;
                                  }
                                  return std::nullopt;
                                });
  if (err) return fenlatch_core::Error(err->message());
  return e;
}

}  // namespace restic_parser
