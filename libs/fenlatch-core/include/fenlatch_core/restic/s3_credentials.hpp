#pragma once
// Keys for a repository in the product's cloud object store: the address
// names only an endpoint and a bucket, so the bucket's record is looked up in
// the cloud backend and its credentials are put into the environment of the
// engine command about to run (never into the agent's own environment, a
// file or the log).

#include <asio.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "fenlatch_core/process.hpp"

namespace fenlatch_core::restic::s3 {

// Endpoint (scheme and authority as written, e.g. "https://h:9000" or
// "s3.example.com") and bucket (first path segment) of an object-store
// repository address; "http(s)://..." counts as "s3:http(s)://...".
// Nothing for local folders, other backends and addresses without a path.
struct CloudRepositoryAddress {
  std::string endpoint;
  std::string bucket;
  bool operator==(const CloudRepositoryAddress&) const = default;
};
std::optional<CloudRepositoryAddress> parse_cloud_repository_address(std::string_view repository);

// The endpoint without its leading "https://" and "http://" (repeated ones
// too) and without trailing "/": the form the bucket rows are matched on.
std::string endpoint_host_part(std::string_view endpoint);

// Per-request time limit of the lookups (connection, request and answer).
inline constexpr std::chrono::milliseconds CREDENTIAL_LOOKUP_TIME_LIMIT{5'000};

// Completes `command` for a cloud object-store repository: finds the
// bucket's id (by endpoint, by bucket name, from the newest snapshot, from
// the first job), asks get_bucket_credentials for its keys, and sets
// "AWS_ACCESS_KEY_ID" and "AWS_SECRET_ACCESS_KEY" (decrypted),
// "AWS_DEFAULT_REGION" and "RESTIC_PASSWORD" on the command. Every failure
// ends quietly with the command as it was; a key that cannot be decrypted
// keeps the value the command already had. Reads the cloud settings from
// local_config; does nothing for other repositories.
asio::awaitable<void> resolve_cloud_credentials_if_needed(process::SpawnOptions& command,
                                                          std::string repository);

}  // namespace fenlatch_core::restic::s3
