#pragma once

// The shell's own page scripts, injected at document start in this order:
// the global interface (defines window.__VAEL__ with core.invoke), then the
// autostart and barcode-scanner additions, which extend __VAEL__ when it exists.

#include <string_view>

namespace vael::shell {

std::string_view global_interface_script();
std::string_view autostart_script();
std::string_view barcode_scanner_script();

// The web view's name for the bridge's script message handler.
inline constexpr std::string_view kMessageHandler = "vael";
// The handler the page tells whether it holds unsaved typing through
// ("unsaved" or "stored"; no answer).
inline constexpr std::string_view kEditsHandler = "vaelEdits";
// The custom scheme; pages are served as vael://localhost/<path>.
inline constexpr std::string_view kScheme = "vael";

}  // namespace vael::shell
