#include "fenlatch_test/fake_restic.hpp"

namespace fenlatch_test {
namespace fs = std::filesystem;

fs::path write_fake_restic(const fs::path& dir, const FakeResticSpec& spec) {
  FakeProgramScript script;
  script.fallback = spec;
  return write_fake_program(dir, "restic", script);
}

std::string lines(std::initializer_list<std::string> items) {
  std::string out;
  for (const auto& s : items) out += s + "\n";
  return out;
}

}  // namespace fenlatch_test
