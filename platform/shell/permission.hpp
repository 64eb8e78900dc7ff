#pragma once

// Permission manifests, the resolved command table and the access check that
// gates every "plugin:<group>|<command>" call from a page. The application's
// own commands (names without "plugin:") are never looked up here.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vael::shell {

struct Permission {
  std::string identifier;              // "allow-is-enabled", unique in its manifest
  std::vector<std::string> allowed;    // command names
  std::vector<std::string> denied;
};

struct Manifest {
  std::vector<std::string> default_set;            // permission identifiers, in order
  std::map<std::string, Permission> permissions;   // by identifier
};

enum class ExecutionContext { local, remote };

struct CommandGrant {
  ExecutionContext context = ExecutionContext::local;
  std::vector<std::string> windows;    // glob patterns over window labels
  std::vector<std::string> webviews;   // glob patterns over web-view labels
};

struct PermissionTables {
  std::map<std::string, Manifest> manifests;                         // by plug-in key
  std::map<std::string, std::vector<CommandGrant>> allowed_commands; // "plugin:window|title" -> grants
  std::map<std::string, std::vector<CommandGrant>> denied_commands;  // empty in this build
};

// Builds a manifest by the one rule every plug-in follows: for each command C,
// "allow-C'" allowing exactly C and "deny-C'" denying exactly C, where C' is C
// with '_' written '-'.
Manifest manifest_for(const std::vector<std::string>& commands, std::vector<std::string> default_set);
std::string permission_name(std::string_view command);  // "is_enabled" -> "is-enabled"

// '*' matches any run of characters, '?' one; everything else itself.
bool glob_match(std::string_view pattern, std::string_view text);

// The refusal text for a call, or nothing when it is allowed. A call is allowed
// when its key is in the allowed table, not in the denied one, and one grant
// matches the calling window's label from a local page.
std::optional<std::string> check_access(const PermissionTables& tables, std::string_view command,
                                        std::string_view window, bool local);

inline bool is_plugin_command(std::string_view name) { return name.starts_with("plugin:"); }

}  // namespace vael::shell
