#pragma once
// The worker's access token for the cloud. The worker has no login of its
// own: it takes over the desktop app's tokens when it has none, and renews
// its access token through the token endpoint shortly before it expires.

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "fenlatch_core/result.hpp"

namespace snapwright::auth {

struct AccessTokenOptions {
  // Unix seconds; the system clock when empty.
  std::function<std::uint64_t()> now_unix;
  // The whole refresh request, answer included.
  std::chrono::milliseconds refresh_time_limit{10'000};
};

// A currently valid access token, or the reason there is none (the message
// of the error). Calls are serialized: while one caller refreshes, the others
// wait and then find the renewed tokens, so a refresh token is never spent
// twice (a second use would be taken as theft and wipe every stored token).
asio::awaitable<fenlatch_core::Result<std::string>> get_valid_access_token();
asio::awaitable<fenlatch_core::Result<std::string>> get_valid_access_token(AccessTokenOptions options);

}  // namespace snapwright::auth
