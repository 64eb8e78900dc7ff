#pragma once

// The application context: Vael's fixed configuration for the shell, built
// once at start-up from the embedded asset table.

#include "platform/shell/context.hpp"

namespace vael::app {

// Cannot fail: every value is fixed. `assets` must outlive the context (the
// generated table is static).
shell::AppContext make_context(const shell::AssetTable& assets);

// The built-in 32 x 32 RGBA window icon (4,096 bytes).
shell::Icon default_window_icon();

// The embedded page assets of ui/ and the shell's page modules (generated).
const shell::AssetTable& embedded_assets();

}  // namespace vael::app
