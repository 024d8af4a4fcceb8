#include "shell/gtk/run.h"

#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include "app/setup.h"
#include "shell/display.h"
#include "shell/config.h"
#include "shell/gtk/clipboard.h"
#include "shell/gtk/context.h"
#include "shell/gtk/stop_signals.h"
#include "shell/gtk/unique.h"
#include "shell/gtk/window.h"
#include "shell/instance.h"
#include "shell/locale.h"
#include "shell/restart.h"
#include "shell/script_dialog.h"
#include "updates/package.h"

namespace kavro::shell::gtk {

namespace {

[[noreturn]] void stop(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Job threads may still run; the process ends without unwinding them.
  _exit(status);
}

// Set once the display is open: a failure from then on is shown there too,
// since a program started from the desktop's menu has no terminal.
bool g_display_open = false;
bool g_automation = false;

[[noreturn]] void running_failed(const std::string& error) {
  std::fprintf(stderr, "error while running Kavro: %s\n", error.c_str());
  std::fflush(stderr);
  if (g_display_open) run_start_failure_dialog(start_failure_text(error, preferred_languages(std::getenv)), g_automation);
  stop(101);
}

// The command line of a desktop program: GTK's own options (--display and
// the others), --help and, for tests only, --automation. --help prints the
// usage and ends with status 0; any other option or argument ends with one
// line on standard error and status 2. Either way before anything is opened
// or created. Returns whether --automation was given; GTK's options stay in
// argv for gtk_init.
bool read_command_line(int* argc, char*** argv) {
  gboolean automation = FALSE;
  gboolean version = FALSE;  // answered before this, listed for --help
  GOptionEntry entries[] = {
      {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Print the version and exit", nullptr},
      {"automation", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_NONE, &automation, "Let WebKitWebDriver drive the window",
       nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  // The locale as the toolkit would set it, but without its warning about a
  // locale the system lacks, which a start that ends before the window (a
  // second start on a folder, --help) has no business to print.
  gtk_disable_setlocale();
  std::setlocale(LC_ALL, "");
  GOptionContext* options = g_option_context_new(nullptr);
  g_option_context_set_summary(options,
                               "Finds the people in your photos: catalogues your photo folders, recognises the faces\n"
                               "in them and groups them into people, all on your own computer.");
  g_option_context_add_main_entries(options, entries, nullptr);
  g_option_context_add_group(options, gtk_get_option_group(FALSE));
  GError* error = nullptr;
  const bool parsed = g_option_context_parse(options, argc, argv, &error);
  g_option_context_free(options);
  if (!parsed) {
    std::fprintf(stderr, "kavro: %s (kavro --help lists the options)\n", error->message);
    stop(2);
  }
  if (*argc > 1) {
    std::fprintf(stderr, "kavro: Unexpected argument \"%s\" (kavro --help lists the options)\n",
                 (*argv)[1]);
    stop(2);
  }
  return automation;
}

// Builds the context on a thread of its own with an 8 MiB stack, as parsing the
// configuration and reading the interface may need more than the main
// thread's default.
shell::gtk::Context build_context_on_own_thread() {
  struct Job {
    std::optional<Result<shell::gtk::Context>> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        pthread_setname_np(pthread_self(), "kavro-context");
        static_cast<Job*>(data)->result = shell::gtk::build_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    stop(101);
  }
  pthread_join(thread, nullptr);
  if (!job.result || !job.result->ok()) {
    std::fprintf(stderr, "building the generated application context failed: %s\n",
                 job.result ? job.result->error().c_str() : "no result");
    stop(101);
  }
  return std::move(*job.result).value();
}

}  // namespace

void run(int argc, char** argv) {
  // The version query answers before anything starts: no display, no data
  // folder, no catalog. An update asks it of the new program before
  // putting it in place.
  if (std::any_of(argv + 1, argv + argc, [](const char* a) { return a == updates::kVersionQuery; })) {
    auto config = shell::gtk::embedded_config();
    if (!config.ok()) {
      std::fprintf(stderr, "building the generated application context failed: %s\n", config.error().c_str());
      stop(101);
    }
    std::printf("%s\n", updates::version_answer(config->version).c_str());
    stop(0);
  }
  // Before anything reads or changes argv: a restart after an update passes
  // the new program exactly what this one was given.
  shell::remember_command_line(argc, argv);
  const bool automation = read_command_line(&argc, &argv);
  g_automation = automation;

  // Without a GPU, WebKit paints the page's tiles through GL on Mesa's
  // software rasteriser, on painting threads each holding a GL context; as
  // such a thread ends the page's process has been seen to abort (libGLdispatch,
  // the allocator), and the rasteriser to fault. Skia paints those tiles on the
  // CPU directly there; only the compositing of the tiles still goes through
  // GL. Set before any thread starts (the page's process inherits it); a value
  // of the user's own stays.
  if (!shell::gpu_render_node_present("/dev/dri")) setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);

  // One program per data folder. A later start on a folder that a running
  // program holds opens nothing there (no catalog, no start-up repairs): it
  // asks that program to show its window and ends. The lock lives as long as
  // the process.
  static std::optional<shell::InstanceLock> instance;
  const std::string identifier(shell::kAppIdentifier);
  std::string bus_name;
  const bool bus = shell::session_bus_present(std::getenv);
  if (auto data_dir = shell::default_app_data_dir(); data_dir.ok()) {
    instance = shell::InstanceLock::take(*data_dir);
    bus_name = shell::bus_name_for(*data_dir, shell::standard_data_dir(std::getenv), identifier);
    if (instance->outcome() == shell::InstanceLock::Outcome::kHeld) {
      if (bus && shell::gtk::ask_running_program(bus_name, identifier)) stop(0);
      std::fprintf(stderr, "%s\n", std::string(shell::kAlreadyRunning).c_str());
      stop(1);
    }
  }

  static shell::gtk::Context context = build_context_on_own_thread();

  g_set_prgname(context.config.package_name.c_str());
  g_set_application_name(context.config.product_name.c_str());
  if (!gtk_init_check(&argc, &argv)) running_failed("The display could not be opened.");
  g_display_open = true;
  // On the session bus before the catalog opens, so that a start meanwhile
  // finds this program; its request waits for the main loop.
  GtkApplication* application = nullptr;
  if (bus && !bus_name.empty())
    application = shell::gtk::register_application(identifier, bus_name, [] { shell::gtk::present_main_window(); });

  auto queue = std::make_shared<shell::EventQueue>([] { shell::gtk::wake_event_delivery(); });
  auto core = std::make_shared<shell::ShellCore>();
  core->events = queue;
  size_t cores = std::max(2u, std::thread::hardware_concurrency());
  core->runtime = std::make_unique<shell::TaskRuntime>(cores, 8);
  core->app_data_dir = [] { return shell::default_app_data_dir(); };
  core->restart = shell::exec_program;
  core->quit = [](int status) { stop(status); };
  core->copy_text = shell::gtk::copy_text;
  shell::AppHandle app(core);
  // Commands read the version and the updater's settings from here.
  app.manage(std::make_shared<shell::AppConfig>(context.config));

  app::SetupOptions setup;
  // Tests point the model download at a server of their own; nothing else does.
  if (const char* source = std::getenv("KAVRO_TEST_MODEL_SOURCE"); automation && source && *source)
    setup.test_model_source = source;
  setup.open_in_background = true;
  end_loop_on_stop_signals();
  if (Status s = app::setup(app, setup); !s.ok()) running_failed(s.error());

  shell::gtk::WindowOptions options;
  options.automation = automation;
  options.application = application;
#ifdef KAVRO_DEVELOPER_TOOLS
  options.developer_tools = true;
#endif
  shell::gtk::open_main_window(context, app, queue, options);
  gtk_main();
  // The window closed, or the desktop asked the program to end: the jobs
  // stop as Stop stops them and the catalog closes, leaving no log beside it.
  app::shutdown(app);
  stop(0);
}

}  // namespace kavro::shell::gtk
