#pragma once
// What patchwarden prints once it listens for update commands: the cases wait
// for it before they send one.

namespace patchwarden_test {

inline constexpr const char* READY_LINE = "Listening for system binary update commands on 'apply.update'...";

}  // namespace patchwarden_test
