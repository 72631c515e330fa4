// What the backup worker refuses because it would reach outside its remit,
// tried the way a holder of the control token or a peer on the bus would:
// the real snapwright program beside a real nats-server, real restic, and
// recording stand-ins for ssh and rclone first in its PATH that prove they
// were never started.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "control/remote_command.hpp"
#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/process.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/bus_peer.hpp"
#include "fenlatch_test/fake_program.hpp"
#include "fenlatch_test/local_config.hpp"
#include "fenlatch_test/nats_server.hpp"
#include "fenlatch_test/processes.hpp"
#include "fenlatch_test/program_run.hpp"
#include "fenlatch_test/restic_repo.hpp"
#include "fenlatch_test/support.hpp"
#include "trigger_consumer.hpp"
#include "trigger_payloads.hpp"
#include "worker_fixture.hpp"
#include "worker_program.hpp"

namespace fs = std::filesystem;
namespace proc = fenlatch_core::process;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

constexpr const char* REFUSALS_PASSWORD = "vault pw";
// A file with the folders above it.
void put(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  fenlatch_test::write_file(file, content);
}

const std::string ADDRESS_REFUSED =
    "Repository address refused: an sftp or rclone repository would make restic run another program";

struct WorkerRefusals : snapwright_test::WorkerOnTheBus {
  fs::path ssh_dir;
  fs::path rclone_dir;
  std::string path_with_stand_ins;

  // Stand-ins for ssh and rclone first on the worker's PATH: a refusal that
  // fails lets them show that restic ran them.
  void prepare(proc::SpawnOptions& options) override {
    ASSERT_FALSE(fenlatch_test::installed_restic().empty()) << "restic is part of the test machine";
    ssh_dir = work / "ssh-bin";
    rclone_dir = work / "rclone-bin";
    fenlatch_test::write_fake_program(ssh_dir, "ssh", {});
    fenlatch_test::write_fake_program(rclone_dir, "rclone", {});
    const char* path = std::getenv("PATH");
    path_with_stand_ins = ssh_dir.string() + ":" + rclone_dir.string() + ":" + (path ? path : "/usr/bin:/bin");
    prepare_app();
    options.env_overrides["PATH"] = path_with_stand_ins;
  }

  // What a case puts into the program's folder before it starts.
  virtual void prepare_app() {}

  // Every start of either stand-in so far.
  std::vector<std::string> stand_in_calls() {
    std::vector<std::string> calls = fenlatch_test::fake_program_calls(ssh_dir);
    for (auto& c : fenlatch_test::fake_program_calls(rclone_dir)) calls.push_back("rclone " + c);
    return calls;
  }

  // A real repository with one snapshot of `source`.
  fenlatch_test::ResticRepo repository_with(const fs::path& source, const std::string& name = "vault") {
    fenlatch_test::ResticRepo repo((work / name).string(), REFUSALS_PASSWORD, work / "test-cache");
    repo.init();
    repo.must({"backup", source.string()});
    return repo;
  }
};

// restic files planted first on the worker's PATH, ahead of the machine's
// own: one of another user, one that others may write, one in a folder
// others may write. Each is a stand-in that records any start.
struct WorkerWithPlantedRestic : WorkerRefusals {
  std::vector<fs::path> planted;

  void prepare(proc::SpawnOptions& options) override {
    WorkerRefusals::prepare(options);
    const fs::path stranger = work / "stranger-bin";
    fenlatch_test::write_fake_program(stranger, "restic", {});
    ASSERT_EQ(::chown((stranger / "restic").c_str(), 65534, 65534), 0);
    const fs::path writable = work / "writable-bin";
    fenlatch_test::write_fake_program(writable, "restic", {});
    ASSERT_EQ(::chmod((writable / "restic").c_str(), 0775), 0);
    const fs::path open_folder = work / "open-bin";
    fenlatch_test::write_fake_program(open_folder, "restic", {});
    ASSERT_EQ(::chmod(open_folder.c_str(), 0777), 0);
    planted = {stranger, writable, open_folder};
    options.env_overrides["PATH"] =
        stranger.string() + ":" + writable.string() + ":" + open_folder.string() + ":" + path_with_stand_ins;
  }
};

}  // namespace

// Password commands under any prefix, repository files, and repositories on
// sftp or rclone, wherever a request puts them: each refused before restic
// runs, with the option or the rule named and never the refused value.
TEST_F(WorkerRefusals, WhatWouldMakeResticRunAnotherProgramIsRefusedBeforeAnyEngineStarts) {
  const fs::path source = work / "source";
  fs::create_directories(source);
  put(source / "a.txt", "alpha\n");
  fenlatch_test::ResticRepo repo = repository_with(source);
  const std::string marker = (work / "ran-the-command").string();
  const std::string run_marker = "touch " + marker;
  put(work / "address-file", "sftp:host:/srv/repo\n");

  const json vault = {{"raw_vault_target_path", repo.repository()},
                      {"secure_vault_password", REFUSALS_PASSWORD}};
  auto with_vault = [&](json extra) {
    for (auto& [k, v] : vault.items()) {
      if (!extra.contains(k)) extra[k] = v;
    }
    return extra;
  };
  auto quoted = [](const std::string& option) { return "\"" + option + "\""; };
  struct Case {
    std::string command;
    json extra;
    std::string error;
  } cases[] = {
      {"execute_restic",
       with_vault({{"restic_args", {"copy", "--from-password-command", run_marker, "--from-repo", repo.repository()}}}),
       "Cannot execute restic: " + quoted("--from-password-command") + " would make restic run another program"},
      {"execute_restic",
       with_vault({{"restic_args", {"init", "--from-password-command=" + run_marker, "--from-repo=" + repo.repository()}}}),
       "Cannot execute restic: " + quoted("--from-password-command") + " would make restic run another program"},
      {"execute_restic",
       with_vault({{"restic_args", {"init", "--from-repo=" + repo.repository(), "--from-password-command=" + run_marker}}}),
       "Cannot execute restic: " + quoted("--from-repo") + " is not allowed; the repository comes from the request"},
      {"execute_restic", with_vault({{"restic_args", {"snapshots", "--password-command", run_marker}}}),
       "Cannot execute restic: " + quoted("--password-command") + " would make restic run another program"},
      // restic's option names are case-sensitive: this one is unknown to it.
      {"execute_restic", with_vault({{"restic_args", {"snapshots", "--PASSWORD-COMMAND", run_marker}}}),
       "Cannot execute restic: " + quoted("--PASSWORD-COMMAND") + " is not an option of restic's \"snapshots\" command"},
      // restic's hidden older options of copy and init, which its help does
      // not list: a second repository with its own password command, or
      // read from a file.
      {"execute_restic",
       with_vault({{"restic_args", {"copy", "--repo2", repo.repository(), "--password-command2", run_marker}}}),
       "Cannot execute restic: " + quoted("--repo2") + " is not an option of restic's \"copy\" command"},
      {"execute_restic",
       with_vault({{"restic_args", {"init", "--password-command2=" + run_marker, "--repo2", repo.repository()}}}),
       "Cannot execute restic: " + quoted("--password-command2") + " is not an option of restic's \"init\" command"},
      {"execute_restic",
       with_vault({{"restic_args", {"init", "--repository-file2", (work / "address-file").string()}}}),
       "Cannot execute restic: " + quoted("--repository-file2") + " is not an option of restic's \"init\" command"},
      {"execute_restic", with_vault({{"restic_args", {"-o", "sftp.command=" + run_marker, "snapshots"}}}),
       "Cannot execute restic: " + quoted("-o") +
           " may set only local.connections, rest.connections, s3.connections, s3.storage-class, s3.region, "
           "s3.bucket-lookup, s3.list-objects-v1, b2.connections, azure.connections, gs.connections, gs.region, "
           "swift.connections"},
      {"execute_restic",
       with_vault({{"restic_args", {"copy", "--from-repository-file", (work / "address-file").string()}}}),
       "Cannot execute restic: " + quoted("--from-repository-file") +
           " is not allowed; the repository comes from the request"},
      {"execute_restic", with_vault({{"restic_args", {"--repository-file=" + (work / "address-file").string()}}}),
       "Cannot execute restic: " + quoted("--repository-file") +
           " is not allowed; the repository comes from the request"},
      // The request's own repository, in every command that hands it to
      // restic, in any letter case.
      {"execute_restic", with_vault({{"raw_vault_target_path", "sftp:host:/srv/repo"}, {"restic_args", {"snapshots"}}}),
       ADDRESS_REFUSED},
      {"execute_restic", with_vault({{"raw_vault_target_path", " RClone:remote:repo"}, {"restic_args", {"init"}}}),
       ADDRESS_REFUSED},
      {"check_secure_vault_health", with_vault({{"raw_vault_target_path", "SFTP:host:/srv/repo"}}), ADDRESS_REFUSED},
      {"list_keys", with_vault({{"raw_vault_target_path", "sftp:host:/srv/repo"}}), ADDRESS_REFUSED},
      {"add_key", with_vault({{"raw_vault_target_path", "rclone:remote:repo"}, {"new_password", "n"}}),
       ADDRESS_REFUSED},
      {"remove_key", with_vault({{"raw_vault_target_path", "Sftp:host:/r"}, {"key_id", "abcd1234"}}), ADDRESS_REFUSED},
      {"unlock_secure_vault", with_vault({{"raw_vault_target_path", "sftp:host:/srv/repo"}}), ADDRESS_REFUSED},
      {"prune_secure_vault", with_vault({{"raw_vault_target_path", "rclone:remote:repo"}}), ADDRESS_REFUSED},
      {"get_secure_vault_stats", with_vault({{"raw_vault_target_path", "sftp:host:/srv/repo"}}), ADDRESS_REFUSED},
      {"start_backup",
       with_vault({{"raw_vault_target_path", "sftp:host:/srv/repo"}, {"paths", {source.string()}}}),
       ADDRESS_REFUSED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command(c.command, c.extra), (json{{"success", false}, {"error", c.error}})) << c.command << " "
                                                                                          << c.extra.dump();
  }
  // No job took the slot, no engine ran a program.
  EXPECT_EQ(command("get_status")["status"], "Active (Idle)");
  EXPECT_EQ(stand_in_calls(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(marker));
  const std::string logged = log();
  EXPECT_EQ(logged.find(run_marker), std::string::npos) << logged;
  EXPECT_EQ(logged.find("Command: restic"), std::string::npos) << logged;

  // What the refusals stand between: the same requests handed to restic
  // itself run the caller's command and start the stand-ins.
  auto run_restic = [&](std::vector<std::string> args) {
    proc::SpawnOptions o;
    o.argv = {fenlatch_test::installed_restic()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env_overrides = {{"PATH", path_with_stand_ins},
                       {"RESTIC_PASSWORD", REFUSALS_PASSWORD},
                       {"RESTIC_CACHE_DIR", (work / "test-cache").string()}};
    return proc::run_capture(o, 60s);
  };
  (void)run_restic({"-r", (work / "copy").string(), "init", "--from-repo", repo.repository(),
                    "--from-password-command", run_marker, "--copy-chunker-params"});
  EXPECT_TRUE(fs::exists(marker));
  fs::remove(marker);
  (void)run_restic({"-r", (work / "copy2").string(), "init", "--repo2", repo.repository(), "--password-command2",
                    run_marker, "--copy-chunker-params"});
  EXPECT_TRUE(fs::exists(marker)) << "restic's hidden option runs the program";
  (void)run_restic({"-r", "sftp:host:/srv/repo", "snapshots"});
  (void)run_restic({"-r", "rclone:remote:repo", "snapshots"});
  const auto calls = stand_in_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].find("host"), std::string::npos) << calls[0];
  EXPECT_EQ(calls[1].rfind("rclone ", 0), 0u) << calls[1];
}

// Restoring into a folder the caller picks stays allowed: that is what
// restore is for. A cache folder the caller picks does not: restic would
// write its cache tag there with the worker's rights, and the worker keeps
// its engine caches in its own folder.
TEST_F(WorkerRefusals, RestoreIntoAFolderTheCallerPicksStaysAllowedACacheFolderTheyPickDoesNot) {
  const fs::path source = work / "source";
  fs::create_directories(source / "sub");
  put(source / "sub" / "b.txt", "beta\n");
  fenlatch_test::ResticRepo repo = repository_with(source);
  const fs::path target = work / "restored";
  const json reply = command("execute_restic", {{"raw_vault_target_path", repo.repository()},
                                                {"secure_vault_password", REFUSALS_PASSWORD},
                                                {"restic_args", {"restore", "latest", "--target", target.string()}}});
  ASSERT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(reply["stats"]["code"], 0) << reply.dump();
  EXPECT_EQ(fenlatch_test::compare_trees(source, target / source.relative_path()), "");

  const fs::path cache = work / "chosen-cache";
  const fs::path second = work / "restored-again";
  for (const std::string& option : {std::string("--cache-dir"), "--cache-dir=" + cache.string()}) {
    std::vector<std::string> args{option};
    if (option == "--cache-dir") args.push_back(cache.string());
    for (const char* arg : {"restore", "latest", "--target"}) args.emplace_back(arg);
    args.push_back(second.string());
    const json refused = command("execute_restic", {{"raw_vault_target_path", repo.repository()},
                                                    {"secure_vault_password", REFUSALS_PASSWORD},
                                                    {"restic_args", args}});
    EXPECT_EQ(refused, (json{{"success", false},
                             {"error", "Cannot execute restic: \"--cache-dir\" is not allowed: restic keeps its cache "
                                       "in the worker's own cache folder"}}))
        << option;
  }
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_FALSE(fs::exists(second));
}

// An option restic's command lookup does not know takes the next argument
// as its value: ["--add", "snapshots", "tag", ...] runs restic's "tag", which
// writes. The worker sees the same command restic runs, so it runs it as a
// writing command: with the repository lock (no "--no-lock" added) and under
// the job slot, instead of as a read-only "snapshots".
TEST_F(WorkerRefusals, AnOptionValueCannotPassAWritingCommandOffAsReadOnly) {
  const fs::path source = work / "source";
  fs::create_directories(source);
  put(source / "a.txt", "alpha\n");
  fenlatch_test::ResticRepo repo = repository_with(source);
  const std::vector<std::string> args{"--add", "snapshots", "tag", "--add", "x"};
  const json reply = command("execute_restic", {{"raw_vault_target_path", repo.repository()},
                                                {"secure_vault_password", REFUSALS_PASSWORD},
                                                {"restic_args", args}});
  ASSERT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(reply["stats"]["code"], 0) << reply.dump();
  const std::string output = reply["stats"]["stdout"].get<std::string>() + reply["stats"]["stderr"].get<std::string>();
  EXPECT_NE(output.find("create exclusive lock for repository"), std::string::npos) << output;
  // restic ran "tag": the snapshot now carries both tags.
  const json snapshots = json::parse(repo.must({"snapshots", "--json"}));
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0]["tags"], (json{"snapshots", "x"})) << snapshots.dump();
  const std::string logged = log();
  EXPECT_NE(logged.find(R"(Command: restic ["--add", "snapshots", "tag", "--add", "x"])"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(R"("x", "--no-lock"])"), std::string::npos) << logged;
  // A list that really only reads still runs without the lock.
  const json listed = command("execute_restic", {{"raw_vault_target_path", repo.repository()},
                                                 {"secure_vault_password", REFUSALS_PASSWORD},
                                                 {"restic_args", {"--json", "snapshots"}}});
  EXPECT_EQ(listed["stats"]["code"], 0) << listed.dump();
  EXPECT_NE(log().find(R"(Command: restic ["--json", "snapshots", "--no-lock"])"), std::string::npos) << log();
  EXPECT_EQ(command("get_status")["status"], "Active (Idle)");
}

// A repository on a program transport that comes from the desktop settings
// (a trigger's job takes the vault from there) fails the job before any
// engine starts.
TEST_F(WorkerRefusals, AJobWhoseVaultIsOnAProgramTransportFailsBeforeAnyEngineStarts) {
  const fs::path source = work / "source";
  fs::create_directories(source);
  put(source / "a.txt", "alpha\n");
  fenlatch_test::set_backup_config(
      "ui_settings",
      json{{"vaultPath", "sftp:backup@host:/srv/repo"}, {"vaultPassword", REFUSALS_PASSWORD}}.dump());
  fenlatch_test::BusPeer peer(nats);
  ASSERT_TRUE(fenlatch_test::wait_until([&] {
    auto info = peer.consumer_info(snapwright::TRIGGER_STREAM, snapwright::TRIGGER_CONSUMER);
    return info.ok();
  }, 20s));
  snapwright::control::BackupTriggerCommand trigger;
  trigger.job_id = "from-settings";
  trigger.source_directories = {source.string()};
  ASSERT_TRUE(peer.publish_to_stream("trigger.backup", snapwright_test::trigger_bytes(trigger)).ok());
  ASSERT_TRUE(fenlatch_test::wait_until(
      [&] { return log().find("Backup lock released for job: from-settings") != std::string::npos; }, 60s))
      << worker->output() << log();
  EXPECT_NE(log().find("[Daemon Error] Target resolution failed: " + ADDRESS_REFUSED), std::string::npos) << log();
  EXPECT_EQ(stand_in_calls(), std::vector<std::string>{});
}

// Only a folder that is itself an engine cache is purged; one that merely
// holds a tagged folder or the cache layout somewhere inside is not, and
// loses nothing.
TEST_F(WorkerRefusals, PurgeRemovesOnlyAFolderThatIsItselfAnEngineCache) {
  const std::string tag = "Signature: 8a477f597d28d172789f06886806bc55\n# restic cache\n";
  // A project whose build folder carries the tag.
  const fs::path project = work / "project";
  put(project / "src" / "main.c", "int main() {}\n");
  put(project / "target" / "CACHEDIR.TAG", tag);
  // A home's cache folder: restic's own cache beside other programs' caches.
  const fs::path home_cache = work / "home" / ".cache";
  put(home_cache / "restic" / "CACHEDIR.TAG", tag);
  put(home_cache / "browser" / "profile.db", "another program's");
  // A shared folder with another user's files and a planted tagged folder.
  const fs::path shared = work / "shared";
  put(shared / "alice" / "notes.txt", "alice's");
  put(shared / "planted" / "CACHEDIR.TAG", tag);
  // A shared folder with the cache layout planted in it.
  const fs::path shared_layout = work / "shared-layout";
  put(shared_layout / "bob.txt", "bob's");
  fs::create_directories(shared_layout / "fenWarden" / "fenlatch_re");
  // A shared folder owned by one user with a tag planted by another.
  const fs::path shared_tagged = work / "shared-tagged";
  put(shared_tagged / "dave.txt", "dave's");
  put(shared_tagged / "CACHEDIR.TAG", tag);
  ASSERT_EQ(::chown((shared_tagged / "CACHEDIR.TAG").c_str(), 4242, 4242), 0);
  // A maker folder with something else in it.
  const fs::path mixed_maker = work / "mixed" / "fenWarden";
  fs::create_directories(mixed_maker / "fenlatch_ko");
  put(mixed_maker / "carol.txt", "carol's");

  auto refused = [](const fs::path& p) {
    return json{{"success", false}, {"error", "Refusing to purge \"" + p.string() + "\": it holds no engine cache"}};
  };
  for (const fs::path& p : {project, home_cache, shared, shared_layout, shared_tagged, mixed_maker}) {
    EXPECT_EQ(command("purge_old_cache_directory", {{"target_cache_dir", p.string()}}), refused(p)) << p;
  }
  for (const fs::path& kept : {project / "src" / "main.c", project / "target" / "CACHEDIR.TAG",
                               home_cache / "browser" / "profile.db", shared / "alice" / "notes.txt",
                               shared / "planted" / "CACHEDIR.TAG", shared_layout / "bob.txt",
                               shared_layout / "fenWarden" / "fenlatch_re", shared_tagged / "dave.txt",
                               mixed_maker / "carol.txt"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }

  // What may go: restic's tagged folder itself, an engine's folder of the
  // layout, and a cache root that holds the layout and nothing else.
  const fs::path old_root = work / "old-root";
  fs::create_directories(old_root / "fenWarden" / "fenlatch_re" / std::string(64, 'c') / "data");
  fs::create_directories(old_root / "fenWarden" / "fenlatch_ko");
  const fs::path leaf_root = work / "leaf-root";
  put(leaf_root / "fenWarden" / "fenlatch_ko" / "blob", "cached");
  for (const fs::path& p : {home_cache / "restic", leaf_root / "fenWarden" / "fenlatch_ko", old_root}) {
    EXPECT_EQ(command("purge_old_cache_directory", {{"target_cache_dir", p.string()}}),
              (json{{"success", true}, {"message", "Old cache directory \"" + p.string() + "\" purged successfully"}}))
        << p;
    EXPECT_FALSE(fs::exists(p)) << p;
  }
  EXPECT_TRUE(fs::exists(home_cache / "browser" / "profile.db"));
  EXPECT_TRUE(fs::exists(leaf_root / "fenWarden"));
}

// A cache folder holding folders nested far deeper than any path (a local
// user makes such a chain in a second) is purged or cleared whole, and the
// worker answers the next request.
TEST_F(WorkerRefusals, CacheFoldersNestedDeeperThanAnyPathAreRemovedAndTheWorkerRunsOn) {
  constexpr std::size_t depth = 100000;
  // Removing a hundred thousand folders on a busy machine takes a while;
  // the limit only bounds the wait for the reply.
  auto slow_command = [this](const std::string& name, json extra) {
    extra["token"] = nats.token();
    extra["command"] = name;
    return request(extra.dump(), std::chrono::seconds(240));
  };
  const fs::path old_root = work / "old-root";
  const fs::path data = old_root / "fenWarden" / "fenlatch_re" / std::string(64, 'c') / "data";
  fs::create_directories(data);
  fenlatch_test::make_folder_chain(data, depth);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(slow_command("purge_old_cache_directory", {{"target_cache_dir", old_root.string()}}),
            (json{{"success", true}, {"message", "Old cache directory \"" + old_root.string() + "\" purged successfully"}}));
  EXPECT_FALSE(fs::exists(old_root));

  const fs::path base = work / "caches";
  const fs::path kopia_dir = base / "fenWarden" / "fenlatch_ko";
  fs::create_directories(kopia_dir);
  fenlatch_test::make_folder_chain(kopia_dir, depth);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(slow_command("clear_cache", {{"cache_path", base.string()}}),
            json::parse(R"({"success":true,"message":"Dual engine cache (Restic & Kopia) cleared successfully"})"));
  EXPECT_TRUE(fs::is_empty(kopia_dir));

  EXPECT_EQ(command("get_cache_stats", {{"cache_path", base.string()}})["stats"]["total_size_bytes"], 0);
}

// restic writes its tag into whatever folder "--cache-dir" names, as root:
// a folder with the tag and anything beside restic's own repository caches
// is no cache and is never purged, whoever wrote the tag. A cache restic
// made, the worker's own included, still goes.
TEST_F(WorkerRefusals, APurgeNeverTakesAFolderForACacheBecauseOfItsTag) {
  const fs::path source = work / "source";
  put(source / "a.txt", "alpha\n");
  fenlatch_test::ResticRepo repo = repository_with(source);
  const json vault = {{"raw_vault_target_path", repo.repository()}, {"secure_vault_password", REFUSALS_PASSWORD}};
  auto run_restic = [&](const std::vector<std::string>& args) {
    json request = vault;
    request["restic_args"] = args;
    return command("execute_restic", request);
  };
  auto refused = [](const fs::path& p) {
    return json{{"success", false}, {"error", "Refusing to purge \"" + p.string() + "\": it holds no engine cache"}};
  };
  auto purged = [](const fs::path& p) {
    return json{{"success", true}, {"message", "Old cache directory \"" + p.string() + "\" purged successfully"}};
  };
  const std::string tag_name = "CACHEDIR.TAG";

  // The route as a caller takes it: a home folder handed to restic as its
  // cache folder. Where "--cache-dir" is refused, the tag is planted by hand
  // so that the purge still meets what restic would have left.
  const fs::path home = work / "Users" / "bob";
  put(home / "Documents" / "thesis.txt", "years of work");
  put(home / ".profile", "PATH=...");
  const json ran = run_restic({"--cache-dir", home.string(), "snapshots"});
  if (!fs::exists(home / tag_name)) {
    EXPECT_EQ(ran["success"], false) << ran;
    put(home / tag_name, "Signature: 8a477f597d28d172789f06886806bc55\n# restic cache\n");
  }
  // The repository cache restic put beside the tag changes nothing: the
  // home's own entries are still there.
  EXPECT_EQ(command("purge_old_cache_directory", {{"target_cache_dir", home.string()}}), refused(home));
  EXPECT_EQ(fenlatch_test::read_file(home / "Documents" / "thesis.txt"), "years of work");
  EXPECT_EQ(fenlatch_test::read_file(home / ".profile"), "PATH=...");
  // ... and its parent, the folder of all homes, neither.
  EXPECT_EQ(command("purge_old_cache_directory", {{"target_cache_dir", (work / "Users").string()}}),
            refused(work / "Users"));
  EXPECT_TRUE(fs::exists(home / "Documents" / "thesis.txt"));

  // Planted by hand: the tag beside a repository cache copied from a real
  // one and a single foreign file, or beside folders restic never makes.
  const fs::path genuine = work / "genuine-cache";
  fenlatch_test::ResticRepo cached(repo.repository(), REFUSALS_PASSWORD, genuine);
  cached.snapshot_ids();
  ASSERT_TRUE(fs::exists(genuine / tag_name));
  const fs::path with_file = work / "with-file";
  fs::copy(genuine, with_file, fs::copy_options::recursive);
  put(with_file / "notes.txt", "mine");
  const fs::path with_folder = work / "with-folder";
  fs::copy(genuine, with_folder, fs::copy_options::recursive);
  put(with_folder / "Pictures" / "cat.jpg", "meow");
  const fs::path odd_repo = work / "odd-repository-folder";
  fs::copy(genuine, odd_repo, fs::copy_options::recursive);
  put(odd_repo / std::string(64, 'a') / "letters" / "to-alice.txt", "dear alice");
  const fs::path with_link = work / "with-link";
  fs::copy(genuine, with_link, fs::copy_options::recursive);
  fs::create_directory_symlink(source, with_link / "source-link");
  for (const fs::path& p : {with_file, with_folder, odd_repo, with_link}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(command("purge_old_cache_directory", {{"target_cache_dir", p.string()}}), refused(p));
    EXPECT_TRUE(fs::exists(p / tag_name));
  }
  EXPECT_EQ(fenlatch_test::read_file(with_file / "notes.txt"), "mine");
  EXPECT_EQ(fenlatch_test::read_file(with_folder / "Pictures" / "cat.jpg"), "meow");
  EXPECT_EQ(fenlatch_test::read_file(odd_repo / std::string(64, 'a') / "letters" / "to-alice.txt"), "dear alice");
  EXPECT_EQ(fenlatch_test::read_file(source / "a.txt"), "alpha\n");

  // Caches restic made go: one of its own folder, and the worker's, made by
  // an engine command of the worker under its fixed cache root.
  EXPECT_EQ(command("purge_old_cache_directory", {{"target_cache_dir", genuine.string()}}), purged(genuine));
  EXPECT_FALSE(fs::exists(genuine));
  const json listed = run_restic({"snapshots"});
  ASSERT_EQ(listed["success"], true) << listed;
  const fs::path worker_root = "/Library/Caches/fenLatch";
  const fs::path worker_cache = worker_root / "fenWarden" / "fenlatch_re";
  ASSERT_TRUE(fs::exists(worker_cache / tag_name));
  EXPECT_EQ(command("purge_old_cache_directory", {{"target_cache_dir", worker_cache.string()}}), purged(worker_cache));
  EXPECT_FALSE(fs::exists(worker_cache));
  ASSERT_EQ(run_restic({"snapshots"})["success"], true);
  ASSERT_TRUE(fs::exists(worker_cache / tag_name));
  EXPECT_EQ(command("purge_old_cache_directory", {{"target_cache_dir", worker_root.string()}}), purged(worker_root));
  EXPECT_FALSE(fs::exists(worker_root));
}

// The worker runs as root with the vault password in restic's environment:
// a restic it finds on its PATH runs only when it passes the engine's rule,
// and the machine's own restic does the work.
TEST_F(WorkerWithPlantedRestic, AResticFirstOnThePathThatOthersControlNeverRuns) {
  const fs::path source = work / "source";
  put(source / "a.txt", "alpha\n");
  fenlatch_test::ResticRepo repo = repository_with(source);
  const json listed = command("execute_restic", {{"raw_vault_target_path", repo.repository()},
                                                 {"secure_vault_password", REFUSALS_PASSWORD},
                                                 {"restic_args", {"snapshots", "--json"}}});
  EXPECT_EQ(listed["success"], true) << listed;
  EXPECT_EQ(json::parse(listed["stats"]["stdout"].get<std::string>()).size(), 1u) << listed;
  for (const fs::path& dir : planted) {
    SCOPED_TRACE(dir.string());
    EXPECT_EQ(fenlatch_test::fake_program_calls(dir), std::vector<std::string>{});
    EXPECT_NE(worker->output().find("[Tidemark utils] Binary \"" + (dir / "restic").string() + "\" is not trusted ("),
              std::string::npos)
        << worker->output();
  }
}

// The restic the worker starts shows under its own name in the process
// table (what "pgrep restic" and an administrator's look find), runs the
// very file the worker checked (the machine's own, not a planted one) and
// holds no descriptor of the worker's: neither that file nor its folder.
TEST_F(WorkerWithPlantedRestic, TheResticItStartsShowsAsResticAndRunsTheCheckedFile) {
  // A repository whose only key is a pipe nobody writes: restic waits in
  // its open until the case lets it go.
  const fs::path vault = work / "waiting-vault";
  for (const char* d : {"keys", "data", "snapshots", "index", "locks"}) fs::create_directories(vault / d);
  fenlatch_test::write_file(vault / "config", "not read before a key\n");
  const fs::path key = vault / "keys" / std::string(64, '0');
  ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0);
  std::atomic<bool> answered{false};
  json reply;
  std::thread asking([&] {
    reply = command("execute_restic", {{"raw_vault_target_path", vault.string()},
                                       {"secure_vault_password", REFUSALS_PASSWORD},
                                       {"restic_args", {"snapshots"}}});
    answered = true;
  });
  // Lets restic's open of the key through (an empty key: restic ends with
  // an error) until the reply is in, whatever the case found.
  auto let_go = [&] {
    while (!answered) {
      const int fd = ::open(key.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(20ms);
    }
    asking.join();
  };
  std::optional<fenlatch_test::ProcessEntry> engine;
  const bool found = fenlatch_test::wait_until([&] {
    for (const auto& p : fenlatch_test::process_table()) {
      if (p.parent == worker->pid() && p.state != 'Z' && !p.exe.empty() && p.exe.filename() == "restic") engine = p;
    }
    return engine.has_value();
  }, 60s, 20ms);
  if (!found) {
    let_go();
    FAIL() << "no restic started by the worker\n" << worker->output();
  }
  const std::string comm = fenlatch_test::read_file("/proc/" + std::to_string(engine->pid) + "/comm");
  struct stat running {};
  struct stat checked {};
  const bool stated = ::stat(("/proc/" + std::to_string(engine->pid) + "/exe").c_str(), &running) == 0 &&
                      ::stat(fenlatch_test::installed_restic().c_str(), &checked) == 0;
  std::vector<std::string> held;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(engine->pid) + "/fd", ec)) {
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(e.path(), link_ec);
    if (!link_ec) held.push_back(target.string());
  }
  let_go();
  EXPECT_EQ(comm, "restic\n");
  ASSERT_TRUE(stated);
  EXPECT_EQ(running.st_dev, checked.st_dev);
  EXPECT_EQ(running.st_ino, checked.st_ino);
  const fs::path real = fs::canonical(fenlatch_test::installed_restic());
  for (const std::string& target : held) {
    EXPECT_NE(target, real.string());
    EXPECT_NE(target, real.parent_path().string());
  }
  EXPECT_EQ(reply["success"], true) << reply;
  EXPECT_NE(reply["stats"]["code"], 0) << reply;
  for (const fs::path& dir : planted) EXPECT_EQ(fenlatch_test::fake_program_calls(dir), std::vector<std::string>{});
}

// Credentials written into web addresses are masked wherever a text reaches
// the log or a reply: every address of restic's error text, and the
// addresses the storage target logs.
TEST_F(WorkerRefusals, CredentialsInAddressesReachNeitherTheLogNorAReply) {
  const fs::path source = work / "source";
  put(source / "a.txt", "alpha\n");
  fenlatch_test::ResticRepo repo = repository_with(source);
  // restic names each argument it cannot match in its error text.
  const json reply = command("execute_restic", {{"raw_vault_target_path", repo.repository()},
                                                {"secure_vault_password", REFUSALS_PASSWORD},
                                                {"restic_args",
                                                 {"snapshots", "s3:https://AKID:FIRST-SECRET@h1.test/bkt",
                                                  "rest:https://user:SECOND-SECRET@h2.test/repo"}}});
  ASSERT_EQ(reply["success"], true) << reply.dump();
  const std::string err = reply["stats"]["stderr"];
  EXPECT_NE(err.find("s3:https://AKID:***@h1.test/bkt"), std::string::npos) << err;
  EXPECT_NE(err.find("rest:https://user:***@h2.test/repo"), std::string::npos) << err;

  // A vault on a server with credentials in its address: the job's log
  // lines name it, masked.
  const json started =
      command("start_backup", {{"job_id", "masked"},
                               {"paths", {source.string()}},
                               {"raw_vault_target_path", "rest:http://user:THIRD-SECRET@127.0.0.1:9/r"},
                               {"secure_vault_password", REFUSALS_PASSWORD}});
  EXPECT_EQ(started["success"], true) << started.dump();
  ASSERT_TRUE(fenlatch_test::wait_until(
      [&] { return log().find("Backup lock released for job: masked") != std::string::npos; }, 60s))
      << log();
  const std::string logged = log();
  EXPECT_NE(logged.find("rest:http://user:***@127.0.0.1:9/r"), std::string::npos) << logged;
  for (const char* secret : {"FIRST-SECRET", "SECOND-SECRET", "THIRD-SECRET"}) {
    EXPECT_EQ(reply.dump().find(secret), std::string::npos) << secret;
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret << "\n" << logged;
    EXPECT_EQ(worker->output().find(secret), std::string::npos) << secret;
  }
}

// 10 000 requests without reply subjects: once they are handled the worker
// hands the memory they took back.
TEST_F(WorkerRefusals, ABurstOfRequestsLeavesNoMemoryBehind) {
  // The sanitizer's allocator holds freed memory in its own quarantine and
  // never hands it back the way the C library's does: the figures there say
  // nothing about the worker's.
  if (fenlatch_test::SANITIZER_BUILD) GTEST_SKIP() << "memory is handed back only by the C library's allocator";
  auto resident_kib = [&]() -> long {
    std::istringstream status(fenlatch_test::read_file("/proc/" + std::to_string(worker->pid()) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  };
  // Settled after start-up: one answered request.
  ASSERT_EQ(command("get_status")["success"], true);
  const long before = resident_kib();
  ASSERT_GT(before, 0);

  const std::string payload = json{{"token", nats.token()}, {"command", "get_status"}}.dump();
  auto burst = [&]() -> asio::awaitable<bool> {
    fenlatch_core::bus::Client client = co_await nats.connect();
    for (int i = 0; i < 10000; ++i) {
      if (!client.publish("daemon.backup.control", payload).ok()) co_return false;
    }
    fenlatch_core::Status flushed = co_await client.flush();
    co_return flushed.ok();
  };
  ASSERT_TRUE(fenlatch_test::run_on_runtime(burst, 60s).value_or(false));
  // Handled in order: a reply to a request sent after the burst means the
  // burst has been taken off the bus. The worker answers it only after the
  // 10 000 before it, which takes about 10 s on an idle machine and three
  // times that beside other work: the wait allows for far more.
  ASSERT_EQ(command("get_status", json::object(), 300s)["success"], true);
  long now = 0;
  EXPECT_TRUE(fenlatch_test::wait_until(
      [&] {
        now = resident_kib();
        return now > 0 && now < before + 24 * 1024;
      },
      30s, 50ms))
      << "resident " << now << " KiB, " << before << " KiB before the burst";
}

// The log file is never opened through a link planted where it belongs: the
// file it names keeps its content and mode, and the worker runs on without
// a log.
struct PlantedLogLink : WorkerRefusals, ::testing::WithParamInterface<bool> {
  fs::path victim;
  void prepare_app() override {
    victim = work / "victim.conf";
    put(victim, "precious\n");
    ::chmod(victim.c_str(), 0600);
    const fs::path log_path = app / "fenlatch_backup_service.log";
    if (GetParam()) {
      fs::create_symlink(victim, log_path);
    } else {
      fs::create_hard_link(victim, log_path);
    }
  }
};

TEST_P(PlantedLogLink, TheFileItNamesIsNeitherWrittenNorChanged) {
  EXPECT_EQ(command("get_status")["success"], true);
  EXPECT_EQ(command("execute_restic", {{"raw_vault_target_path", (work / "vault").string()},
                                       {"secure_vault_password", REFUSALS_PASSWORD},
                                       {"restic_args", {"version"}}})["success"],
            true);
  EXPECT_EQ(fenlatch_test::read_file(victim), "precious\n");
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

INSTANTIATE_TEST_SUITE_P(SymbolicAndHard, PlantedLogLink, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Symbolic" : "Hard"; });
