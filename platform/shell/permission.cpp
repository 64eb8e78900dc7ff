/*
 * Builds permission manifests from command lists and decides whether a page's call may run. The
 * two meet only through the data: check_access reads the resolved command tables, trying the
 * denied one first, then the grants of the allowed one, whose window patterns go through
 * glob_match.
 */
#include "platform/shell/permission.hpp"

namespace vael::shell {

std::string permission_name(std::string_view command) {
  std::string out(command);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

Manifest manifest_for(const std::vector<std::string>& commands, std::vector<std::string> default_set) {
  Manifest m;
  m.default_set = std::move(default_set);
  for (const auto& c : commands) {
    std::string allow = "allow-" + permission_name(c), deny = "deny-" + permission_name(c);
    m.permissions[allow] = Permission{allow, {c}, {}};
    m.permissions[deny] = Permission{deny, {}, {c}};
  }
  return m;
}

bool glob_match(std::string_view p, std::string_view t) {
  // Iterative with one backtrack point: no recursion on outside input.
  size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
      ++pi, ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      // The star first matches nothing; each later mismatch returns here and lets it take one more
      // character. With "m*n" on "main", mark moves from 1 to 3 before 'n' fits.
      star = pi++;
      mark = ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

std::optional<std::string> check_access(const PermissionTables& tables, std::string_view command,
                                        std::string_view window, bool local) {
  std::string key(command);
  auto refuse = [&](std::string_view why) { return key + " not allowed: " + std::string(why); };
  // A key in the denied table refuses outright; its grants' windows and contexts are not looked
  // at.
  if (tables.denied_commands.contains(key)) return refuse("denied to this page");
  auto it = tables.allowed_commands.find(key);
  if (it == tables.allowed_commands.end()) return refuse("not granted to this page");
  for (const auto& g : it->second) {
    if (g.context == ExecutionContext::local && !local) continue;
    for (const auto& w : g.windows)
      if (glob_match(w, window)) return std::nullopt;
  }
  return refuse(local ? "not granted to this window" : "not granted to remote pages");
}

}  // namespace vael::shell
