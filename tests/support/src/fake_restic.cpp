#include "fenlatch_test/fake_restic.hpp"

#include <sys/stat.h>

#include "fenlatch_test/support.hpp"

namespace fenlatch_test {
namespace fs = std::filesystem;

namespace {
// Single-quoted for sh.
std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}
}  // namespace

fs::path write_fake_restic(const fs::path& dir, const FakeResticSpec& spec) {
  fs::create_directories(dir);
  write_file(dir / "stdout.bin", spec.stdout_bytes);
  write_file(dir / "stderr.bin", spec.stderr_bytes);
  const std::string d = sh_quote(dir.string());
  std::string script = "#!/bin/sh\n";
  script += "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + d + "/args\n";
  script += "env > " + d + "/env\n";
  script += "cat " + d + "/stdout.bin\n";
  script += "cat " + d + "/stderr.bin >&2\n";
  script += spec.shell + "\n";
  if (spec.signal != 0) script += "kill -" + std::to_string(spec.signal) + " $$\nsleep 5\n";
  script += "exit " + std::to_string(spec.exit_code) + "\n";
  const fs::path program = dir / "restic";
  write_file(program, script);
  ::chmod(program.c_str(), 0755);
  return program;
}

std::string lines(std::initializer_list<std::string> items) {
  std::string out;
  for (const auto& s : items) out += s + "\n";
  return out;
}

}  // namespace fenlatch_test
