/*
 * Turns the two ways of starting a child, run to its end or leave running, into options for the
 * shared process runner, which does the actual work.
 */
#include "core/process.hpp"

#include <cstddef>
#include <limits>
#include <utility>

namespace quorvi::core::process {

namespace bp = base::process;

Result<ToolRun> run_tool(const std::vector<std::string>& argv, Output output) {
  bp::Options options;
  switch (output) {
    case Output::capture: options.err = bp::Sink::discard(); break;
    case Output::discard:
      options.out = bp::Sink::discard();
      options.err = bp::Sink::discard();
      break;
    case Output::inherit:
      options.out = bp::Sink::inherit();
      options.err = bp::Sink::inherit();
      break;
  }
  // The largest size_t amounts to no limit on the captured text.
  options.capture_cap = std::numeric_limits<std::size_t>::max();
  auto ran = bp::execute(argv, options);
  if (!ran) return fail(std::move(ran.error().reason));
  return ToolRun{ran->exit_status, std::move(ran->out)};
}

Result<ChildProcess> spawn_with_stdio(const std::vector<std::string>& argv, int stdin_fd, int log_fd) {
  bp::Options options;
  options.input = bp::Input::from_fd(stdin_fd);
  // Both streams share one descriptor, so errors land in the log among the ordinary output.
  options.out = bp::Sink::to_fd(log_fd);
  options.err = bp::Sink::to_fd(log_fd);
  // A core left behind by a crashed Quorvi keeps the mixed port and a TUN route.
  options.end_with_parent = true;
  return bp::spawn(argv, options);
}

}  // namespace quorvi::core::process
