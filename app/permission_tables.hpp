#pragma once

// The application's permission grant as data: the manifests of the shell core
// groups and of the two plug-ins it is built with, and the command table that
// the one grant (the core default sets, window "main", local pages) resolves to.

#include "platform/shell/permission.hpp"

namespace vael::app {

// The manifests, by key ("autostart", "barcode-scanner", "core", "core:app", ...).
std::map<std::string, shell::Manifest> permission_manifests();

// Expands a capability's permission identifiers ("core:default",
// "core:window:default", "autostart:allow-enable") against the manifests into
// "plugin:<name>|<command>" keys, each granted to `window` from local pages.
shell::PermissionTables resolve_grant(std::map<std::string, shell::Manifest> manifests,
                                      const std::vector<std::string>& permissions, const std::string& window);

// The application's own tables: resolve_grant(permission_manifests(), {"core:default"}, "main").
shell::PermissionTables permission_tables();

}  // namespace vael::app
