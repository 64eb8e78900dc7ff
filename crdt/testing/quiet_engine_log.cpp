// Compiled into every program that links vael_crdt_testing (the engine's
// tests and benchmarks, and through vael_core_testing the core's and the
// commands'): they log as the program does, the engine's own events from warn
// on unless VAEL_LOG asks for more.

#include "platform/log/log.hpp"

namespace {

[[maybe_unused]] const bool engine_log_quiet =
    (vael::log::set_default_filter(*vael::log::Filter::parse("info,ruvo_internal=warn")), true);

}  // namespace
