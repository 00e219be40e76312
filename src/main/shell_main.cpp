#include "shell_main.h"

#include <pthread.h>
#include <string.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "app_context.h"
#include "cli_modes.h"
#include "dispatcher.h"
#include "setup.h"
#include "startup.h"

namespace tovek::shell {
namespace {

constexpr size_t kContextStackSize = 8 * 1024 * 1024;
constexpr char kContextThreadName[] = "tovek-context";

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

struct ContextJob {
  framework::AssetTable assets;
  std::optional<framework::Context> context;
};

void* build_context_thread(void* raw) {
  pthread_setname_np(pthread_self(), kContextThreadName);
  auto* job = static_cast<ContextJob*>(raw);
  job->context.emplace(build_application_context(std::move(job->assets)));
  return nullptr;
}

// The context is built on a thread of its own with a large stack, waited for
// at once; nothing else runs meanwhile.
framework::Context build_context_on_own_thread() {
  ContextJob job{embedded_asset_table(), std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackSize);
  pthread_t thread;
  int error = pthread_create(&thread, &attributes, build_context_thread, &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + strerror(error));
  pthread_join(thread, nullptr);
  return std::move(*job.context);
}

}  // namespace

void shell_main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  switch (cli_mode_for(args)) {
    case CliMode::signin_state:
      cli_signin_state();
    case CliMode::signout:
      cli_signout();
    case CliMode::none:
      break;
  }

  apply_environment_defaults();
  std::string start_address = start_address_for(args);
  std::string title = product_title();

  auto app = framework::AppBuilder(build_context_on_own_thread())
                 .command_handler(dispatch_command)
                 .setup([title = std::move(title), start_address = std::move(start_address)](
                            framework::AppHandle handle) mutable {
                   return setup_app(std::move(handle), std::move(title), start_address);
                 })
                 .build();
  if (!app) fatal("error while running tovek desktop shell: " + app.error());
  app->run();
}

}  // namespace tovek::shell
