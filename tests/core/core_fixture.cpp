/*
 * Puts a fake core binary into the application data folder and writes two folders of shell scripts
 * under the test root: working stubs of the privileged tools, and traps bearing the same names.
 * The stubs keep their state as files beside themselves (statuses, the getcap line, the grant
 * marker, the log), so a setter affects the next tool run without rewriting a script. A ToolStubs
 * object must exist before the process under test starts; its options or environment then carry
 * the stub folder and PATH across, and the logs are read back afterwards.
 */
#include "core_fixture.hpp"

#include <cstdlib>
#include <sstream>

#include "support/test_env.hpp"

namespace quorvi::test {

namespace fs = std::filesystem;

fs::path install_fake_core() {
  const fs::path target = app_data_dir() / "cores" / "mihomo";
  fs::create_directories(target.parent_path());
  fs::copy_file(program("fake-core"), target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms(0755));
  return target;
}

namespace {

// Every stub starts by logging itself and reading its status file.
std::string stub(std::string_view name, std::string_view body) {
  // $0 is the stub's own path, so its state files are found whatever the caller's working
  // directory is. DEFAULT means no status was set, and each body decides what that stands for.
  std::string s = "#!/bin/sh\nd=$(dirname \"$0\")\necho \"$0 $*\" >> \"$d/log\"\n";
  s += "st=$(cat \"$d/" + std::string(name) + ".status\" 2>/dev/null || echo DEFAULT)\n";
  s += body;
  return s;
}

}  // namespace

ToolStubs::ToolStubs() : dir_(env().root / "stubs"), trap_(env().root / "trap") {
  // Any status that was set, even 0, ends this stub before exec; only DEFAULT runs the arguments.
  write_file(dir_ / "pkexec", stub("pkexec", "[ \"$st\" = DEFAULT ] || exit \"$st\"\nexec \"$@\"\n"), 0755);
  // A nonzero status exits before the marker is touched, so a failed grant or removal leaves
  // getcap's answer unchanged.
  write_file(dir_ / "setcap",
             stub("setcap",
                  "[ \"$st\" = DEFAULT ] && st=0\n[ \"$st\" = 0 ] || exit \"$st\"\n"
                  "case \"$1\" in -r) rm -f \"$d/granted\";; *+eip*) touch \"$d/granted\";; esac\n"
                  "exit 0\n"),
             0755);
  write_file(dir_ / "getcap",
             stub("getcap",
                  "if [ -e \"$d/granted\" ]; then\n"
                  "  echo \"$1 $(cat \"$d/getcap.line\" 2>/dev/null || echo cap_net_admin,cap_net_bind_service=eip)\"\n"
                  "  exit 0\nfi\n[ \"$st\" = DEFAULT ] && st=1\nexit \"$st\"\n"),
             0755);
  write_file(dir_ / "chmod", stub("chmod", "[ \"$st\" = DEFAULT ] && st=0\nexit \"$st\"\n"), 0755);
  for (const char* name : {"pkexec", "setcap", "getcap", "chmod"}) {
    write_file(trap_ / name, "#!/bin/sh\necho \"$0 $*\" >> \"" + (trap_ / "used").string() + "\"\nexit 99\n", 0755);
  }
}

void ToolStubs::set_status(std::string_view name, int status) const {
  write_file(dir_ / (std::string(name) + ".status"), std::to_string(status) + "\n");
}

void ToolStubs::set_getcap_line(std::string_view line) const {
  write_file(dir_ / "getcap.line", std::string(line) + "\n");
}

std::vector<std::string> ToolStubs::log() const {
  std::vector<std::string> lines;
  if (!fs::exists(dir_ / "log")) return lines;
  std::istringstream in(read_file(dir_ / "log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool ToolStubs::looked_up_by_name() const { return fs::exists(trap_ / "used"); }

DriverOptions ToolStubs::driver_options(std::vector<std::string> extra_args) const {
  DriverOptions options;
  options.args = {"--tools", dir_.string()};
  options.args.insert(options.args.end(), extra_args.begin(), extra_args.end());
  const char* path = std::getenv("PATH");
  // The real PATH stays behind the traps because the stubs themselves need dirname, cat, touch and
  // rm.
  options.env["PATH"] = trap_.string() + ":" + (path ? path : "/usr/bin:/bin");
  return options;
}

std::map<std::string, std::optional<std::string>> ToolStubs::app_env() const {
  const char* path = std::getenv("PATH");
  return {{"QUORVI_TEST_TOOLS", dir_.string()}, {"PATH", trap_.string() + ":" + (path ? path : "/usr/bin:/bin")}};
}

}  // namespace quorvi::test
