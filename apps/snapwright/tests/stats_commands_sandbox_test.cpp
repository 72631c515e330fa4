// The statistics and cache commands of the control handler, driven through
// handle_control_request on the real Backup database, real restic 0.14
// repositories and real cache folders.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backup/vault_stats.hpp"
#include "config/host_identity.hpp"
#include "control/stats_commands.hpp"
#include "control_handler_fixture.hpp"
#include "fenlatch_core/db.hpp"
#include "fenlatch_test/local_config.hpp"
#include "fenlatch_test/restic_repo.hpp"
#include "fenlatch_test/support.hpp"

namespace fs = std::filesystem;
namespace db = fenlatch_core::db;
namespace control = snapwright::control;
using fenlatch_core::vault::SecureVaultStats;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* STATS_PASSWORD = "vault pw";

// (date, restore, raw, saved) of every history row.
std::vector<std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t>> history() {
  auto conn = fenlatch_test::open_backup_db();
  auto stmt = conn.prepare(
      "SELECT timestamp, total_restore_size, total_raw_size, saved_dedup_size FROM repo_stats_history ORDER BY 1");
  EXPECT_TRUE(stmt.ok());
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t>> rows;
  while (stmt.ok() && stmt->step().value_or(false)) {
    rows.emplace_back(stmt->column_bytes(0), stmt->column_int64(1), stmt->column_int64(2), stmt->column_int64(3));
  }
  return rows;
}

std::string today() {
  return snapwright::config::format_epoch_utc_timestamp(snapwright::config::now_unix_seconds()).substr(0, 10);
}

struct StatsCommands : snapwright_test::ControlHandlerFixture {
  fenlatch_test::TempDir work;

  json vault_stats(const std::string& vault) {
    return call("get_secure_vault_stats",
                {{"raw_vault_target_path", vault}, {"secure_vault_password", STATS_PASSWORD}});
  }

  std::optional<SecureVaultStats> cached_for(const std::string& vault) {
    auto conn = fenlatch_test::open_backup_db();
    return snapwright::backup::read_cached_vault_stats(conn, vault);
  }
};

// A function the purge calls between its judgement and the removal, for the
// life of the object.
struct PurgeJudgedHook {
  explicit PurgeJudgedHook(std::function<void()> hook) { control::set_purge_judged_hook_for_test(std::move(hook)); }
  ~PurgeJudgedHook() { control::set_purge_judged_hook_for_test({}); }
  PurgeJudgedHook(const PurgeJudgedHook&) = delete;
  PurgeJudgedHook& operator=(const PurgeJudgedHook&) = delete;
};

// No engine anywhere for the life of the object.
struct NoEngine {
  fenlatch_test::TempDir empty;
  fenlatch_test::ScopedEnv path{"PATH", empty.path().c_str()};
  fenlatch_test::ScopedEnv bin{"RESTIC_BIN", nullptr};
};

}  // namespace

TEST_F(StatsCommands, CachedFiguresOfTheSameRepositoryAnswerWithoutAnEngine) {
  const std::string vault = (work / "vault").string();
  const SecureVaultStats cached{5000, 1200, 2000, 3000, 60.0};
  {
    auto conn = fenlatch_test::open_backup_db();
    ASSERT_TRUE(snapwright::backup::store_cached_vault_stats(conn, cached, vault).ok());
  }
  // The figures' own text keeps the form older readers know.
  EXPECT_EQ(fenlatch_test::backup_config(fenlatch_core::vault::CACHED_STATS_KEY), cached.serialize());
  NoEngine none;
  for (int i = 0; i < 2; ++i) {
    json reply = vault_stats(vault);
    EXPECT_EQ(reply, json::parse(R"({"success":true,"stats":{"total_restore_size":5000,"latest_restore_size":1200,"total_raw_size":2000,"saved_dedup_size":3000,"dedup_percentage":60.0}})"));
  }
  // Two answers on one day: one history row.
  EXPECT_EQ(history(), (std::vector<std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t>>{
                           {today(), 5000, 2000, 3000}}));

  // Another repository does not get them, and without an engine no figures
  // are made up for it.
  json other = vault_stats((work / "other").string());
  EXPECT_EQ(other, json::parse(R"({"success":false,"error":"Failed to retrieve dudivo duvoz stats: Restic engine executable not found."})"));
  // Neither do figures whose repository is not known.
  fenlatch_test::remove_backup_config(snapwright::backup::CACHED_STATS_REPOSITORY_KEY);
  EXPECT_EQ(vault_stats(vault)["success"], false);
  EXPECT_EQ(fenlatch_test::backup_config(fenlatch_core::vault::CACHED_STATS_KEY), cached.serialize());
}

TEST_F(StatsCommands, FiguresComputedOnARealRepositoryAreCachedForThatRepositoryOnly) {
  fenlatch_test::ResticRepo first((work / "first").string(), STATS_PASSWORD, work / "test-cache");
  first.init();
  fs::create_directories(work / "src");
  fenlatch_test::write_file(work / "src" / "a.bin", std::string(200000, 'a'));
  first.must({"backup", (work / "src").string()});
  first.must({"backup", (work / "src").string()});

  json reply = vault_stats(first.repository());
  ASSERT_EQ(reply["success"], true) << reply.dump();
  EXPECT_EQ(reply["stats"]["latest_restore_size"], 200000);
  EXPECT_EQ(reply["stats"]["total_restore_size"], 400000);
  const std::uint64_t raw = reply["stats"]["total_raw_size"];
  EXPECT_GT(raw, 0u);
  EXPECT_LT(raw, 400000u);
  auto cached = cached_for(first.repository());
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->total_restore_size, 400000u);
  EXPECT_EQ(history().size(), 1u);

  // A second repository gets its own figures, computed, not the first one's.
  fenlatch_test::ResticRepo second((work / "second").string(), STATS_PASSWORD, work / "test-cache");
  second.init();
  fenlatch_test::write_file(work / "src" / "a.bin", std::string(50000, 'b'));
  second.must({"backup", (work / "src").string()});
  json other = vault_stats(second.repository());
  ASSERT_EQ(other["success"], true) << other.dump();
  EXPECT_EQ(other["stats"]["total_restore_size"], 50000);
  EXPECT_EQ(cached_for(first.repository()), std::nullopt);
  EXPECT_EQ(history().size(), 1u) << "the same day keeps one row";
  EXPECT_EQ(std::get<1>(history().front()), 50000);

  // A folder that is no repository: all zeros, cached as well.
  json empty = vault_stats((work / "not-a-repo").string());
  EXPECT_EQ(empty, json::parse(R"({"success":true,"stats":{"total_restore_size":0,"latest_restore_size":0,"total_raw_size":0,"saved_dedup_size":0,"dedup_percentage":0.0}})"));
  EXPECT_EQ(cached_for((work / "not-a-repo").string()), SecureVaultStats{});

  // A wrong password fails and caches nothing.
  json wrong = call("get_secure_vault_stats",
                    {{"raw_vault_target_path", second.repository()}, {"secure_vault_password", "wrong"}});
  EXPECT_EQ(wrong["success"], false);
  EXPECT_EQ(wrong["error"].get<std::string>().rfind("Failed to retrieve dudivo duvoz stats: ", 0), 0u) << wrong.dump();
  EXPECT_EQ(cached_for(second.repository()), std::nullopt);
}

TEST_F(StatsCommands, CacheSizesAndClearingStayInsideTheCacheLayout) {
  const fs::path base = work / "caches";
  const fs::path restic_dir = base / "fenWarden" / "fenlatch_re";
  const fs::path kopia_dir = base / "fenWarden" / "fenlatch_ko";
  json empty = call("get_cache_stats", {{"cache_path", base.string()}});
  EXPECT_EQ(empty, (json{{"success", true},
                         {"status", "success"},
                         {"message", "Dual engine cache stats retrieved"},
                         {"stats",
                          {{"cache_dir", base.string()},
                           {"kopia_cache_dir", kopia_dir.string()},
                           {"kopia_size_bytes", 0},
                           {"restic_cache_dir", restic_dir.string()},
                           {"restic_size_bytes", 0},
                           {"size_bytes", 0},
                           {"total_size_bytes", 0}}}}));
  // Folders made for a requested base are not writable by everyone.
  for (const fs::path& dir : {restic_dir, kopia_dir, restic_dir.parent_path()}) {
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0002, 0u) << dir;
  }

  fs::create_directories(restic_dir / "repo-id" / "data");
  fenlatch_test::write_file(restic_dir / "repo-id" / "data" / "pack", std::string(1000, 'x'));
  fenlatch_test::write_file(kopia_dir / "blob", std::string(234, 'y'));
  // A link inside a cache is counted and removed as a link; what it names stays.
  const fs::path outside = work / "outside";
  fs::create_directories(outside);
  fenlatch_test::write_file(outside / "keep.txt", "keep");
  fs::create_directory_symlink(outside, restic_dir / "link");
  json sized = call("get_cache_stats", {{"cache_path", base.string()}});
  EXPECT_EQ(sized["stats"]["kopia_size_bytes"], 234);
  EXPECT_GE(sized["stats"]["restic_size_bytes"], 1000);
  EXPECT_EQ(sized["stats"]["total_size_bytes"], sized["stats"]["size_bytes"]);
  EXPECT_EQ(sized["stats"]["total_size_bytes"].get<std::uint64_t>(),
            sized["stats"]["restic_size_bytes"].get<std::uint64_t>() + 234);

  EXPECT_EQ(call("clear_cache", {{"cache_path", base.string()}}),
            json::parse(R"({"success":true,"message":"Dual engine cache (Restic & Kopia) cleared successfully"})"));
  EXPECT_TRUE(fs::is_directory(restic_dir));
  EXPECT_TRUE(fs::is_directory(kopia_dir));
  EXPECT_TRUE(fs::is_empty(restic_dir));
  EXPECT_TRUE(fs::is_empty(kopia_dir));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));

  // A cache folder replaced by a link is not cleared through it.
  fs::remove(kopia_dir);
  fs::create_directory_symlink(outside, kopia_dir);
  EXPECT_EQ(call("clear_cache", {{"cache_path", base.string()}})["success"], true);
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));

  // Clearing where no cache folder exists yet leaves both present and empty.
  const fs::path fresh = work / "fresh";
  EXPECT_EQ(call("clear_cache", {{"cache_path", fresh.string()}})["success"], true);
  EXPECT_TRUE(fs::is_empty(fresh / "fenWarden" / "fenlatch_re"));
  EXPECT_TRUE(fs::is_empty(fresh / "fenWarden" / "fenlatch_ko"));
}

// Sizes are walked like the removal: a chain of folders far deeper than
// the descriptors the worker may open is sized exactly, lengths past the
// largest 64-bit value are held there instead of wrapping round, and a
// folder that cannot be read (no descriptor left for it) makes the reply an
// error instead of a smaller size. A link at a cache folder's place is not
// sized through.
TEST_F(StatsCommands, CacheSizesAreWholeOrAnError) {
  const fs::path base = work / "caches";
  const fs::path restic_dir = base / "fenWarden" / "fenlatch_re";
  const fs::path kopia_dir = base / "fenWarden" / "fenlatch_ko";
  ASSERT_EQ(call("get_cache_stats", {{"cache_path", base.string()}})["success"], true);

  constexpr int DEPTH = 2000;
  fs::path deep = restic_dir;
  for (int n = 0; n < DEPTH; ++n) {
    fenlatch_test::write_file(deep / "b", "x");
    ASSERT_EQ(::mkdir((deep / "d").c_str(), 0700), 0);
    // Paths this deep pass the system's limit: the next level is reached
    // from its folder.
    ASSERT_EQ(::chdir(deep.c_str()), 0);
    deep = "d";
  }
  ASSERT_EQ(::chdir("/"), 0);
  {
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit lowered = old;
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const json sized = call("get_cache_stats", {{"cache_path", base.string()}});
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_EQ(sized["stats"]["restic_size_bytes"], DEPTH) << sized.dump();
  }

  const off_t huge = std::numeric_limits<off_t>::max();
  for (const char* name : {"a", "b", "c"}) {
    fenlatch_test::write_file(kopia_dir / name, "");
    ASSERT_EQ(::truncate((kopia_dir / name).c_str(), huge), 0) << std::strerror(errno);
  }
  const json held = call("get_cache_stats", {{"cache_path", base.string()}});
  EXPECT_EQ(held["stats"]["kopia_size_bytes"], std::numeric_limits<std::uint64_t>::max()) << held.dump();
  EXPECT_EQ(held["stats"]["total_size_bytes"], std::numeric_limits<std::uint64_t>::max()) << held.dump();

  {
    // Not one descriptor to spare once the command has begun.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    // Every number below the lowest free one is taken: with that as the
    // limit, no descriptor can be opened.
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit lowered = old;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    // Straight to the command, on this thread: the runtime that carries a
    // request needs descriptors of its own.
    auto request = fenlatch_core::control::read_control_request(
        json{{"token", TOKEN}, {"command", "get_cache_stats"}, {"cache_path", base.string()}}.dump());
    ASSERT_TRUE(request.ok());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const fenlatch_core::control::ControlResponse answered = control::get_cache_stats(*request);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    const json reply = json::parse(fenlatch_core::control::write_control_response(answered));
    EXPECT_EQ(reply["success"], false) << reply.dump();
    EXPECT_FALSE(reply.contains("stats")) << reply.dump();
  }

  // A link where a cache folder stands is not sized through.
  const fs::path outside = work / "outside";
  fs::create_directories(outside);
  fenlatch_test::write_file(outside / "other", std::string(5000, 'o'));
  fs::remove_all(kopia_dir);
  fs::create_directory_symlink(outside, kopia_dir);
  const json linked = call("get_cache_stats", {{"cache_path", base.string()}});
  EXPECT_NE(linked.value("stats", json::object()).value("kopia_size_bytes", json(0)), 5000) << linked.dump();
}

TEST_F(StatsCommands, PurgeRemovesAnOldCacheFolderAndNothingElse) {
  // An old cache, filled by restic itself.
  const fs::path old_root = work / "old-cache";
  fenlatch_test::ResticRepo repo((work / "vault").string(), STATS_PASSWORD,
                                 old_root / "fenWarden" / "fenlatch_re");
  repo.init();
  repo.snapshot_ids();
  ASSERT_TRUE(fs::exists(old_root / "fenWarden" / "fenlatch_re" / "CACHEDIR.TAG"));
  const fs::path outside = work / "outside";
  fs::create_directories(outside);
  fenlatch_test::write_file(outside / "keep.txt", "keep");
  // A link deep inside the cache is removed, never followed.
  for (const auto& e : fs::directory_iterator(old_root / "fenWarden" / "fenlatch_re")) {
    if (fs::is_directory(e.path() / "data")) fs::create_directory_symlink(outside, e.path() / "data" / "link");
  }

  EXPECT_EQ(call("purge_old_cache_directory", {{"target_cache_dir", "  " + old_root.string() + "\n"}}),
            (json{{"success", true}, {"message", "Old cache directory \"" + old_root.string() + "\" purged successfully"}}));
  EXPECT_FALSE(fs::exists(old_root));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));

  // restic's own cache folder (tagged, outside the layout) qualifies too.
  const fs::path tagged = work / "restic-cache";
  fenlatch_test::ResticRepo tagged_repo(repo.repository(), STATS_PASSWORD, tagged);
  tagged_repo.snapshot_ids();
  EXPECT_EQ(call("purge_old_cache_directory", {{"target_cache_dir", tagged.string()}})["success"], true);
  EXPECT_FALSE(fs::exists(tagged));

  // Refusals: each leaves everything in place.
  fs::create_directories(work / "plain" / "sub");
  fenlatch_test::write_file(work / "plain" / "CACHEDIR.TAG", "no signature here");
  fs::create_directories(work / "real-cache" / "fenWarden" / "fenlatch_re");
  fs::create_directory_symlink(work / "real-cache", work / "cache-link");
  struct Case {
    std::string target;
    std::string error;
  } refusals[] = {
      {"/", "Refusing to purge the root folder"},
      {"//", "Refusing to purge the root folder"},
      {(work / "cache-link").string(), "Refusing to purge \"" + (work / "cache-link").string() + "\": it is a symbolic link"},
      {(work / "plain").string(), "Refusing to purge \"" + (work / "plain").string() + "\": it holds no engine cache"},
      {(work / "outside" / "keep.txt").string(),
       "Refusing to purge \"" + (work / "outside" / "keep.txt").string() + "\": it holds no engine cache"},
      {"   ", "Missing target_cache_dir parameter"},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(call("purge_old_cache_directory", {{"target_cache_dir", c.target}}),
              (json{{"success", false}, {"error", c.error}}))
        << c.target;
  }
  EXPECT_TRUE(fs::exists(work / "plain" / "sub"));
  EXPECT_TRUE(fs::exists(work / "real-cache" / "fenWarden" / "fenlatch_re"));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_EQ(call("purge_old_cache_directory", {})["error"], "Missing target_cache_dir parameter");

  // A path that does not exist: success, nothing removed.
  const std::string gone = (work / "never-there").string();
  EXPECT_EQ(call("purge_old_cache_directory", {{"target_cache_dir", gone}}),
            (json{{"success", true}, {"message", "Old cache directory \"" + gone + "\" purged successfully"}}));
}

// A user's own cache, laid out as restic makes it, into whose "data" folder
// the user moved a folder of theirs holding a folder and a file of root's:
// the purge removes what the user could remove and leaves root's folder
// with all it holds, and says so instead of "purged successfully".
TEST_F(StatsCommands, APurgeLeavesWhatItsOwnerCouldNotRemove) {
  constexpr uid_t USER = 1000;
  const fs::path root_dir = work / "user-cache";
  const fs::path leaf = root_dir / "fenWarden" / "fenlatch_re";
  const fs::path repo = leaf / std::string(64, 'a');
  fs::create_directories(repo / "data");
  fs::create_directories(repo / "index");
  fenlatch_test::write_file(repo / "version", "1");
  fenlatch_test::write_file(leaf / "CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55\n");
  fenlatch_test::write_file(repo / "data" / "pack", "cached");
  const fs::path theirs = repo / "data" / "moved-in";
  const fs::path roots = theirs / "roots";
  fs::create_directories(roots);
  fenlatch_test::write_file(roots / "owned-by-root", "keep");
  for (const auto& e : fs::recursive_directory_iterator(root_dir)) {
    if (e.path() == roots || e.path() == roots / "owned-by-root") continue;
    ASSERT_EQ(::lchown(e.path().c_str(), USER, USER), 0) << e.path();
  }
  ASSERT_EQ(::lchown(root_dir.c_str(), USER, USER), 0);

  const json reply = call("purge_old_cache_directory", {{"target_cache_dir", root_dir.string()}});
  EXPECT_EQ(reply, (json{{"success", false},
                         {"error", "Failed to purge cache directory: remove roots: it belongs to another user"}}));
  EXPECT_EQ(fenlatch_test::read_file(roots / "owned-by-root"), "keep");
  EXPECT_FALSE(fs::exists(repo / "data" / "pack")) << "what the user could remove goes";
  EXPECT_FALSE(fs::exists(repo / "index"));
}

// A local user swaps the judged cache folder for another of their folders
// (one holding root's files, say) between the judgement and the removal:
// the folder judged is emptied, the one swapped in keeps all it holds, and
// the purge says it failed instead of "purged successfully".
TEST_F(StatsCommands, APurgeRemovesOnlyTheFolderItJudged) {
  for (const fenlatch_test::FolderSwap& c : fenlatch_test::folder_swaps()) {
    SCOPED_TRACE(c.what);
    fenlatch_test::TempDir user;
    const fs::path cache = user / "fenWarden" / "fenlatch_ko";
    fs::create_directories(cache);
    fenlatch_test::write_file(cache / "blob", "cached");
    const fs::path precious = user / "precious";
    fs::create_directories(precious / "sub");
    fenlatch_test::write_file(precious / "sub" / "owned-by-root", "keep");
    PurgeJudgedHook swap([&] {
      fs::rename(cache, user / "fenWarden" / "aside");
      c.put(cache, precious);
    });

    const json reply = call("purge_old_cache_directory", {{"target_cache_dir", cache.string()}});
    EXPECT_EQ(reply, (json{{"success", false},
                           {"error", "Failed to purge cache directory: remove fenlatch_ko: the name no longer names the "
                                     "folder that was emptied"}}));
    EXPECT_EQ(fenlatch_test::read_file(cache / "sub" / "owned-by-root"), "keep");
    EXPECT_TRUE(fs::is_empty(user / "fenWarden" / "aside"));
  }
}

// The layout rule reads the name of the folder above the one named: that
// folder is opened as it is named, never through a link, so a link named
// like the layout's maker folder makes nothing a cache.
TEST_F(StatsCommands, APurgeRefusesAFolderReachedThroughALinkNamedLikeTheLayout) {
  const fs::path elsewhere = work / "elsewhere";
  fs::create_directories(elsewhere / "fenlatch_ko");
  fenlatch_test::write_file(elsewhere / "fenlatch_ko" / "thesis.txt", "years of work");
  fs::create_directories(work / "links");
  fs::create_directory_symlink(elsewhere, work / "links" / "fenWarden");
  const fs::path target = work / "links" / "fenWarden" / "fenlatch_ko";

  EXPECT_EQ(call("purge_old_cache_directory", {{"target_cache_dir", target.string()}}),
            (json{{"success", false},
                  {"error", "Refusing to purge \"" + target.string() + "\": it is reached through a symbolic link"}}));
  EXPECT_EQ(fenlatch_test::read_file(elsewhere / "fenlatch_ko" / "thesis.txt"), "years of work");
  // The same folder named by its own path is a cache of the layout no more
  // than before: its folder is not named like the maker folder.
  EXPECT_EQ(call("purge_old_cache_directory", {{"target_cache_dir", (elsewhere / "fenlatch_ko").string()}})["success"],
            false);
  EXPECT_TRUE(fs::exists(elsewhere / "fenlatch_ko" / "thesis.txt"));
}
