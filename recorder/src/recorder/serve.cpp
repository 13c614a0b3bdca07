#include "recorder/serve.h"

#include "recorder/startup.h"

namespace recorder {

std::expected<void, support::Error> run_serve(const ServeArgs& args) {
  auto token = read_session_token();
  if (!token) return std::unexpected(token.error());
  auto module_config_dir = resolve_module_config_dir(args.module_config_dir);
  if (!module_config_dir) return std::unexpected(module_config_dir.error());
  return std::unexpected(
      support::Error::msg("the recorder controller is not available in this build"));
}

}  // namespace recorder
