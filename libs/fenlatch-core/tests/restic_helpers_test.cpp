#include <gtest/gtest.h>

#include "fenlatch_core/restic/classifier.hpp"
#include "fenlatch_core/restic/s3.hpp"
#include "fenlatch_core/restic/uri.hpp"

using fenlatch_core::restic::classifier::determine_is_read_only_restic_command;
using fenlatch_core::restic::classifier::is_read_only_restic_subcommand;
using fenlatch_core::restic::s3::Endpoint;
using fenlatch_core::restic::s3::parse_s3_endpoint;
using fenlatch_core::restic::uri::FormattedResticUri;

TEST(RemoteVaultPath, Table) {
  struct Case {
    const char* path;
    bool remote;
  } cases[] = {
      {"s3:https://s3.example.com/bucket", true}, {"https://host/repo", true},
      {"http://host/repo", true},                 {"  s3:host/bucket", true},
      {"S3:host/bucket", false},                  {"/Users/a/vault", false},
      {"local:/x", false},                        {"", false},
      // Every backend restic reaches over the network, not only object stores.
      {"sftp:user@host:/srv/repo", true},         {"rest:https://host/", true},
      {"b2:bucket:path", true},                   {"azure:c:/p", true},
      {"gs:b:/p", true},                          {"rclone:remote:p", true},
      {"swift:c:/p", true},
  };
  for (const auto& c : cases) EXPECT_EQ(fenlatch_core::restic::uri::is_remote_vault_path(c.path), c.remote) << c.path;
}

TEST(FormattedResticUri, AddressTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  /Users/a/Vault \t", "local:/Users/a/Vault"},
      {"https://s3.example.com//bucket/sub/", "s3:https://s3.example.com/bucket/sub"},
      {"http://minio:9000/b//c", "s3:http://minio:9000/b/c"},
      {"s3:https://host///bucket//", "s3:https://host/bucket"},
      {"s3:s3.example.com/bucket", "s3:s3.example.com/bucket"},
      {"S3:x", "local:S3:x"},
      {"b2:bucket:path", "b2:bucket:path"},
      {"sftp:user@host:/srv//repo/", "sftp:user@host:/srv//repo/"},
      {"local:/a//b/", "local:/a//b/"},
      {"relative/vault", "local:relative/vault"},
      {"ab", "local:ab"},
      {"a", "local:a"},
      {"   ", ""},
      {"", ""},
      {"s3:http://", "s3:http://"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormattedResticUri::parse(c.in), c.out) << c.in;
}

TEST(NetworkBackend, EveryKeptBackendButLocalIsRemote) {
  struct Case {
    const char* address;
    bool remote;
  } cases[] = {
      {"s3:https://h/b", true},       {"https://h/b", true},          {"http://h/b", true},
      {" sftp:h:/p", true},           {"rest:https://h/", true},      {"b2:bucket:path", true},
      {"azure:c:/p", true},           {"gs:b:/p", true},              {"rclone:remote:p", true},
      {"swift:c:/p", true},           {"local:/srv/vault", false},    {"/Users/a/vault", false},
      {"http:/single-slash", false},  {"S3:x", false},                {"sftp", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fenlatch_core::restic::uri::names_network_backend(c.address), c.remote) << c.address;
    // What counts as remote is exactly what the parser hands to restic as a
    // backend other than a local folder.
    if (*c.address != '\0') {
      EXPECT_EQ(!FormattedResticUri::parse(c.address).starts_with("local:"), c.remote) << c.address;
    }
  }
}

TEST(LocalFolder, TheSchemeIsNeverPartOfThePath) {
  struct Case {
    const char* address;
    const char* folder;
  } cases[] = {
      {"local:/srv/vault", "/srv/vault"}, {" local:/srv/vault ", "/srv/vault"}, {"/srv/vault", "/srv/vault"},
      {"local:relative", "relative"},     {"local:", ""},                      {"Local:/x", "Local:/x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fenlatch_core::restic::uri::local_folder(c.address), c.folder) << c.address;
    // The folder is the one restic is given.
    if (*c.folder != '\0') {
      EXPECT_EQ(FormattedResticUri::parse(c.address), FormattedResticUri::parse(c.folder)) << c.address;
    }
  }
}

TEST(ResticClassifier, ReadOnlyTable) {
  struct Case {
    std::vector<std::string> args;
    bool read_only;
  } cases[] = {
      {{"snapshots", "--json"}, true},
      {{"-r", "s3:x", "ls"}, true},
      {{"--repo=s3:x", "backup"}, false},
      {{"--host", "ls", "backup"}, false},
      {{"--json"}, false},
      {{"--json", "snapshots"}, true},
      {{"-r", "snapshots"}, true},  // no subcommand: the scan finds a read-only name only
      {{"--tag", "ls"}, true},
      {{"-r", "backup"}, false},
      {{"-r", "ls", "--tag", "forget"}, false},
      {{"", "snapshots"}, false},  // the empty argument is the subcommand
      {{"--no-lock", "stats", "latest"}, true},
      {{"--cache-dir", "/c", "unlock"}, false},
      {{"Snapshots"}, false},
      {{}, false},
      // The command restic runs decides, found the way restic finds it: an
      // option its lookup does not know ("--add", "--dry-run", "-H", "--help")
      // takes the next argument; known switches and counters do not.
      {{"--add", "snapshots", "tag", "--add", "x"}, false},
      {{"--dry-run", "snapshots", "prune"}, false},
      {{"-H", "ls", "forget"}, false},
      {{"--help", "snapshots", "unlock"}, false},
      {{"-h", "cat", "backup", "/"}, false},
      {{"--JSON", "ls", "forget"}, false},
      {{"-q", "snapshots"}, true},
      {{"-v", "ls", "latest"}, true},
      {{"--verbose", "stats"}, true},
      {{"--insecure-tls", "--no-cache", "cat", "config"}, true},
      {{"-vq", "snapshots", "tag"}, true},  // a cluster takes no value: restic runs snapshots
      {{"--limit-upload=5", "find", "x"}, true},
      {{"--", "snapshots"}, true},  // no command: restic runs none
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(determine_is_read_only_restic_command(c.args), c.read_only) << shown;
  }
  for (const char* name : {"ls", "cat", "find", "dump", "list", "diff", "stats", "check", "version", "snapshots"}) {
    EXPECT_TRUE(is_read_only_restic_subcommand(name)) << name;
  }
  for (const char* name : {"backup", "LS", "ls ", "", "prune"}) EXPECT_FALSE(is_read_only_restic_subcommand(name)) << name;
}

TEST(ParseS3Endpoint, Table) {
  struct Case {
    const char* in;
    std::optional<Endpoint> out;
  } cases[] = {
      {"https://store.example:9000/bucket", Endpoint{"store.example", 9000}},
      {"http://store.example", Endpoint{"store.example", 80}},
      {"https://store.example", Endpoint{"store.example", 443}},
      {"store.example:abc", Endpoint{"store.example", 443}},
      {"store.example:", Endpoint{"store.example", 443}},
      {"store.example:+8080", Endpoint{"store.example", 8080}},
      {"store.example:+", Endpoint{"store.example", 443}},
      {"store.example:65536", Endpoint{"store.example", 443}},
      {"store.example:9000:1", Endpoint{"store.example", 9000}},
      {"https://https://host/x", Endpoint{"host", 443}},
      {"https://:9000", std::nullopt},
      {"", std::nullopt},
      {" https://store.example", Endpoint{"store.example", 80}},  // the scheme test sees the blank
      {"store.example", Endpoint{"store.example", 80}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_s3_endpoint(c.in), c.out) << c.in;
}

TEST(RefuseRepositoryAddress, TransportsThatStartAProgramInAnyLetterCase) {
  const char* refused[] = {"sftp:host:/srv/repo", "SFTP:host:/r", " \tSftp:u@h:/r", "rclone:remote:path",
                           "RCLONE:remote:path", "rClone::sftp,pass=x:/p", "sftp:", "rclone:"};
  for (const char* address : refused) {
    const auto refusal = fenlatch_core::restic::uri::refuse_repository_address(address);
    ASSERT_TRUE(refusal.has_value()) << address;
    EXPECT_EQ(*refusal,
              "Repository address refused: an sftp or rclone repository would make restic run another program");
  }
  const char* allowed[] = {"/Users/a/vault", "local:/srv/vault", "local:sftp:x", "s3:https://h/b", "rest:https://h/",
                           "b2:bucket:p",    "/srv/sftp:dir",    "sftp",          "",               "rclone"};
  for (const char* address : allowed) {
    EXPECT_FALSE(fenlatch_core::restic::uri::refuse_repository_address(address).has_value()) << address;
  }
}
