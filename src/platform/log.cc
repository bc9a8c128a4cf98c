/*
 * Hands out named loggers from one process-wide registry and sets their levels from a parsed
 * filter. A record first has to pass its logger's level, then goes to the shared root sink, which
 * passes it on to the console and to any live capture. Since the loggers hold only the root, the
 * console can be exchanged without touching them. The registry's mutex guards the filter, the
 * logger map and the console pointer; the sinks lock for themselves.
 */
#include "platform/log.h"
#include "platform/log_colour.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace fenndb::log {
namespace {

using spdlog::level::level_enum;

struct Filter {
  level_enum fallback = level_enum::info;
  std::vector<std::pair<std::string, level_enum>> directives;  // target prefix, level

  level_enum level_for(std::string_view target) const {
    size_t best = 0;
    level_enum lvl = fallback;
    bool found = false;
    for (const auto& [prefix, l] : directives) {
      // The rest after the prefix must start with "::", so "fenndb::engine" does not cover
      // "fenndb::engineer".
      bool covers = target == prefix ||
                    (target.size() > prefix.size() && target.starts_with(prefix) &&
                     target.substr(prefix.size()).starts_with("::"));
      // With "a=debug,a::b=warn" the target "a::b::c" gets warn, as length 4 beats 1. On equal
      // lengths the later directive wins, so "a=debug,a=warn" means warn.
      if (covers && (!found || prefix.size() >= best)) {
        best = prefix.size();
        lvl = l;
        found = true;
      }
    }
    return lvl;
  }
};

std::optional<level_enum> parse_level(std::string_view s) {
  static const std::pair<std::string_view, level_enum> names[] = {
      {"trace", level_enum::trace}, {"debug", level_enum::debug}, {"info", level_enum::info},
      {"warn", level_enum::warn},   {"error", level_enum::err},   {"off", level_enum::off}};
  // The comparison is exact: "INFO" or "warning" is no level, and makes parse_filter refuse the
  // whole text.
  for (auto [n, l] : names)
    if (s == n) return l;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One bad part refuses everything, so a half-understood filter is never applied. Empty parts are
// skipped, which allows a trailing comma; a text with nothing but empty parts is refused too.
std::optional<Filter> parse_filter(std::string_view spec) {
  Filter f;
  bool any = false;
  while (!spec.empty()) {
    size_t comma = spec.find(',');
    std::string_view part = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      auto l = parse_level(part);
      if (!l) return std::nullopt;
      // Of several bare levels the last one counts, wherever it stands among the directives.
      f.fallback = *l;
    } else {
      std::string_view target = trim(part.substr(0, eq));
      // Only the first "=" splits, so in "a=b=debug" the level reads "b=debug" and is refused.
      auto l = parse_level(trim(part.substr(eq + 1)));
      if (target.empty() || !l) return std::nullopt;
      f.directives.emplace_back(std::string(target), *l);
    }
    any = true;
  }
  if (!any) return std::nullopt;
  return f;
}

// One line per record: UTC time, level, target, message.
std::unique_ptr<spdlog::formatter> make_formatter(bool color) {
  // "%^" and "%$" bound the coloured part, the level. The "Z" is plain text, true only because the
  // time type is utc.
  return std::make_unique<spdlog::pattern_formatter>(
      color ? "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v" : "%Y-%m-%dT%H:%M:%S.%fZ %l %n: %v",
      spdlog::pattern_time_type::utc);
}

struct Registry {
  std::mutex mu;
  Filter filter;
  // std::less<> lets get() search with a string_view without building a string first.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> root = std::make_shared<spdlog::sinks::dist_sink_mt>();
  spdlog::sink_ptr console;

  Registry() {
    console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    console->set_formatter(make_formatter(false));
    root->add_sink(console);
  }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers outlive statics
  return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  // The level is set before the logger enters the map, so no other caller of get() sees it with
  // spdlog's default level.
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.root);
  logger->set_level(r.filter.level_for(target));
  // Records of warn and above are flushed at once; lower ones may wait in the output buffer.
  logger->flush_on(level_enum::warn);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

bool set_filter(std::string_view spec) {
  // Parsed before the lock is taken and before anything changes, so a refused text leaves filter
  // and levels as they were.
  auto f = parse_filter(spec);
  if (!f) return false;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.filter = std::move(*f);
  for (auto& [name, logger] : r.loggers) logger->set_level(r.filter.level_for(name));
  return true;
}

void init_from_env() {
  const char* spec = std::getenv("FENNDB_LOG");
  if (!spec || !set_filter(spec)) set_filter("info");
  const bool colour = colour_wanted(::isatty(STDOUT_FILENO) == 1, std::getenv("NO_COLOR"));
  Registry& r = registry();
  spdlog::sink_ptr console;
  if (colour) {
    // colour_wanted has already checked for a terminal, so the sink is told to colour without
    // deciding again.
    console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::always);
  } else {
    console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  }
  console->set_formatter(make_formatter(colour));
  // Locked only now: set_filter above takes the same mutex, which is not recursive, and would
  // deadlock under it.
  std::lock_guard lock(r.mu);
  // The old console has to leave the root, or each record would be printed twice.
  r.root->remove_sink(r.console);
  r.console = console;
  r.root->add_sink(console);
}

struct TEST_Capture::Impl : spdlog::sinks::base_sink<std::mutex> {
  std::vector<Record> records;
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The message only views its name and payload for the length of this call, so both are copied.
    // base_sink already holds `mutex_` here.
    records.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                       std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}
  // Lets records() and clear() take the very mutex under which sink_it_ appends.
  std::mutex& lock() { return mutex_; }
};

TEST_Capture::TEST_Capture() : impl_(std::make_shared<Impl>()) { registry().root->add_sink(impl_); }
TEST_Capture::~TEST_Capture() { registry().root->remove_sink(impl_); }

std::vector<Record> TEST_Capture::records() const {
  std::lock_guard lock(impl_->lock());
  return impl_->records;
}

std::vector<Record> TEST_Capture::matching(std::string_view needle, std::string_view target) const {
  std::vector<Record> out;
  // Searches a copy, so logging is not held up meanwhile. An empty `needle` matches every message.
  for (auto& r : records())
    if (r.message.find(needle) != std::string::npos && (target.empty() || r.target == target))
      out.push_back(r);
  return out;
}

void TEST_Capture::clear() {
  std::lock_guard lock(impl_->lock());
  impl_->records.clear();
}

}  // namespace fenndb::log
