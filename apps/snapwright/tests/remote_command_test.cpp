// Triggers and remote commands as they arrive from outside: which payloads
// decode (and into what) and which are refused as a whole.
#include "control/remote_command.hpp"
#include "fenlatch_core/proto.hpp"
#include "fenlatch_test/support.hpp"
#include "trigger_consumer.hpp"
#include "trigger_payloads.hpp"

using namespace snapwright::control;
namespace pb = fenlatch_core::proto;
using snapwright_test::envelope;
using snapwright_test::trigger_bytes;

namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

}  // namespace

TEST(BackupTriggerDecode, Table) {
  const BackupTriggerCommand full{"j1", "n1", "v1", {"/a", "/b"}, true};
  struct Case {
    const char* name;
    std::string in;
    std::optional<BackupTriggerCommand> want;  // nothing: refused
  } cases[] = {
      {"empty payload: every field at its default", "", BackupTriggerCommand{}},
      {"all fields", trigger_bytes(full), full},
      {"each source occurrence adds a path", bytes({0x22, 1, 'a', 0x0a, 1, 'j', 0x22, 1, 'b'}),
       BackupTriggerCommand{"j", "", "", {"a", "b"}, false}},
      {"last job id wins", bytes({0x0a, 1, 'x', 0x0a, 1, 'y'}), BackupTriggerCommand{"y", "", "", {}, false}},
      {"unknown tags of every wire type are skipped",
       bytes({0x30, 5, 0x39, 1, 2, 3, 4, 5, 6, 7, 8, 0x42, 1, 'z', 0x4d, 1, 2, 3, 4, 0x0a, 1, 'j'}),
       BackupTriggerCommand{"j", "", "", {}, false}},
      {"job id as a varint", bytes({0x08, 1}), std::nullopt},
      {"manual flag as a string", bytes({0x2a, 1, '1'}), std::nullopt},
      {"source path not UTF-8", bytes({0x22, 2, 0xc3, 0x28}), std::nullopt},
      {"tag 0", bytes({0x02, 0}), std::nullopt},
      {"wire type 7", bytes({0x0f}), std::nullopt},
      {"length past the end", bytes({0x0a, 5, 'a'}), std::nullopt},
      {"truncated varint", bytes({0x28, 0x80}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_backup_trigger(c.in);
    if (!c.want) {
      EXPECT_FALSE(got.ok());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, *c.want);
  }
}

TEST(ControlCommandPayloadDecode, Table) {
  pb::Writer db_write;
  db_write.int32(1, 2);
  db_write.string(2, "k");
  db_write.string(3, "{}");
  db_write.int64(4, 9);
  pb::Writer update;
  update.string(1, "1.2.3");
  update.boolean(4, true);
  pb::Writer maint;
  maint.string(2, "prune");
  maint.int64(3, 60);
  // The database writer's layout puts a string under tag 4, a varint here.
  pb::Writer writer_layout;
  writer_layout.string(2, "k");
  writer_layout.string(4, "/path");

  ControlCommandPayload head;
  head.command_id = "cmd-1";
  head.timestamp_secs = 1700000000;
  const auto with = [&](auto member) {
    ControlCommandPayload p = head;
    p.command = member;
    return p;
  };

  struct Case {
    const char* name;
    std::string in;
    std::optional<ControlCommandPayload> want;
  } cases[] = {
      {"empty payload: no member", "", ControlCommandPayload{}},
      {"backup trigger member", envelope({{4, trigger_bytes({"nightly", "", "", {"/x"}, false})}}),
       with(BackupTriggerCommand{"nightly", "", "", {"/x"}, false})},
      {"database write member", envelope({{5, db_write.data()}}), with(DbWriteCommand{2, "k", "{}", 9})},
      {"update member", envelope({{6, update.data()}}), with(UpdateApplyCommand{"1.2.3", "", "", true})},
      {"maintenance member", envelope({{7, maint.data()}}), with(VaultMaintenanceCommand{"", "prune", 60})},
      {"the last member decides", envelope({{4, trigger_bytes({"j", "", "", {}, false})}, {7, maint.data()}}),
       with(VaultMaintenanceCommand{"", "prune", 60})},
      {"a member given twice is merged",
       envelope({{4, trigger_bytes({"a", "", "", {"/1"}, false})}, {4, trigger_bytes({"", "n", "", {"/2"}, false})}}),
       with(BackupTriggerCommand{"a", "n", "", {"/1", "/2"}, false})},
      {"a member after another starts afresh",
       envelope({{4, trigger_bytes({"a", "", "", {"/1"}, false})},
                 {7, maint.data()},
                 {4, trigger_bytes({"", "", "", {"/2"}, false})}}),
       with(BackupTriggerCommand{"", "", "", {"/2"}, false})},
      {"database writer's layout in member 5", envelope({{5, writer_layout.data()}}), std::nullopt},
      {"trigger member with a bad string", envelope({{4, bytes({0x0a, 1, 0xff})}}), std::nullopt},
      {"envelope id as a varint", bytes({0x08, 1}), std::nullopt},
      {"timestamp as a string", bytes({0x1a, 1, '1'}), std::nullopt},
      {"member truncated", bytes({0x22, 4, 0x0a, 5, 'a'}), std::nullopt},
      {"plain text", "StartBackup", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_control_command_payload(c.in);
    if (!c.want) {
      EXPECT_FALSE(got.ok());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, *c.want);
  }
}

TEST(RemoteCommandRead, Table) {
  const auto start = [](auto change) {
    TriggerBackupRequest r;
    change(r);
    return RemoteCommand(r);
  };
  struct Case {
    const char* name;
    std::string in;
    std::optional<RemoteCommand> want;
  } cases[] = {
      {"start with only jobId", R"({"StartBackup":{"jobId":"j1"}})", start([](auto& r) { r.job_id = "j1"; })},
      {"start with every field under its own name",
       R"({"StartBackup":{"backup_job_run_id":"r","backup_job_id":"j","tenant_id":"t","configured_backup_engine_name":"restic","raw_local_filesystem_source_paths":["/a","/b"]}})",
       start([](auto& r) {
         r.run_id = "r";
         r.job_id = "j";
         r.tenant_id = "t";
         r.engine = "restic";
         r.source_paths = {"/a", "/b"};
       })},
      {"start with aliases", R"({"StartBackup":{"runId":"r","tenantId":"t","engine":"kopia","paths":[]}})",
       start([](auto& r) {
         r.run_id = "r";
         r.tenant_id = "t";
         r.engine = "kopia";
       })},
      {"empty start", R"({"StartBackup":{}})", start([](auto&) {})},
      {"null optional texts are absent", R"({"StartBackup":{"tenantId":null,"run_id":null,"engine":null}})",
       start([](auto&) {})},
      {"unknown keys ignored", R"({"StartBackup":{"JobId":"x","extra":{"y":[1]}}})", start([](auto&) {})},
      {"job id under two keys", R"({"StartBackup":{"jobId":"a","job_id":"a"}})", std::nullopt},
      {"same key twice", R"({"StartBackup":{"runId":"a","runId":"b"}})", std::nullopt},
      {"null job id", R"({"StartBackup":{"jobId":null}})", std::nullopt},
      {"job id as a number", R"({"StartBackup":{"jobId":5}})", std::nullopt},
      {"null paths", R"({"StartBackup":{"paths":null}})", std::nullopt},
      {"paths with a number", R"({"StartBackup":{"paths":["/a",1]}})", std::nullopt},
      {"browse with queryId", R"({"BrowsePath":{"path":"/home","queryId":"q"}})",
       RemoteCommand(BrowsePathCommand{"/home", "q"})},
      {"browse with both query keys", R"({"BrowsePath":{"query_id":"q","queryId":"q"}})", std::nullopt},
      {"browse with a null path", R"({"BrowsePath":{"path":null}})", std::nullopt},
      {"maintenance", R"({"Maintenance":{"action":"prune"}})", RemoteCommand(MaintenanceCommand{"prune"})},
      {"maintenance without action", R"({"Maintenance":{}})", RemoteCommand(MaintenanceCommand{""})},
      {"two commands", R"({"StartBackup":{},"Maintenance":{}})", std::nullopt},
      {"one command twice", R"({"Maintenance":{},"Maintenance":{}})", std::nullopt},
      {"no command", R"({})", std::nullopt},
      {"bare command name", R"("StartBackup")", std::nullopt},
      {"command with null", R"({"StartBackup":null})", std::nullopt},
      {"other letter case", R"({"startBackup":{}})", std::nullopt},
      {"unknown command", R"({"Restore":{}})", std::nullopt},
      {"trailing text", R"({"Maintenance":{}} x)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_remote_command(c.in);
    if (!c.want) {
      EXPECT_FALSE(got.ok());
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, *c.want);
  }
}

TEST(RemoteCommandSubject, ACommandIsForThisNodeOnlyWhenItsOneNodeTokenNamesIt) {
  struct Case {
    const char* subject;
    const char* own;
    bool runs;
  };
  const Case cases[] = {
      {"commands.node.n1", "n1", true},
      {"commands.node.n1", "", false},  // a node without an id cannot tell its own
      {"commands.node.n2", "n1", false},
      {"commands.node.N1", "n1", false},
      {"commands.node.n1.x", "n1", false},
      {"commands.node.n1.x", "", false},
      {"commands.node.x.n1", "n1", false},
      {"commands.node.*", "n1", false},
      {"commands.node.>", "", false},
      {"commands.node.", "", false},
      {"commands.node..", "n1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.subject) + " on " + c.own);
    const auto refusal = snapwright::remote_command_refusal(c.subject, c.own);
    EXPECT_EQ(!refusal.has_value(), c.runs) << refusal.value_or("");
  }
  EXPECT_EQ(snapwright::remote_command_refusal("commands.node.n2", "n1"),
            std::optional<std::string>("it is addressed to node n2 (this node is n1)"));
  EXPECT_EQ(snapwright::remote_command_refusal("commands.node.*", "n1"),
            std::optional<std::string>("it names no single node"));
  EXPECT_EQ(snapwright::remote_command_refusal("commands.node.n1", ""),
            std::optional<std::string>("this node has no node id"));
}

TEST(CommandStreamSubjects, OnlyThisNodesCommandsAreKeptAndOtherUsersSubjectsStay) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    V current;
    const char* own;
    V wanted;
  };
  const Case cases[] = {
      {"new stream, registered node", {}, "n1", {"trigger.backup", "commands.node.n1"}},
      {"new stream, no id", {}, "", {"trigger.backup"}},
      {"an earlier version's stream", {"trigger.backup", "commands.node.>"}, "n1",
       {"trigger.backup", "commands.node.n1"}},
      {"an earlier version's stream, no id", {"trigger.backup", "commands.node.>"}, "", {"trigger.backup"}},
      {"the id changed", {"trigger.backup", "commands.node.n1"}, "n2", {"trigger.backup", "commands.node.n2"}},
      {"already right", {"trigger.backup", "commands.node.n1"}, "n1", {"trigger.backup", "commands.node.n1"}},
      {"shared with another subject", {"audit.backup"}, "n1", {"trigger.backup", "audit.backup", "commands.node.n1"}},
      {"an id that cannot name a subject", {"trigger.backup", "commands.node.>"}, "n1.x", {"trigger.backup"}},
      {"a wildcard id", {}, "*", {"trigger.backup"}},
      {"an id with a blank", {}, "n 1", {"trigger.backup"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(snapwright::stream_subjects_for_node(c.current, c.own), c.wanted);
  }
}
