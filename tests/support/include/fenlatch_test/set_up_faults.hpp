#pragma once
// A program's stream and consumer set-up, failed at each of its steps in
// turn, then run again cleanly as the program's next start (or next try)
// runs it, then consumed as the program consumes: whatever step failed,
// every unhandled message runs exactly once, none that was handled runs
// again, and the stream and consumer end with the program's settings.
//
// A step fails either before its request is sent (nothing reached the
// server) or after the server answered (the call was made; its answer is
// lost). A program SIGKILLed right after a call leaves the server just as the
// second kind leaves it when nothing follows: the clean run after it stands
// for the program's next start after that death.
//
// Touches the record of handled commands in the Backup database: for
// sandbox tests only.

#include <asio.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fenlatch_core/bus.hpp"
#include "fenlatch_core/handled_commands.hpp"
#include "fenlatch_core/result.hpp"
#include "fenlatch_test/nats_server.hpp"

namespace fenlatch_test {

struct SetUpUnderTest {
  // The program's stream, its durable consumer, and a subject the stream
  // takes commands on.
  std::string stream;
  std::string durable;
  std::string subject;
  // The program's set-up, as its start runs it.
  std::function<asio::awaitable<fenlatch_core::Status>(fenlatch_core::bus::JetStream)> set_up;
  // What an earlier version of the program left, when the set-up changes an
  // existing stream: the stream is made with these settings instead of by
  // a clean run of `set_up` before the earlier run's messages. Empty: by
  // `set_up`.
  std::function<asio::awaitable<fenlatch_core::Status>(fenlatch_core::bus::JetStream)> make_earlier;
  // What the program records as handled (with the position of each
  // command); null for a program whose handled messages leave the stream
  // with their acknowledgement (a work queue).
  std::shared_ptr<const fenlatch_core::bus::HandledCommands> handled;
  // Whether the set-up makes the consumer anew when an earlier run left a
  // delivery unacknowledged: only then is such a delivery part of the
  // earlier run (otherwise the server hands it back after its whole
  // acknowledgement wait, which the program accepts).
  bool resumes_unacknowledged = false;
  // The settings the stream and the consumer must end with.
  std::vector<std::string> subjects;
  fenlatch_core::bus::Retention retention = fenlatch_core::bus::Retention::Limits;
  fenlatch_core::bus::StreamLimits limits;
  std::int64_t max_deliver = 0;
};

// Runs the whole table against `server` (one row per state the earlier run
// left, step of the set-up and fate of that step, and one clean row per
// state), with gtest failures naming the row. Returns the number of rows.
int run_set_up_fault_table(const NatsServer& server, const SetUpUnderTest& under_test);

// The same for the re-make of the consumer that the program's reader makes
// once its connection has come back from a killed server that had handed
// out a command the reader never received: each step of it fails once (the
// reader tries again, or the program's set-up makes the consumer again, as
// the reader does); every command still runs exactly once.
int run_remake_fault_table(NatsServer& server, const SetUpUnderTest& under_test);

}  // namespace fenlatch_test
