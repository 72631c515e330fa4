#include "fenlatch_test/fake_program.hpp"

#include <sys/stat.h>

#include <fstream>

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

// The shell lines that give one answer and end the run.
std::string answer(const fs::path& dir, const std::string& tag, const FakeProgramSpec& spec) {
  // Replaced, not written over: an earlier run may still be copying out
  // the answer an earlier script gave.
  replace_file(dir / ("stdout" + tag + ".bin"), spec.stdout_bytes);
  replace_file(dir / ("stderr" + tag + ".bin"), spec.stderr_bytes);
  std::string lines;
  lines += "cat \"$d/stdout" + tag + ".bin\"\n";
  lines += "cat \"$d/stderr" + tag + ".bin\" >&2\n";
  lines += spec.shell + "\n";
  if (spec.signal != 0) lines += "kill -" + std::to_string(spec.signal) + " $$\nsleep 5\n";
  lines += "exit " + std::to_string(spec.exit_code) + "\n";
  return lines;
}

}  // namespace

fs::path write_fake_program(const fs::path& dir, const std::string& name, const FakeProgramScript& script) {
  fs::create_directories(dir);
  std::string text = "#!/bin/sh\n";
  text += "d=" + sh_quote(dir.string()) + "\n";
  text += "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/args\"\n";
  text += "printf '%s\\n' \"$*\" >> \"$d/calls\"\n";
  text += "env > \"$d/env\"\n";
  text += "case \"$*\" in\n";
  for (std::size_t i = 0; i < script.by_arguments.size(); ++i) {
    const auto& [arguments, spec] = script.by_arguments[i];
    text += sh_quote(arguments) + ")\n" + answer(dir, "-" + std::to_string(i), spec) + ";;\n";
  }
  text += "esac\n";
  text += answer(dir, "", script.fallback);
  // An earlier copy may still run: the shell reads its script as it goes.
  const fs::path program = dir / name;
  replace_file(program, text, 0755);
  return program;
}

std::vector<std::string> fake_program_calls(const fs::path& dir) {
  std::vector<std::string> out;
  std::ifstream in(dir / "calls");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace fenlatch_test
