#include "restic_executor/driver.hpp"

#include "fenlatch_core/utils.hpp"

namespace restic_executor {

namespace proc = fenlatch_core::process;

fenlatch_core::Result<ResticProcess> spawn_restic(EngineCommand command, const asio::any_io_executor& executor) {
  command.stdout_mode = proc::Stdio::Pipe;
  command.stderr_mode = proc::Stdio::Pipe;
  auto spawned = proc::spawn(command);
  if (!spawned) return spawned.error();
  proc::Child child = std::move(spawned).value();
  if (child.stdout_fd() < 0) return fenlatch_core::Error("Failed to capture stdout");
  if (child.stderr_fd() < 0) return fenlatch_core::Error("Failed to capture stderr");
  const int out = child.take_stdout_fd();
  const int err = child.take_stderr_fd();
  auto output = proc::read_output_lines(executor, out, err, OUTPUT_CHANNEL_CAPACITY);
  return ResticProcess{std::move(child), std::move(output)};
}

std::optional<std::string> evaluate_restic_exit_status(const proc::ExitStatus& status, std::string_view stderr_text) {
  if (status.success()) return std::nullopt;
  const int code = status.exited ? status.code : -1;
  const std::string detail(fenlatch_core::utils::trim(stderr_text));
  switch (code) {
    case 1:
      return detail.empty()
                 ? "Restic engine returned fatal error (Code 1) \xE2\x80\x94 check repository password or access keys."
                 : "Restic fatal error (Code 1): " + detail;
    case 2:
      return detail.empty() ? "Restic completed with warnings / partial backup (Code 2)."
                            : "Restic completed with warnings (Code 2): " + detail;
    case 3:
      return detail.empty() ? "Restic source path missing or unreadable (Code 3)."
                            : "Restic source error (Code 3): " + detail;
    case 130:
    case 143:
      return "Restic process cancelled by user signal (SIGINT/SIGTERM).";
    default:
      return detail.empty() ? "Restic process exited with failure code " + std::to_string(code)
                            : "Restic process exited with code " + std::to_string(code) + ": " + detail;
  }
}

}  // namespace restic_executor
