// Reading a Desktop Entry's Exec= back into its arguments, by the
// specification's rules (string escapes, then quoting, then %%): what a
// desktop would start.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace fenndb::test {

// Reads Exec= back by the Desktop Entry rules: the value's string escapes,
// then the arguments (quoted ones with their backslash escapes), then %%.
inline std::vector<std::string> exec_arguments(const std::string& entry) {
  std::istringstream in(entry);
  std::string line, value;
  while (std::getline(in, line)) {
    if (line.starts_with("Exec=")) value = line.substr(5);
  }
  std::string unescaped;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char n = value[++i];
      unescaped += n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n == 's' ? ' ' : n;
    } else {
      unescaped += value[i];
    }
  }
  std::vector<std::string> args;
  std::string cur;
  bool in_arg = false, quoted = false;
  for (size_t i = 0; i < unescaped.size(); ++i) {
    const char c = unescaped[i];
    if (quoted) {
      if (c == '\\' && i + 1 < unescaped.size()) cur += unescaped[++i];
      else if (c == '"') quoted = false;
      else if (c == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') cur += '%', ++i;
      else cur += c;
    } else if (c == ' ') {
      if (in_arg) args.push_back(cur), cur.clear(), in_arg = false;
    } else if (c == '"') {
      quoted = in_arg = true;
    } else if (c == '%' && i + 1 < unescaped.size() && unescaped[i + 1] == '%') {
      cur += '%', ++i, in_arg = true;
    } else {
      cur += c, in_arg = true;
    }
  }
  if (in_arg) args.push_back(cur);
  return args;
}

}  // namespace fenndb::test
