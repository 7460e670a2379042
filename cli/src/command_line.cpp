#include "command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <set>
#include <string_view>

#include "console.h"
#include "printable.h"
#include "text.h"

namespace quorl::cli {
namespace {

constexpr const char* PROGRAM = "quorl-engine";
constexpr const char* VERSION = "0.3.0";

constexpr const char* AGENT_HELP =
    "Which agent to ingest: claude | codex | opencode | antigravity | kimi | cline | gemini | "
    "crush | cursor | pi (includes oh-my-pi/omp) | all";
constexpr const char* DETECT_HELP =
    R"(Probe for detected-but-not-indexed stores and print `[{"name","count"}]` as JSON)";
constexpr const char* STORES_HELP =
    R"(Per-adapter store presence + newest file mtime as JSON `[{"name","files","newest_mtime_ms"}]` - raw material for the doctor drift canary)";
constexpr const char* EMIT_ROWS_HELP =
    R"(Stream every materialized message to stdout as `{"row":{...}}` JSON lines while the ingest runs (plus `{"progress":...}` per parsed file) - the first-run search greps this stream so hits print during the cold parse, not after it)";

// Strict unsigned decimal: ASCII digits only (no sign, no base prefix, no
// white space), at most `max`.
std::optional<uint64_t> parse_decimal(std::string_view s, uint64_t max) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

CLI::Validator unsigned_decimal(uint64_t max) {
  return CLI::Validator(
      [max](std::string& v) -> std::string {
        if (parse_decimal(v, max)) return {};
        return "'" + v + "' is not an unsigned decimal number from 0 to " + std::to_string(max);
      },
      "", "UNSIGNED");
}

const CLI::Validator TEXT(
    [](std::string& v) -> std::string { return is_valid_utf8(v) ? "" : "the value is not valid UTF-8"; },
    "", "TEXT");

const CLI::Validator NON_EMPTY_PATH(
    [](std::string& v) -> std::string { return v.empty() ? "the path must not be empty" : ""; }, "",
    "PATH");

// A flag given as "--flag=value" reaches its validators with that value;
// plain "--flag" arrives as "true".
const CLI::Validator NO_VALUE(
    [](std::string& v) -> std::string { return v == "true" ? "" : "the flag takes no value"; }, "",
    "FLAG");

// Hidden options go into this group rather than the parser's nameless one,
// which would also blank their names in error messages.
constexpr const char* HIDDEN = "hidden";

// The parser's help layout, except that hidden options appear nowhere: not as
// a group and not in another option's "Needs:" or "Excludes:" list.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    std::string out = make_description(app);
    out += make_usage(app, std::move(name));
    out += make_positionals(app);
    for (const std::string& group : app->get_groups()) {
      if (group.empty() || group == HIDDEN) continue;
      std::vector<const CLI::Option*> opts = app->get_options([&](const CLI::Option* opt) {
        return opt->get_group() == group && opt->nonpositional();
      });
      if (!opts.empty()) out += make_group(group, false, opts);
    }
    out += make_subcommands(app, mode);
    out += "\n" + make_footer(app);
    return out;
  }

  std::string make_option_opts(const CLI::Option* opt) const override {
    std::string out;
    if (opt->get_type_size() != 0) {
      if (!opt->get_type_name().empty()) out += " " + opt->get_type_name();
      if (!opt->get_default_str().empty()) out += "=" + opt->get_default_str();
      if (opt->get_expected_max() == CLI::detail::expected_max_vector_size) out += " ...";
      if (opt->get_required()) out += " REQUIRED";
    }
    append_visible(out, "Needs", opt->get_needs());
    append_visible(out, "Excludes", opt->get_excludes());
    return out;
  }

 private:
  static void append_visible(std::string& out, const char* label, const std::set<CLI::Option*>& opts) {
    // The set is ordered by address; sort by name so that the help is stable.
    std::vector<std::string> names;
    for (const CLI::Option* o : opts)
      if (o->get_group() != HIDDEN) names.push_back(o->get_name());
    if (names.empty()) return;
    std::sort(names.begin(), names.end());
    out += std::string(" ") + label + ":";
    for (const std::string& n : names) out += " " + n;
  }
};

CLI::Option* add_text(CLI::App* app, const char* name, const char* value_name,
                      const char* help = "") {
  return app->add_option(name)->description(help)->type_name(value_name)->check(TEXT);
}

CLI::Option* add_flag(CLI::App* app, const char* name, const char* help = "") {
  return app->add_flag(name)->description(help)->check(NO_VALUE);
}

// The long names of every option that takes a value, and of every flag of
// our own (help and version left out), anywhere in the tree.
void collect_long_options(const CLI::App* app, std::set<std::string>& values, std::set<std::string>& flags) {
  for (const CLI::Option* opt : app->get_options()) {
    if (!opt->nonpositional() || opt == app->get_help_ptr() || opt == app->get_version_ptr()) continue;
    std::set<std::string>& into = opt->get_expected_max() > 0 ? values : flags;
    for (const std::string& l : opt->get_lnames()) into.insert("--" + l);
  }
  for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; }))
    collect_long_options(sub, values, flags);
}

// The parser's input: the arguments after the program path, in reverse order.
// "--name=" with nothing after "=" becomes "--name" and an empty value, since
// the parser would otherwise take the next argument as the value. A flag
// given a value ("--full=true") reaches its validator with a value that
// cannot stand for the bare flag, so that every such use is refused alike.
std::vector<std::string> prepare_args(std::span<const std::string> args, const CLI::App& app) {
  std::set<std::string> value_options, flag_options;
  collect_long_options(&app, value_options, flag_options);
  std::vector<std::string> out;
  bool options_ended = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") options_ended = true;
    const size_t eq = a.starts_with("--") ? a.find('=') : std::string::npos;
    if (!options_ended && eq != std::string::npos && eq > 2) {
      const std::string name = a.substr(0, eq);
      if (eq == a.size() - 1 && value_options.contains(name)) {
        out.push_back(name);
        out.emplace_back();
        continue;
      }
      if (flag_options.contains(name)) {
        out.push_back(name + "==" + a.substr(eq + 1));
        continue;
      }
    }
    out.push_back(a);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// The command the parser stopped in: the innermost matched command.
const CLI::App* innermost(const CLI::App* app) {
  while (!app->get_subcommands().empty()) app = app->get_subcommands().front();
  return app;
}

std::string parent_path_name(const CLI::App* app) {
  std::string name;
  for (const CLI::App* p = app->get_parent(); p; p = p->get_parent())
    name = name.empty() ? p->get_name() : p->get_name() + " " + name;
  return name;
}

std::string full_name(const CLI::App* app) {
  std::string parents = parent_path_name(app);
  return parents.empty() ? app->get_name() : parents + " " + app->get_name();
}

// The help of `app` itself (`App::help` would descend into matched commands).
std::string help_of(const CLI::App* app) {
  return app->get_formatter()->make_help(app, full_name(app), CLI::AppFormatMode::Normal);
}

CliExit usage_error(const CLI::App* at, std::string_view message) {
  std::string err = printable(message) + "\n";
  err += CLI::Formatter().make_usage(at, full_name(at));
  err += "Run with --help for more information.\n";
  return CliExit{2, "", std::move(err)};
}

// Reads the matches of one command. The tree already enforces what is
// required; a gap found here is still reported as a usage error.
class Matches {
 public:
  explicit Matches(const CLI::App* app) : app_(app) {}

  bool flag(const char* name) const { return app_->get_option(name)->count() > 0; }

  std::optional<std::string> text(const char* name) const {
    const CLI::Option* opt = app_->get_option(name);
    if (opt->count() == 0 || opt->results().empty()) return std::nullopt;
    return opt->results().back();
  }

  std::string required_text(const char* name) {
    std::optional<std::string> v = text(name);
    if (!v) note_missing(name);
    return v.value_or("");
  }

  uint64_t required_number(const char* name, uint64_t max) {
    std::optional<std::string> v = text(name);
    if (!v) {
      note_missing(name);
      return 0;
    }
    std::optional<uint64_t> n = parse_decimal(*v, max);
    if (!n && !error_) error_ = std::string(name) + ": '" + *v + "' is not an unsigned decimal number";
    return n.value_or(0);
  }

  // The first problem found, as the parser would word it.
  const std::optional<std::string>& error() const { return error_; }

 private:
  void note_missing(const char* name) {
    if (error_) return;
    // The internal name: the long name without its dashes, "-" as "_".
    std::string internal = std::string(name).substr(2);
    std::replace(internal.begin(), internal.end(), '-', '_');
    error_ = "the following required argument was not provided: " + internal;
  }

  const CLI::App* app_;
  std::optional<std::string> error_;
};

std::variant<CliCommand, CliExit> map_lock_contract(const CLI::App* lock) {
  if (lock->get_subcommands().empty())
    return usage_error(lock, "a subcommand is required but one was not provided");
  const CLI::App* sub = lock->get_subcommands().front();
  const std::string& name = sub->get_name();
  Matches m(sub);
  LockContractCommand contract;
  if (name == "describe") {
    contract = DescribeLockCommand{};
  } else if (name == "render") {
    RenderLockCommand r;
    r.pid = static_cast<uint32_t>(m.required_number("--pid", std::numeric_limits<uint32_t>::max()));
    r.start = m.required_text("--start");
    r.token = m.required_text("--token");
    r.label = m.required_text("--label");
    r.time_ms = m.required_number("--time-ms", std::numeric_limits<uint64_t>::max());
    contract = std::move(r);
  } else if (name == "hold") {
    HoldLockCommand h;
    h.path = m.required_text("--path");
    h.label = m.required_text("--label");
    h.timeout_ms = m.required_number("--timeout-ms", std::numeric_limits<uint64_t>::max());
    contract = std::move(h);
  } else {
    return usage_error(lock, "the subcommand '" + name + "' wasn't recognized");
  }
  if (m.error()) return usage_error(sub, *m.error());
  return CliCommand{IndexLockContractCommand{std::move(contract)}};
}

// `help [COMMAND]...`: the help of the command reached by the names.
CliExit answer_help_command(const CLI::App* root, const CLI::App* help) {
  const CLI::App* target = root;
  for (const std::string& name : help->get_option("COMMAND")->results()) {
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : target->get_subcommands([](const CLI::App*) { return true; }))
      if (sub->get_name() == name) next = sub;
    if (!next) return usage_error(help, "the subcommand '" + name + "' wasn't recognized");
    target = next;
  }
  return CliExit{0, help_of(target), ""};
}

std::variant<CliCommand, CliExit> map_command(const CLI::App& root) {
  if (root.get_subcommands().empty())
    return usage_error(&root, "a subcommand is required but one was not provided");
  const CLI::App* sub = root.get_subcommands().front();
  const std::string& name = sub->get_name();
  Matches m(sub);
  CliCommand command;
  if (name == "index") {
    command = IndexCommand{m.text("--agent").value_or("all"), m.flag("--full"), m.flag("--emit-rows")};
  } else if (name == "detect") {
    command = DetectCommand{};
  } else if (name == "stores") {
    command = StoresCommand{m.flag("--paths"), m.flag("--tokens"), m.flag("--audit"), m.text("--agent")};
  } else if (name == "boundary-rank") {
    command = BoundaryRankCommand{m.flag("--serve")};
  } else if (name == "__fallback-event-scan") {
    command = FallbackEventScanCommand{};
  } else if (name == "semantic-q8-build") {
    SemanticQ8BuildCommand b;
    b.embeddings = m.required_text("--embeddings");
    b.meta = m.required_text("--meta");
    b.groups = m.required_text("--groups");
    b.output_dir = m.required_text("--output-dir");
    b.numeric_groups = m.flag("--numeric-groups");
    command = std::move(b);
  } else if (name == "semantic-q8-serve") {
    // The command itself refuses a wrong combination of its options.
    command = SemanticQ8ServeCommand{m.text("--artifact"), m.text("--groups"), m.text("--set")};
  } else if (name == "index-lock-contract") {
    return map_lock_contract(sub);
  } else if (name == "help") {
    return answer_help_command(&root, sub);
  } else {
    return usage_error(&root, "the subcommand '" + name + "' wasn't recognized");
  }
  if (m.error()) return usage_error(sub, *m.error());
  return command;
}

}  // namespace

std::unique_ptr<CLI::App> build_cli() {
  auto app = std::make_unique<CLI::App>("ingest agent chat transcripts into the quorl index", PROGRAM);
  app->formatter(std::make_shared<HelpFormatter>());  // commands inherit it
  app->set_version_flag("--version,-V", std::string(PROGRAM) + " " + VERSION, "Print version");
  app->require_subcommand(1);

  CLI::App* index = app->add_subcommand(
      "index",
      "Ingest transcripts and write data/messages.jsonl + data/replies.jsonl (the input the Python "
      "sidecar embeds/scores/clusters from)");
  add_text(index, "--agent", "AGENT", AGENT_HELP)->default_str("all");
  add_flag(index, "--full", "Ignore the per-file parse cache and re-parse every source file from scratch");
  add_flag(index, "--emit-rows", EMIT_ROWS_HELP);

  app->add_subcommand("detect", DETECT_HELP);

  CLI::App* stores = app->add_subcommand("stores", STORES_HELP);
  CLI::Option* paths = add_flag(
      stores, "--paths",
      R"(Emit every content file path per adapter as `[{"name","path"}]` rows instead of the summary, using the registered store roots and content predicates)");
  CLI::Option* tokens =
      add_flag(stores, "--tokens", "Emit exact live token-store fingerprints keyed like intake tallies");
  CLI::Option* audit =
      add_flag(stores, "--audit",
               "Emit one versioned audit boundary containing paths, tokens, issues, completeness, "
               "and collision-resistant source-state digests")
          ->group(HIDDEN)
          ->excludes(paths)
          ->excludes(tokens);
  add_text(stores, "--agent", "AGENT", "Limit the hidden audit boundary to one registered adapter")
      ->group(HIDDEN)
      ->needs(audit);

  CLI::App* rank = app->add_subcommand(
      "boundary-rank", "Evaluate one query over a JSON batch on stdin and return in-order boundary scores");
  add_flag(rank, "--serve");

  app->add_subcommand("__fallback-event-scan")->group("");

  CLI::App* build =
      app->add_subcommand("semantic-q8-build", "Derive an immutable q8 cosine artifact from one committed f32 generation");
  add_text(build, "--embeddings", "EMBEDDINGS")->required();
  add_text(build, "--meta", "META")->required();
  add_text(build, "--groups", "GROUPS")->required();
  add_text(build, "--output-dir", "OUTPUT_DIR")->required();
  add_flag(build, "--numeric-groups");

  CLI::App* serve = app->add_subcommand(
      "semantic-q8-serve", "Serve q8 similarity candidates over the internal binary worker protocol");
  add_text(serve, "--artifact", "ARTIFACT");
  add_text(serve, "--groups", "GROUPS");
  add_text(serve, "--set", "SET");

  CLI::App* lock = app->add_subcommand("index-lock-contract")->group("");
  lock->require_subcommand(1);
  // Commands inherit the group of their parent: these are listed in its help.
  lock->add_subcommand("describe")->group("Subcommands");
  CLI::App* render = lock->add_subcommand("render")->group("Subcommands");
  render->add_option("--pid")->type_name("PID")->check(unsigned_decimal(std::numeric_limits<uint32_t>::max()))->required();
  add_text(render, "--start", "START")->required();
  add_text(render, "--token", "TOKEN")->required();
  add_text(render, "--label", "LABEL")->required();
  render->add_option("--time-ms")->type_name("TIME_MS")->check(unsigned_decimal(std::numeric_limits<uint64_t>::max()))->required();
  CLI::App* hold = lock->add_subcommand("hold")->group("Subcommands");
  hold->add_option("--path")->type_name("PATH")->check(NON_EMPTY_PATH)->required();
  add_text(hold, "--label", "LABEL")->required();
  hold->add_option("--timeout-ms")->type_name("TIMEOUT_MS")->check(unsigned_decimal(std::numeric_limits<uint64_t>::max()))->required();

  CLI::App* help = app->add_subcommand("help", "Print this help or the help of the given command");
  help->add_option("COMMAND")->expected(0, CLI::detail::expected_max_vector_size)->allow_extra_args();

  return app;
}

std::variant<CliCommand, CliExit> parse_args(std::span<const std::string> args) {
  std::unique_ptr<CLI::App> app = build_cli();
  // Without any argument there is nothing to run: the help, as a usage error.
  if (args.size() <= 1) return CliExit{2, "", app->help()};
  std::vector<std::string> input = prepare_args(args, *app);
  try {
    app->parse(input);
  } catch (const CLI::CallForHelp&) {
    return CliExit{0, app->help(), ""};
  } catch (const CLI::CallForVersion& e) {
    return CliExit{0, std::string(e.what()) + "\n", ""};
  } catch (const CLI::ParseError& e) {
    const CLI::App* at = innermost(app.get());
    if (dynamic_cast<const CLI::RequiredError*>(&e) && at->get_require_subcommand_min() > 0 &&
        at->get_subcommands().empty()) {
      // The requirement is checked before leftovers: name what was not understood.
      if (at->remaining_size() > 0) return usage_error(at, CLI::ExtrasError(at->remaining()).what());
      // A command that needs a command of its own, given none, answers with its help.
      return CliExit{2, "", help_of(at)};
    }
    return usage_error(at, e.what());
  }
  return map_command(*app);
}

CliCommand parse_cli(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::variant<CliCommand, CliExit> parsed = parse_args(args);
  if (CliCommand* command = std::get_if<CliCommand>(&parsed)) return std::move(*command);
  const CliExit& answer = std::get<CliExit>(parsed);
  // Failures to show help or version cannot be reported anywhere better.
  if (!answer.out.empty()) (void)write_stdout(answer.out);
  if (!answer.err.empty()) write_stderr(answer.err);
  std::exit(answer.status);
}

}  // namespace quorl::cli
