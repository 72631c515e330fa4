#include "fenlatch_core/file_watch.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <filesystem>
#include <functional>
#include <thread>

#include "fenlatch_core/db.hpp"
#include "fenlatch_test/async.hpp"
#include "fenlatch_test/support.hpp"

namespace fs = std::filesystem;
using fenlatch_core::file_watch::FolderWatch;
using fenlatch_core::file_watch::Wait;
using fenlatch_test::run_async;
using namespace std::chrono_literals;

namespace {

const char* wait_name(Wait w) {
  switch (w) {
    case Wait::Changed:
      return "Changed";
    case Wait::Quiet:
      return "Quiet";
    case Wait::Failed:
      return "Failed";
  }
  return "?";
}

struct WatchCase {
  const char* name;
  // What the folder holds before the watch begins.
  std::function<void(const fs::path&)> before;
  // What happens to it after.
  std::function<void(const fs::path&)> change;
  Wait first;
  // The wait after that one, with nothing done in between.
  Wait second;
};

void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }

void append(const fs::path& p, const std::string& text) {
  std::FILE* f = std::fopen(p.c_str(), "a");
  ASSERT_NE(f, nullptr) << p;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

void nothing(const fs::path&) {}
void a_database(const fs::path& d) { fenlatch_test::write_file(d / "data.db", "pages"); }

class FolderWatchCases : public ::testing::TestWithParam<WatchCase> {};

}  // namespace

// Each way a watched file can change is reported once, whether it came
// before the wait or not; other entries of the folder are not reported, and
// a folder that is gone or moved fails the watch for good.
TEST_P(FolderWatchCases, ReportsWhatChangesItsNamesOnce) {
  const WatchCase& c = GetParam();
  fenlatch_test::TempDir tmp;
  const fs::path folder = tmp / "db";
  fs::create_directories(folder);
  c.before(folder);
  auto waits = run_async([&]() -> asio::awaitable<std::pair<Wait, Wait>> {
    const auto executor = co_await asio::this_coro::executor;
    std::vector<std::string> names{"data.db", "data.db-wal"};
    auto watch = FolderWatch::open(executor, folder, std::move(names));
    EXPECT_TRUE(watch.ok()) << watch.error().message;
    if (!watch) co_return std::pair{Wait::Failed, Wait::Failed};
    c.change(folder);
    // The kernel queues each event as the change is made, so a short limit
    // cannot miss one; an expected change that did not come ends the first
    // wait at this limit.
    const Wait first = co_await (*watch)->wait(500ms);
    const Wait second = co_await (*watch)->wait(100ms);
    co_return std::pair{first, second};
  }());
  EXPECT_STREQ(wait_name(waits.first), wait_name(c.first));
  EXPECT_STREQ(wait_name(waits.second), wait_name(c.second));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FolderWatchCases,
    ::testing::Values(
        WatchCase{"AWatchedFileWritten", a_database, [](const fs::path& d) { append(d / "data.db", "more"); },
                  Wait::Changed, Wait::Quiet},
        WatchCase{"AWatchedFileMade", nothing,
                  [](const fs::path& d) { fenlatch_test::write_file(d / "data.db-wal", "log"); }, Wait::Changed,
                  Wait::Quiet},
        WatchCase{"AWatchedNameReplaced", a_database,
                  [](const fs::path& d) {
                    fenlatch_test::write_file(d / "new.db", "other pages");
                    fs::rename(d / "new.db", d / "data.db");
                  },
                  Wait::Changed, Wait::Quiet},
        WatchCase{"AWatchedFileRemoved", a_database, [](const fs::path& d) { fs::remove(d / "data.db"); },
                  Wait::Changed, Wait::Quiet},
        WatchCase{"OnlyOtherEntriesChanged", a_database,
                  [](const fs::path& d) {
                    fenlatch_test::write_file(d / "data.db.bak", "copy");
                    append(d / "data.db.bak", "more");
                    fs::create_directory(d / "data.db-journal.d");
                    fs::remove(d / "data.db.bak");
                  },
                  Wait::Quiet, Wait::Quiet},
        WatchCase{"TheFolderRemoved", a_database, [](const fs::path& d) { fs::remove_all(d); }, Wait::Failed,
                  Wait::Failed},
        WatchCase{"TheFolderMovedAway", a_database, [](const fs::path& d) { fs::rename(d, d.string() + ".old"); },
                  Wait::Failed, Wait::Failed}),
    [](const ::testing::TestParamInfo<WatchCase>& info) { return std::string(info.param.name); });

TEST(FolderWatch, AWaitEndsWhenAnotherThreadChangesAFileMeanwhile) {
  fenlatch_test::TempDir tmp;
  a_database(tmp.path());
  const auto waited = run_async([&]() -> asio::awaitable<Wait> {
    const auto executor = co_await asio::this_coro::executor;
    std::vector<std::string> names{"data.db"};
    auto watch = FolderWatch::open(executor, tmp.path(), std::move(names));
    EXPECT_TRUE(watch.ok());
    if (!watch) co_return Wait::Failed;
    std::thread writer([&] { append(tmp / "data.db", "more"); });
    // Far beyond any test's run: a wait that missed the write would end
    // the case at ctest's limit instead.
    const Wait w = co_await (*watch)->wait(std::chrono::hours(1));
    writer.join();
    co_return w;
  }());
  EXPECT_STREQ(wait_name(waited), "Changed");
}

// A database's commit by another connection wakes the watch of its files,
// and what was committed is readable once the wait has ended.
TEST(FolderWatch, AnotherConnectionsCommitIsSeenAndReadable) {
  fenlatch_test::TempDir tmp;
  const fs::path db = tmp / "backup.db";
  auto reader = fenlatch_core::db::open_db_at(db);
  ASSERT_TRUE(reader.ok()) << reader.error().message;
  auto writer = fenlatch_core::db::open_db_at(db);
  ASSERT_TRUE(writer.ok()) << writer.error().message;
  const auto seen = run_async([&]() -> asio::awaitable<std::pair<Wait, std::string>> {
    const auto executor = co_await asio::this_coro::executor;
    std::vector<std::string> names{"backup.db", "backup.db-wal", "backup.db-journal"};
    auto watch = FolderWatch::open(executor, tmp.path(), std::move(names));
    EXPECT_TRUE(watch.ok());
    if (!watch) co_return std::pair{Wait::Failed, std::string()};
    EXPECT_TRUE(fenlatch_core::db::set_config_val(*writer, "node_id", "node-7").ok());
    const Wait w = co_await (*watch)->wait(std::chrono::hours(1));
    auto value = fenlatch_core::db::get_config_val(*reader, "node_id");
    co_return std::pair{w, value.ok() && value->has_value() ? **value : std::string("(none)")};
  }());
  EXPECT_STREQ(wait_name(seen.first), "Changed");
  EXPECT_EQ(seen.second, "node-7");
}

// Writes left unread while the reader does something else are gathered:
// one poll reports them all, the next finds nothing, and writes to the
// folder's other files are no change at all.
TEST(FolderWatch, APollGathersEveryWriteSinceTheLastLook) {
  fenlatch_test::TempDir tmp;
  a_database(tmp.path());
  fenlatch_test::write_file(tmp / "other.db", "pages");
  const auto polls = run_async([&]() -> asio::awaitable<std::vector<Wait>> {
    const auto executor = co_await asio::this_coro::executor;
    std::vector<std::string> names{"data.db", "data.db-wal"};
    auto watch = FolderWatch::open(executor, tmp.path(), std::move(names));
    EXPECT_TRUE(watch.ok());
    if (!watch) co_return std::vector<Wait>{};
    std::vector<Wait> seen;
    for (int i = 0; i < 1000; ++i) append(tmp / "other.db", "more");
    seen.push_back((*watch)->poll());
    for (int i = 0; i < 1000; ++i) append(tmp / "data.db", "more");
    seen.push_back((*watch)->poll());
    seen.push_back((*watch)->poll());
    co_return seen;
  }());
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_STREQ(wait_name(polls[0]), "Quiet");
  EXPECT_STREQ(wait_name(polls[1]), "Changed");
  EXPECT_STREQ(wait_name(polls[2]), "Quiet");
}

#if !defined(__APPLE__)
// More events than the system queues for one watch: those it dropped may
// have been a watched file's, so the overflow counts as a change, and the
// watch goes on working.
TEST(FolderWatch, EventsTheSystemDroppedCountAsAChange) {
  std::size_t queued = 0;
  {
    std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
    limit >> queued;
  }
  ASSERT_GT(queued, 0u);
  if (queued > 200000) GTEST_SKIP() << "this system queues " << queued << " events per watch";
  fenlatch_test::TempDir tmp;
  a_database(tmp.path());
  const auto waits = run_async([&]() -> asio::awaitable<std::pair<Wait, Wait>> {
    const auto executor = co_await asio::this_coro::executor;
    std::vector<std::string> names{"data.db"};
    auto watch = FolderWatch::open(executor, tmp.path(), std::move(names));
    EXPECT_TRUE(watch.ok());
    if (!watch) co_return std::pair{Wait::Failed, Wait::Failed};
    // Entries the watch does not report, more than the queue holds.
    for (std::size_t i = 0; i <= queued; ++i) fenlatch_test::write_file(tmp / ("other-" + std::to_string(i)), "");
    const Wait overflowed = (*watch)->poll();
    append(tmp / "data.db", "more");
    const Wait after = co_await (*watch)->wait(std::chrono::hours(1));
    co_return std::pair{overflowed, after};
  }());
  EXPECT_STREQ(wait_name(waits.first), "Changed");
  EXPECT_STREQ(wait_name(waits.second), "Changed");
}
#endif

TEST(FolderWatch, AFolderThatCannotBeWatchedIsAnError) {
  fenlatch_test::TempDir tmp;
  fenlatch_test::write_file(tmp / "plain", "not a folder");
  for (const fs::path& folder : {tmp / "missing", tmp / "plain"}) {
    auto opened = run_async([&]() -> asio::awaitable<bool> {
      const auto executor = co_await asio::this_coro::executor;
      std::vector<std::string> names{"data.db"};
      auto watch = FolderWatch::open(executor, folder, std::move(names));
      if (!watch) {
        EXPECT_NE(watch.error().message.find(folder.string()), std::string::npos) << watch.error().message;
      }
      co_return watch.ok();
    }());
    EXPECT_FALSE(opened) << folder;
  }
}
